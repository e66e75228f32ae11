/*
 * Converts head cells between JSON text and Head, reads and writes u-Bahn list entries, and checks
 * names before use. Reading is strict about the object shape and the format tag but lenient about
 * the rest: the two helpers below turn a missing or mistyped name or counter into an empty text or
 * 0. Keys that parse does not recognise travel in `others` and are merged back by to_json.
 */
#include "core/store/heads.h"

#include <optional>

#include "core/store/system_schema.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::structure {
namespace {

using error::Error;
using orvdb::val::Val;

// A non-negative integer (booleans as 0 and 1), else 0.
// Counters reach the whole u64 range (a write at u >= 2^63 raises the realm
// head's counter there), which JSON carries as a big integer.
uint64_t count_or_zero(const Val* v) {
  if (v == nullptr) return 0;
  // Values that fit int64 end here, so -3 gives 0 and does not reach the big integer branch.
  if (std::optional<int64_t> n = v->as_i64()) return *n >= 0 ? static_cast<uint64_t>(*n) : 0;
  if (!v->is_bigint()) return 0;
  std::optional<orvdb::nat::Nat> n = v->as_nat();
  // 18446744073709551615 still fits u64 and is returned; 18446744073709551616 does not and becomes
  // 0.
  return n ? n->to_u64().value_or(0) : 0;
}

std::string text_or_empty(const Val* v) {
  const std::string* s = v ? v->if_str() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

Result<Head> Head::parse(std::string_view text, std::string_view format, std::string_view counter_key) {
  auto parsed = Val::from_json(text);
  if (!parsed) return fail(Error::msg("INVALID.head_cell", {{"detail", parsed.error().to_string()}}));
  orvdb::val::Dict* dict = parsed->if_dict();
  if (dict == nullptr) return fail(Error::msg("INVALID.head_cell_not_object"));

  Head head;
  bool format_ok = false;
  for (auto& [key, value] : *dict) {
    // Only one-byte keys can be known ones, so a counter key must be one byte long to be
    // recognised. Longer keys such as "kk" go straight to `others`.
    if (key.size() == 1) {
      if (key == "f") {
        const std::string* tag = value.if_str();
        // Assigned afresh at each `f`, so a later wrong tag revokes an earlier right one.
        format_ok = tag != nullptr && *tag == format;
        continue;
      }
      if (key == "k") {
        head.short_ = text_or_empty(&value);
        continue;
      }
      if (key == "l") {
        head.long_ = text_or_empty(&value);
        continue;
      }
      if (key == counter_key) {
        head.counter = count_or_zero(&value);
        continue;
      }
    }
    // The parsed value is local to this call, so keys and values can be moved out of it.
    head.others.emplace_back(std::move(key), std::move(value));
  }
  if (!format_ok) return fail(Error::msg("INVALID.head_cell_format", {{"format", std::string(format)}}));
  return head;
}

Result<Head> Head::parse_ubahn(std::string_view text) { return parse(text, kUBahnHeadFormat, kUBahnCounterKey); }

Result<std::string> Head::to_json(std::string_view format, std::string_view counter_key) const {
  Val out = Val::dict();
  out.set("f", Val::str(format));
  out.set("k", Val::str(short_));
  out.set("l", Val::str(long_));
  out.set(counter_key, Val(counter));
  // parse keeps `f`, `k`, `l` and the counter out of `others`, so nothing collides here as long as
  // the counter key is the one used for parsing.
  for (const auto& [key, value] : others) out.set(key, value);
  ORV_ASSIGN(std::string json, out.to_json());
  return json;
}

Val UBahn::to_val() const {
  Val out = Val::dict();
  out.set("u", Val(u));
  out.set("short", Val::str(short_));
  out.set("long", Val::str(long_));
  out.set("anchors", Val(anchors));
  return out;
}

UBahn UBahn::from_val(const Val& v) {
  UBahn out;
  out.u = count_or_zero(v.get("u"));
  out.short_ = text_or_empty(v.get("short"));
  out.long_ = text_or_empty(v.get("long"));
  out.anchors = count_or_zero(v.get("anchors"));
  return out;
}

std::vector<UBahn> UBahn::list_from_val(const Val& list) {
  std::vector<UBahn> out;
  if (const orvdb::val::List* items = list.if_list()) {
    out.reserve(items->size());
    for (const Val& item : *items) out.push_back(from_val(item));
  }
  return out;
}

Result<std::pair<std::string, std::string>> check_names(std::string_view short_name, std::string_view long_name,
                                                        bool required) {
  std::string s(orvdb::unicode::trim_white_space(short_name));
  std::string l(orvdb::unicode::trim_white_space(long_name));
  if (required && s.empty()) return fail(Error::msg("INVALID.short_name_missing"));
  // Names are shown in tab-separated listings and the journal: a tab or
  // line feed inside would forge columns and lines there.
  for (std::string_view name : {std::string_view(s), std::string_view(l)}) {
    for (char c : name) {
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
      // negative there and count as controls.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(Error::msg("INVALID.name_control"));
    }
  }
  // Length is measured after trimming, so surrounding blanks do not use up the limit.
  if (size_t n = orvdb::utf8::char_count(s); n > kShortNameMax) {
    return fail(Error::msg("INVALID.short_name_too_long",
                           {{"max", std::to_string(kShortNameMax)}, {"len", std::to_string(n)}}));
  }
  if (orvdb::utf8::char_count(l) > kLongNameMax) {
    return fail(Error::msg("INVALID.long_name_too_long", {{"max", std::to_string(kLongNameMax)}}));
  }
  return std::pair{std::move(s), std::move(l)};
}

}  // namespace orvalin::structure
