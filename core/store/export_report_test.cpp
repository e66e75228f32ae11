/*
 * Checks the Base64 codec, the value form of Report, the errors made from RunErr, s_of and
 * sanitize, mostly with tables of inputs and expected results. One test also writes random Base64
 * cases to a temporary file and lets a Python script check them, so it needs python3 and the test
 * data directory. The other tests work in memory.
 */
#include "core/store/export_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

using orvdb::val::Val;
using Bytes = std::vector<uint8_t>;

// Gives one text for success and failure alike, so a table needs a single column for the outcome.
// An error without a key shows its full text, which makes a mismatch readable.
std::string key_of(const Result<Bytes>& r) {
  if (r) return "<ok>";
  const auto* m = r.error().get_if<error::Error::Msg>();
  return m ? m->key : r.error().to_string();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length is judged first, in bytes and without white space. "TWF" has three symbols and fails
// on its length; "TW-u" has four and fails on the "-". "TW" with a two-byte letter also has four
// bytes, so it fails on the symbol and not on the length.
TEST(ExportBase64, DecodeTable) {
  struct Case {
    const char* text;
    const char* want_key;
    const char* want;  // decoded bytes when "<ok>"
  };
  const Case cases[] = {
      {"", "<ok>", ""},
      {"TWFu", "<ok>", "Man"},
      {"TW\nFu\r\n", "<ok>", "Man"},
      {" T W F u\t\f", "<ok>", "Man"},
      {"TWE=", "<ok>", "Ma"},
      {"TQ==", "<ok>", "M"},
      {"TQ==TWFu", "<ok>", "MMan"},  // a padded group in the middle, then more
      {"TQ=x", "INVALID.base64_char", ""},
      {"TQ=\x0bx", "INVALID.base64_length", ""},  // vertical tab is no white space
      {"TWF", "INVALID.base64_length", ""},
      {"TW F", "INVALID.base64_length", ""},
      {"TW-u", "INVALID.base64_char", ""},
      {"TW\xc3\xa4", "INVALID.base64_char", ""},
  };
  for (const Case& c : cases) {
    auto r = b64_decode(c.text);
    EXPECT_EQ(key_of(r), c.want_key) << c.text;
    // A failed decode has no value to compare; its key was checked above.
    if (r) {
      EXPECT_EQ(*r, bytes_of(c.want)) << c.text;
    }
  }
  EXPECT_EQ(b64_encode(bytes_of("Man")), "TWFu");
  EXPECT_EQ(b64_encode(bytes_of("Ma")), "TWE=");
  EXPECT_EQ(b64_encode({}), "");
  const std::string both = error::Error::msg("INVALID.base64_char").message();
  EXPECT_EQ(both, "Invalid Base64 character");
}

// Valid texts with white space anywhere decode as Python's base64 does.
TEST(ExportBase64, WhiteSpaceMatchesPython) {
  orvtest::TempDir dir;
  const auto path = dir / "cases.txt";
  // The fixed seed gives the same cases in every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  const char ws[] = {' ', '\t', '\n', '\f', '\r'};
  {
    // The enclosing block closes the stream, so the file is complete on disk before the script
    // reads it.
    std::ofstream out(path);
    for (size_t n = 0; n < 300; ++n) {
      // The first forty cases have the lengths 0 to 39 and so meet each remainder by 3, that is
      // each form of padding, several times. Later lengths are random below 2000.
      Bytes raw(n < 40 ? n : rng() % 2000);
      for (auto& b : raw) b = static_cast<uint8_t>(rng());
      std::string text;
      // Before each symbol, "=" included, comes a run of white space that goes on with a chance of
      // one in five.
      for (char c : b64_encode(raw)) {
        while (rng() % 5 == 0) text.push_back(ws[rng() % 5]);
        text.push_back(c);
      }
      auto back = b64_decode(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, raw);
      // The text is written in hex as well, since it may itself hold the tabs and line breaks that
      // separate the fields and cases.
      out << orvtest::hex(raw) << "\t" << orvtest::hex(bytes_of(text)) << "\n";
    }
  }
  const std::string ref = orvtest::data_path("export/b64_ws_ref.py").string();
  EXPECT_EQ(orvtest::run_program({"python3", ref, path.string()}), 0) << "b64_ws_ref.py found mismatches";
}

// Sends a full report through to_val, JSON text and from_val, then reads one whose entries have
// wrong kinds.
TEST(ExportReport, ValueFormRoundTripAndDefaults) {
  Report r;
  r.files = {{"/out/a.md", 120, 3}, {"/out/b.md", 7, 1}};
  r.converted = {"/out/a.pdf"};
  r.convert_errors = {error::ErrorInfo::of("INVALID.pandoc_failed", {{"file", "a.md"}, {"detail", "boom"}})};
  r.convert_notes = {error::ErrorInfo::of("INTERNAL.pandoc_timeout", {{"file", "b.md"}, {"secs", "30"}})};
  r.images = {{orvdb::nat::Nat(1), orvdb::nat::Nat(2), "img.png"}};
  r.entries = 4;
  r.bytes = 127;
  r.ms = 1.5;
  r.convert_ms = 2.25;
  r.journal_head = 99;
  auto text = r.to_val().to_json();
  ASSERT_TRUE(text);
  auto json = Val::from_json(*text);
  ASSERT_TRUE(json);
  Report back = Report::from_val(*json);
  Report want = r;
  want.images.clear();  // never travels
  // Error records travel as JSON objects with sorted keys: compare them as such.
  ASSERT_EQ(back.convert_errors.size(), 1u);
  ASSERT_EQ(back.convert_notes.size(), 1u);
  EXPECT_EQ(back.convert_errors[0].to_json(), want.convert_errors[0].to_json());
  EXPECT_EQ(back.convert_notes[0].to_json(), want.convert_notes[0].to_json());
  // "file", "detail" went out and came back as "detail", "file", so the records differ although
  // their JSON is equal. Taking them over lets the next line compare all the other fields at once.
  want.convert_errors = back.convert_errors;
  want.convert_notes = back.convert_notes;
  EXPECT_EQ(back, want);

  // Wrong kinds give the defaults; integers are no float.
  auto odd = Val::from_json(
      R"({"files": [{"path": 5, "bytes": -3, "entries": "x"}, 7], "entries": -1, "bytes": 1.5,
          "ms": 12, "convert_ms": "3", "journal_head": 18446744073709551615,
          "converted": ["a", 1, "b"], "convert_errors": "no list", "convert_notes": ["plain text"]})");
  ASSERT_TRUE(odd);
  Report o = Report::from_val(*odd);
  // Both items count, the one with mistyped entries and the bare 7.
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.files[0], (Written{"", 0, 0}));
  EXPECT_EQ(o.files[1], (Written{"", 0, 0}));
  EXPECT_EQ(o.entries, 0u);
  EXPECT_EQ(o.bytes, 0u);
  EXPECT_EQ(o.ms, 0.0);
  EXPECT_EQ(o.convert_ms, 0.0);
  // The largest value that fits 64 bits; one more would read as 0.
  EXPECT_EQ(o.journal_head, UINT64_MAX);
  EXPECT_EQ(o.converted, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.convert_errors.empty());
  ASSERT_EQ(o.convert_notes.size(), 1u);
  // A bare text in the list is read as an INVALID error and not dropped.
  EXPECT_EQ(o.convert_notes[0].code, "INVALID");
  EXPECT_EQ(Report::from_val(Val("not a dict")), Report{});
}

