/*
 * Reads, holds and writes JSON values. Parsing is a recursive descent in JsonReader over one view
 * of the text, with a shared position and a single error text. Numbers pass one grammar check and
 * stay as text; they are converted only when a caller asks. Every object is sorted as it is built,
 * and set keeps that order, which lets find and set search by halving and equality compare member
 * by member. Compact and indented output share one recursive writer.
 */
#include "desktop/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/value/val.h"

namespace orvalin::desktop {
namespace {

// The outermost value has depth 0, so the deepest one allowed has depth 255: 256 nested empty
// arrays are read, but a number inside the innermost would be at depth 256 and fails. This bounds
// the reader's recursion on hostile nesting.
constexpr uint32_t kJsonMaxDepth = 256;

bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of `s` (0 when there is none).
size_t json_number_length(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !json_digit(s[i])) return 0;
  // After a leading 0 no further digit is taken. "01" therefore gives length 1, and the callers
  // refuse it because of the "1" left over.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && json_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    // d marks the first place after the point. With no digit there the whole text is refused: "1."
    // gives 0, not the length of "1".
    size_t d = ++i;
    while (i < s.size() && json_digit(s[i])) ++i;
    if (i == d) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Taken after the optional sign, so "1e+" is refused just as "1e" is.
    size_t d = i;
    while (i < s.size() && json_digit(s[i])) ++i;
    if (i == d) return 0;
  }
  return i;
}

void json_sort_members(Json::Object& m) {
  // Members built in order (most replies) need nothing.
  if (std::adjacent_find(m.begin(), m.end(), [](const Json::Member& a, const Json::Member& b) {
        // True for equal neighbours as well as descending ones, so a repeated key also leaves the
        // quick path and gets merged below.
        return !(a.key < b.key);
      }) == m.end()) {
    return;
  }
  // Stable, so that of a repeated key the last one is found last. The
  // objects of replies are small: insertion sort needs no buffer there.
  auto by_key = [](const Json::Member& a, const Json::Member& b) { return a.key < b.key; };
  if (m.size() <= 32) {
    for (size_t i = 1; i < m.size(); ++i)
      for (size_t j = i; j > 0 && by_key(m[j], m[j - 1]); --j) std::swap(m[j], m[j - 1]);
  } else {
    std::stable_sort(m.begin(), m.end(), by_key);
  }
  // Equal keys now stand side by side, and each later value overwrites the kept one. With k=1,
  // j=0, k=2 the sorted row is j=0, k=1, k=2; two members are kept, k takes the value 2, and the
  // third slot is erased.
  size_t kept = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (kept > 0 && m[kept - 1].key == m[i].key) {
      m[kept - 1].value = std::move(m[i].value);
    } else {
      // Skipping kept == i avoids moving a member onto itself, which could lose its contents.
      if (kept != i) m[kept] = std::move(m[i]);
      ++kept;
    }
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(kept), m.end());
}

