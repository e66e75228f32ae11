/*
 * Turns an export report into a Val dictionary and back, maps a failed program run to a coded
 * error, and holds the Base64, text lookup and file name helpers. Reading a report goes key by key
 * through small readers that put a default in place of a missing or mistyped entry, which is why
 * from_val needs no error path. No state is kept between calls.
 */
#include "core/store/export_report.h"

#include <algorithm>

#include "engine/value/crypto.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::export_ {

using orvdb::val::Val;

namespace {

// A non-negative integer that fits 64 bits; 0 otherwise.
uint64_t u64_of(const Val* v) {
  // A null pointer stands for a missing key, so callers can pass the result of get straight on.
  // For example 18446744073709551615 is kept, while -3 and 1.5 give 0.
  if (!v || !(v->is_int() || v->is_bigint())) return 0;
  const std::optional<orvdb::nat::Nat> n = v->as_nat();
  if (!n) return 0;
  return n->to_u64().value_or(0);
}

double float_of(const Val* v) {
  // An integer is not converted: 12 reads as 0.0.
  const double* d = v ? v->if_float() : nullptr;
  return d ? *d : 0.0;
}

std::vector<error::ErrorInfo> infos_of(const Val* v) {
  std::vector<error::ErrorInfo> out;
  // No item is skipped. A 3 in the list becomes an empty record, so the count stays that of the
  // list.
  if (const auto* l = v ? v->if_list() : nullptr)
    for (const Val& item : *l) out.push_back(error::ErrorInfo::from_val(item));
  return out;
}

Val infos_val(const std::vector<error::ErrorInfo>& infos) {
  Val l = Val::list();
  for (const error::ErrorInfo& i : infos) l.push(i.to_val());
  return l;
}

// Vertical tab is not in the set, so b64_decode counts it as a symbol.
bool ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool unsafe_in_name(uint32_t cp) {
  // Takes code points, not bytes: the bytes 0x80 to 0x9F also occur inside ordinary UTF-8 letters,
  // such as the second byte of "ß".
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The key names must match those in from_val; a name changed on one side would silently read back
// as a default.
Val Report::to_val() const {
  Val r = Val::dict();
  Val fl = Val::list();
  for (const Written& w : files) {
    Val f = Val::dict();
    f.set("path", Val(w.path));
    f.set("bytes", Val(w.bytes));
    f.set("entries", Val(w.entries));
    fl.push(std::move(f));
  }
  r.set("files", std::move(fl));
  r.set("entries", Val(entries));
  r.set("bytes", Val(bytes));
  r.set("ms", Val(ms));
  r.set("convert_ms", Val(convert_ms));
  r.set("journal_head", Val(journal_head));
  Val conv = Val::list();
  for (const std::string& p : converted) conv.push(Val(p));
  r.set("converted", std::move(conv));
  r.set("convert_errors", infos_val(convert_errors));
  r.set("convert_notes", infos_val(convert_notes));
  return r;
}

Report Report::from_val(const Val& v) {
  Report r;
  if (!v.is_dict()) return r;
  if (const Val* files = v.get("files"); files && files->is_list()) {
    for (const Val& item : *files->if_list()) {
      Written w;
      // An item that is no dictionary still adds an empty Written, so the number of files is kept.
      w.path = s_of(item, "path").value_or("");
      if (item.is_dict()) {
        w.bytes = u64_of(item.get("bytes"));
        w.entries = u64_of(item.get("entries"));
      }
      r.files.push_back(std::move(w));
    }
  }
  r.entries = u64_of(v.get("entries"));
  r.bytes = u64_of(v.get("bytes"));
  r.journal_head = u64_of(v.get("journal_head"));
  r.ms = float_of(v.get("ms"));
  r.convert_ms = float_of(v.get("convert_ms"));
  // Unlike `files`, this list drops items of the wrong kind: ["a", 1, "b"] gives "a" and "b".
  if (const Val* conv = v.get("converted"); conv && conv->is_list())
    for (const Val& item : *conv->if_list())
      if (const std::string* s = item.if_str()) r.converted.push_back(*s);
  r.convert_errors = infos_of(v.get("convert_errors"));
  r.convert_notes = infos_of(v.get("convert_notes"));
  return r;
}

error::ErrorInfo RunErr::with_file(const RunErr& e, std::string_view file) {
  const std::string f(file);
  if (const auto* s = std::get_if<Start>(&e.v))
    return error::ErrorInfo::of("NOT_AVAILABLE.pandoc_run_start", {{"file", f}, {"detail", s->detail}});
  if (const auto* t = std::get_if<Timeout>(&e.v))
    return error::ErrorInfo::of("INTERNAL.pandoc_timeout", {{"file", f}, {"secs", std::to_string(t->secs)}});
  if (const auto* w = std::get_if<Wait>(&e.v))
    return error::ErrorInfo::of("INTERNAL.pandoc_wait", {{"file", f}, {"detail", w->detail}});
  // Failed is the one alternative left. A new one needs its own branch above, or std::get would
  // throw.
  return error::ErrorInfo::of("INVALID.pandoc_failed", {{"file", f}, {"detail", std::get<Failed>(e.v).detail}});
}

std::string b64_encode(std::span<const uint8_t> bytes) { return orvdb::crypto::b64encode(bytes); }

Result<std::vector<uint8_t>> b64_decode(std::string_view text) {
  std::string packed;
  std::string_view body = text;
  // Copies only when there is something to skip. `packed` is declared outside this block because
  // `body` views it afterwards.
  if (std::any_of(text.begin(), text.end(), ascii_white)) {
    packed.reserve(text.size());
    for (char c : text)
      if (!ascii_white(c)) packed.push_back(c);
    body = packed;
  }
  // Counts what is left after skipping: "TW\nFu\r\n" has seven characters but four symbols and
  // passes.
  if (body.size() % 4 != 0) return fail(error::Error::msg("INVALID.base64_length"));
  // With the length right, the shared decoder fails exactly on a symbol
  // outside the alphabet or one after a "=" of its group.
  auto out = orvdb::crypto::b64decode(body, orvdb::crypto::B64Mode::padded_groups);
  if (!out) return fail(error::Error::msg("INVALID.base64_char"));
  return std::move(*out);
}

std::optional<std::string> s_of(const Val& v, std::string_view key) {
  if (!v.is_dict()) return std::nullopt;
  const Val* e = v.get(key);
  if (!e) return std::nullopt;
  if (const std::string* s = e->if_str()) return *s;
  return std::nullopt;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The step is in the body: one byte for invalid input, n bytes for a decoded code point.
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = orvdb::utf8::decode(text, i, &cp);
    if (n == 0) {  // not UTF-8: kept as it is
      out.push_back(text[i++]);
      continue;
    }
    if (unsafe_in_name(cp)) out.push_back('_');
    else out.append(text.substr(i, n));
    i += n;
  }
  // Each trim runs once, in this order: " a_b_c. " loses its spaces, then its stop, but ". a ."
  // ends as " a ". Controls are already "_" by now, so a tab at an end is not trimmed.
  std::string_view s = orvdb::unicode::trim_white_space(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace orvalin::export_