// Parameters are compared as well as keys, so each kind of failure must carry the file name and
// its own detail or seconds.
TEST(ExportReport, RunErrKeysAndTextOf) {
  struct Case {
    RunErr e;
    const char* key;
    error::Params params;
  };
  const Case cases[] = {
      {{RunErr::Start{"no such file"}}, "NOT_AVAILABLE.pandoc_run_start", {{"file", "a.md"}, {"detail", "no such file"}}},
      {{RunErr::Timeout{30}}, "INTERNAL.pandoc_timeout", {{"file", "a.md"}, {"secs", "30"}}},
      {{RunErr::Wait{"interrupted"}}, "INTERNAL.pandoc_wait", {{"file", "a.md"}, {"detail", "interrupted"}}},
      {{RunErr::Failed{"exit 1"}}, "INVALID.pandoc_failed", {{"file", "a.md"}, {"detail", "exit 1"}}},
  };
  for (const Case& c : cases) {
    const error::ErrorInfo i = RunErr::with_file(c.e, "a.md");
    EXPECT_EQ(i.key, c.key);
    EXPECT_EQ(i.params, c.params);
  }
  EXPECT_EQ(RunErr::with_file({RunErr::Timeout{30}}, "a.md").message, "a.md: Pandoc aborted after 30 s");

  Val d = Val::dict();
  d.set("t", Val("x"));
  d.set("n", Val(1));
  EXPECT_EQ(s_of(d, "t"), "x");
  EXPECT_EQ(s_of(d, "n"), std::nullopt);
  EXPECT_EQ(s_of(d, "missing"), std::nullopt);
  // A text value has no entries, even when it equals the key.
  EXPECT_EQ(s_of(Val("t"), "t"), std::nullopt);
}

// White space is trimmed before full stops and not again after them, which is why ". a ." keeps
// its inner spaces. "..." leaves nothing, so callers must expect an empty name. The literal with
// \x7f is split because a hex escape would take the "e" of "end" as a further digit.
TEST(ExportSanitize, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {" a/b:c. ", "a_b_c"},
      {"...", ""},
      {". a .", " a "},
      {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x7f" "end", "tab_here_end"},
      {"\xc2\x85x\xc2\xa0", "_x"},         // U+0085 is a control; U+00A0 white space at the end
      {"\xe3\x80\x80name\xe3\x80\x80", "name"},  // ideographic spaces
      {"Straße.md", "Straße.md"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

}  // namespace
}  // namespace orvalin::export_