// Holds only a view, so the text must outlive the reader. The bool methods return true with pos_
// behind what they read, or false with err_ set; callers pass a false straight up. One reader
// serves one document, since document() moves err_ out.
class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  orvdb::expected<Json, std::string> document() {
    Json v;
    if (!value(v, 0)) return orvdb::unexpected(std::move(err_));
    skip_ws();
    // value() stops at the end of the first value, so this check is what refuses "1 2", "01" and
    // "nullx".
    if (pos_ != in_.size()) return orvdb::unexpected(error_at(pos_, "trailing characters"));
    return v;
  }

 private:
  std::string error_at(size_t at, std::string_view what) {
    return "invalid JSON at " + std::to_string(at) + ": " + std::string(what);
  }
  bool fail(size_t at, std::string_view what) {
    err_ = error_at(at, what);
    return false;
  }
  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // Near the end of the text substr returns fewer bytes, which compare unequal, so "nul" fails
    // here without reading past the end.
    if (in_.substr(pos_, word.size()) != word) return fail(pos_, "unexpected character");
    pos_ += word.size();
    return true;
  }
  bool string(std::string& out) {
    // The engine's reader knows the escapes and checks UTF-8.
    orvdb::val::JsonParser p(in_.substr(pos_));
    auto s = p.string();
    if (!s) {
      err_ = s.error().message();
      return false;
    }
    out = std::move(*s);
    // The engine's parser starts at the opening quote and counts from there, so its position is
    // added to ours.
    pos_ += p.pos();
    return true;
  }
  bool value(Json& out, uint32_t depth) {
    // Checked before anything is read, so the recursion stops here however many brackets follow.
    if (depth >= kJsonMaxDepth) return fail(pos_, "nesting too deep");
    skip_ws();
    if (pos_ >= in_.size()) return fail(pos_, "unexpected end");
    switch (in_[pos_]) {
      // out is left alone: every caller passes a freshly made Json, which is already null.
      case 'n': return literal("null");
      case 't':
        if (!literal("true")) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Json(false);
        return true;
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case '[': {
        ++pos_;
        Json::Array items;
        skip_ws();
        // The empty array is settled before the loop because the loop demands a value first. That
        // is also why "[1,]" fails: after the comma, ']' starts no value.
        if (pos_ < in_.size() && in_[pos_] == ']') {
          ++pos_;
          out = Json::array();
          return true;
        }
        for (;;) {
          Json item;
          if (!value(item, depth + 1)) return false;
          items.push_back(std::move(item));
          skip_ws();
          if (pos_ >= in_.size()) return fail(pos_, "unexpected end");
          if (in_[pos_] == ']') break;
          if (in_[pos_] != ',') return fail(pos_, "expected ',' or ']'");
          ++pos_;
        }
        ++pos_;
        out = Json::array(std::move(items));
        return true;
      }
      case '{': {
        ++pos_;
        Json::Object members;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
          ++pos_;
          out = Json::object();
          return true;
        }
        for (;;) {
          skip_ws();
          if (pos_ >= in_.size()) return fail(pos_, "unexpected end");
          // Also reached after a comma, so a trailing one as in {"a":1,} is refused here.
          if (in_[pos_] != '"') return fail(pos_, "expected a key");
          Json::Member m;
          if (!string(m.key)) return false;
          skip_ws();
          if (pos_ >= in_.size() || in_[pos_] != ':') return fail(pos_, "expected ':'");
          ++pos_;
          if (!value(m.value, depth + 1)) return false;
          members.push_back(std::move(m));
          skip_ws();
          if (pos_ >= in_.size()) return fail(pos_, "unexpected end");
          if (in_[pos_] == '}') break;
          if (in_[pos_] != ',') return fail(pos_, "expected ',' or '}'");
          ++pos_;
        }
        ++pos_;
        // Members are collected in text order; object() sorts them and drops repeated keys.
        out = Json::object(std::move(members));
        return true;
      }
      default: {
        size_t n = json_number_length(in_.substr(pos_));
        if (n == 0) return fail(pos_, "unexpected character");
        // Cannot fail: the length came from the same grammar check that number_literal applies, so
        // the result is used without a test.
        auto num = Json::number_literal(in_.substr(pos_, n));
        out = std::move(*num);
        pos_ += n;
        return true;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string err_;
};

void json_indent(std::string& out, size_t level) { out.append(level * 2, ' '); }

// The compact text's length, escapes not counted: reserving it up front
// spares a large reply its regrowths, each a fresh copy of all written so far.
size_t dump_size_hint(const Json& j) {
  // Bool counts the longer word, "false". Each array item adds one for its comma, and each member
  // adds four for two quotes, colon and comma. The last comma is counted too: {"a":1} gives 2 + 1
  // + 4 + 1 = 8 for 7 bytes. With escapes the hint can be too low, and the string simply grows.
  switch (j.kind()) {
    case Json::Kind::Null: return 4;
    case Json::Kind::Bool: return 5;
    case Json::Kind::Number: return j.if_number()->size();
    case Json::Kind::String: return j.if_string()->size() + 2;
    case Json::Kind::Array: {
      size_t n = 2;
      for (const Json& item : *j.if_array()) n += dump_size_hint(item) + 1;
      return n;
    }
    case Json::Kind::Object: {
      size_t n = 2;
      for (const Json::Member& m : *j.if_object()) n += m.key.size() + 4 + dump_size_hint(m.value);
      return n;
    }
  }
  return 0;
}

// Appends to out and never clears it. level matters only in the indented form; it is the level of
// the value's closing bracket, and its contents stand one deeper.
void write_json_value(const Json& j, std::string& out, bool indented, size_t level) {
  switch (j.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += *j.if_bool() ? "true" : "false"; return;
    case Json::Kind::Number: out += *j.if_number(); return;
    case Json::Kind::String: orvdb::val::json_str_mode(out, *j.if_string(), false); return;
    case Json::Kind::Array: {
      const Json::Array& a = *j.if_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (indented) {
          out += '\n';
          json_indent(out, level + 1);
        }
        write_json_value(a[i], out, indented, level + 1);
      }
      // Empty arrays skip the line break, so they stay [] on one line.
      if (indented && !a.empty()) {
        out += '\n';
        json_indent(out, level);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      const Json::Object& o = *j.if_object();
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        if (indented) {
          out += '\n';
          json_indent(out, level + 1);
        }
        orvdb::val::json_str_mode(out, o[i].key, false);
        out += indented ? ": " : ":";
        write_json_value(o[i].value, out, indented, level + 1);
      }
      if (indented && !o.empty()) {
        out += '\n';
        json_indent(out, level);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Json::Json(uint64_t n) : kind_(Kind::Number) {
  // The longest values, 2^64-1 and the lowest int64_t with its sign, take 20 characters, so
  // to_chars cannot run out of room here or in the signed constructor.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  text_.assign(buf, r.ptr);
}

Json::Json(int64_t n) : kind_(Kind::Number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  text_.assign(buf, r.ptr);
}

Json Json::number(double d) {
  if (!std::isfinite(d)) return Json();
  // The shortest form of a double needs at most 24 characters. It may carry an exponent: 1000.0
  // becomes "1000", but 100000.0 becomes "1e+05", which as_u64 does not accept.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  Json j;
  j.kind_ = Kind::Number;
  j.text_.assign(buf, r.ptr);
  return j;
}

orvdb::expected<Json, std::string> Json::number_literal(std::string_view text) {
  // The number must fill the whole text. The empty text needs its own test, since its length 0
  // would equal its size.
  if (text.empty() || json_number_length(text) != text.size()) {
    return orvdb::unexpected("not a JSON number: " + std::string(text));
  }
  Json j;
  j.kind_ = Kind::Number;
  j.text_ = std::string(text);
  return j;
}

Json Json::array() { return array(Array{}); }

Json Json::object() { return object(Object{}); }

Json Json::array(Array items) {
  Json j;
  j.kind_ = Kind::Array;
  j.items_ = std::move(items);
  return j;
}

Json Json::object(Object members) {
  Json j;
  j.kind_ = Kind::Object;
  // find and set rely on this order, so members must not be stored unsorted.
  json_sort_members(members);
  j.members_ = std::move(members);
  return j;
}

const Json::Array* Json::if_array() const noexcept { return kind_ == Kind::Array ? &items_ : nullptr; }
Json::Array* Json::if_array() noexcept { return kind_ == Kind::Array ? &items_ : nullptr; }
const Json::Object* Json::if_object() const noexcept { return kind_ == Kind::Object ? &members_ : nullptr; }

std::optional<uint64_t> Json::as_u64() const noexcept {
  if (kind_ != Kind::Number || text_.empty()) return std::nullopt;
  // The spelling decides, not the value: "1.0", "1e3" and "-0" give nothing.
  for (char c : text_) {
    if (!json_digit(c)) return std::nullopt;
  }
  uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // Digits alone can still be too large: 18446744073709551616 is out of range and gives nothing.
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Json::as_double() const noexcept {
  if (kind_ != Kind::Number) return std::nullopt;
  double d = 0;
  // from_chars does not depend on the locale (GTK sets one).
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    return text_[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

const Json* Json::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  // Finds the first member whose key is not less than the one sought; it may be a different key or
  // the end, hence the test below. The returned pointer holds only until the object is changed.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Json& Json::set(std::string key, Json value) {
  // A null has no members, so changing the kind is enough to make it an empty object.
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  if (kind_ != Kind::Object) return *this;
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    // The search ended at the first greater key, so inserting there keeps the order.
    members_.insert(it, Member{std::move(key), std::move(value)});
  }
  return *this;
}

Json& Json::push(Json value) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  // On any other kind the value is dropped without notice.
  if (kind_ == Kind::Array) items_.push_back(std::move(value));
  return *this;
}

orvdb::expected<Json, std::string> Json::parse(std::string_view text) { return JsonReader(text).document(); }

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void Json::dump_to(std::string& out) const {
  // Counts what out already holds, because the text is appended to it.
  out.reserve(out.size() + dump_size_hint(*this));
  write_json_value(*this, out, false, 0);
}

std::string Json::dump_indented() const {
  std::string out;
  write_json_value(*this, out, true, 0);
  return out;
}

bool operator==(const Json& a, const Json& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return a.bool_ == b.bool_;
    case Json::Kind::Number:
    // Numbers compare by literal, so 1 and 1.0 differ.
    case Json::Kind::String: return a.text_ == b.text_;
    case Json::Kind::Array: return a.items_ == b.items_;
    // Comparing in sequence is enough since both sides are sorted; the order in which members were
    // written or added plays no part.
    case Json::Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace orvalin::desktop
