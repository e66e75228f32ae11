// JSON reader on arbitrary bytes. A refused input must give the reader's own
// error; an accepted one must survive the writer in every mode: the text
// reads back to an equal value (NaN aside, which equals nothing) and writing
// that again gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/value/val.h"

using orvdb::val::JsonParser;
using orvdb::val::Val;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool has_nan(const Val& v) {
  if (const double* f = v.if_float()) return *f != *f;
  if (const auto* l = v.if_list())
    for (const Val& e : *l)
      if (has_nan(e)) return true;
  if (const auto* d = v.if_dict())
    for (const auto& [k, e] : *d)
      if (has_nan(e)) return true;
  return false;
}

void round_trip(const Val& v, bool sort, bool ascii) {
  std::string text;
  auto w = v.write_json(text, sort, ascii);
  if (!w) die("write failed", w.error().to_string());
  if (ascii)
    for (char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) die("not ASCII", text);
  auto back = Val::from_json(text);
  if (!back) die("written text does not read back", text);
  if (!has_nan(v) && !(*back == v)) die("round trip changed the value", text);
  std::string again;
  if (!back->write_json(again, sort, ascii) || again != text) die("second write differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = Val::from_json(in);

  // The reader's parts agree with the whole: one value, then only blanks.
  JsonParser p(in);
  auto first = p.value();
  if (v && !first) die("value() refused what from_json accepted", first.error().to_string());

  if (!v) {
    const auto& e = v.error();
    const std::string m = e.to_string();
    if (e.kind() != orvdb::error::Kind::Corruption) die("wrong error kind", m);
    if (m != "JSON: unexpected trailing characters" && m.rfind("invalid JSON at ", 0) != 0) die("unknown error", m);
    if (m == "JSON: unexpected trailing characters" && !first) die("trailing error without a value", m);
    return 0;
  }
  for (bool sort : {true, false})
    for (bool ascii : {false, true}) round_trip(*v, sort, ascii);
  auto sorted = v->to_json();
  auto unsorted = v->to_json_unsorted();
  if (!sorted || !unsorted) die("to_json failed", in);
  return 0;
}
