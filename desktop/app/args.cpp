/*
 * Turns the JSON arguments of a desktop command into typed values, or into one readable text
 * saying what was wrong. A reader method looks its key up with need or present, and for most types
 * a conv overload chosen by the output type checks and converts the value. A conv answers with an
 * empty string on success and a description otherwise, which fail wraps with the key and the
 * command name. Records go through Fields, which keeps their first problem. After a failure the
 * lookups return nothing, so several arguments can be read in a row and the first error stays.
 */
#include "desktop/app/args.h"

#include <utility>

namespace orvalin::desktop {

namespace {

// Both phrases are used twice in one message, after "expected" and after "a number that is not",
// so they must read well in either place.
constexpr std::string_view kWholeNumber = "a whole number from 0 to 2^64-1";
constexpr std::string_view kSmallNumber = "a whole number from 0 to 255";

// A failed conversion: what was expected and what was found. Empty: none.
std::string want(std::string_view expected, const Json& found) {
  std::string s = "expected ";
  s += expected;
  s += ", found ";
  // A number of the wrong sort gets its own wording, because "found a number" would not help. For
  // 300 in a byte field the text ends with "found a number that is not a whole number from 0 to
  // 255".
  if (found.if_number()) {
    s += "a number that is not ";
    s += expected;
  } else {
    s += json_type_word(found);
  }
  return s;
}

// The scalar overloads share one contract: an empty result means success, and out is written only
// then.
std::string conv(const Json& j, std::string& out) {
  const std::string* s = j.if_string();
  if (!s) return want("a string", j);
  out = *s;
  return {};
}

std::string conv(const Json& j, uint64_t& out) {
  std::optional<uint64_t> n = j.as_u64();
  if (!n) return want(kWholeNumber, j);
  out = *n;
  return {};
}

// Has a name of its own because its range is narrower. The check against 255 comes before the
// cast, which would otherwise turn 256 into 0.
std::string conv_small(const Json& j, uint8_t& out) {
  std::optional<uint64_t> n = j.as_u64();
  if (!n || *n > 255) return want(kSmallNumber, j);
  out = static_cast<uint8_t>(*n);
  return {};
}

std::string conv(const Json& j, bool& out) {
  const bool* b = j.if_bool();
  if (!b) return want("true or false", j);
  out = *b;
  return {};
}

// Positions count from 0, as in the JSON array.
std::string element(size_t i, std::string detail) { return "element " + std::to_string(i) + ": " + detail; }

// Fills a local vector and moves it over at the end, so one bad element leaves out as it was.
std::string conv(const Json& j, std::vector<std::string>& out) {
  const Json::Array* a = j.if_array();
  if (!a) return want("an array of strings", j);
  std::vector<std::string> v(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (std::string d = conv((*a)[i], v[i]); !d.empty()) return element(i, std::move(d));
  }
  out = std::move(v);
  return {};
}

std::string conv(const Json& j, std::map<std::string, std::string>& out) {
  const Json::Object* o = j.if_object();
  if (!o) return want("an object of strings", j);
  std::map<std::string, std::string> m;
  for (const Json::Member& mem : *o) {
    const std::string* s = mem.value.if_string();
    if (!s) return "member `" + mem.key + "`: " + want("a string", mem.value);
    // emplace keeps the first value should a key occur twice.
    m.emplace(mem.key, *s);
  }
  out = std::move(m);
  return {};
}

// The fields of a record argument, one at a time; the first failure stays.
class Fields {
 public:
  // A value that is not an object sets the detail at once, and field then returns before it
  // searches, so a record's conv can list its fields without checking first.
  explicit Fields(const Json& j) : json_(&j), obj_(j.if_object()) {
    if (!obj_) detail_ = want("an object", j);
  }
  template <class T>
  void req(std::string_view name, T& out) {
    if (const Json* f = field(name, true)) note(name, conv(*f, out));
  }
  void req_small(std::string_view name, uint8_t& out) {
    if (const Json* f = field(name, true)) note(name, conv_small(*f, out));
  }
  // Works in out itself, so after a failure the list may be partly filled and only the reported
  // detail counts.
  void req_small_list(std::string_view name, std::vector<uint8_t>& out) {
    const Json* f = field(name, true);
    if (!f) return;
    const Json::Array* a = f->if_array();
    if (!a) return note(name, want("an array of whole numbers from 0 to 255", *f));
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      if (std::string d = conv_small((*a)[i], out[i]); !d.empty()) return note(name, element(i, std::move(d)));
    }
  }
  // Absent or null: the default stays.
  template <class T>
  void opt(std::string_view name, T& out) {
    if (const Json* f = field(name, false); f && !f->is_null()) note(name, conv(*f, out));
  }
  // Moves the detail out, so it is the last call on a Fields object.
  std::string done() { return std::move(detail_); }

 private:
  const Json* field(std::string_view name, bool required) {
    // Once one field has failed the rest are skipped, which keeps the first problem as the one
    // reported.
    if (!detail_.empty()) return nullptr;
    const Json* f = json_->find(name);
    if (!f && required) detail_ = "field `" + std::string(name) + "` missing";
    return f;
  }
  // An empty text means the conversion worked and changes nothing. Details nest from the inside
  // out: a bad level in the second entry of a list reads as element 1, then the field, then what
  // was expected.
  void note(std::string_view name, std::string d) {
    if (!d.empty()) detail_ = "field `" + std::string(name) + "`: " + d;
  }
  const Json* json_;
  const Json::Object* obj_;
  std::string detail_;
};

std::string conv(const Json& j, AddrArg& out) {
  Fields f(j);
  f.req("realm", out.realm);
  f.req("u", out.u);
  f.req("v", out.v);
  f.req("lane", out.lane);
  return f.done();
}

std::string conv(const Json& j, RulesArg& out) {
  Fields f(j);
  f.req_small_list("headings", out.headings);
  f.req("custom", out.custom);
  return f.done();
}

// Only the kind is required; whether the other fields suit that kind is not checked here.
std::string conv(const Json& j, CompareSide& out) {
  Fields f(j);
  f.req("kind", out.kind);
  f.opt("realm", out.realm);
  f.opt("u", out.u);
  f.opt("path", out.path);
  return f.done();
}

// All four fields are required once the object is given, although opt_index lets the object as a
// whole be left out.
std::string conv(const Json& j, IndexOpts& out) {
  Fields f(j);
  f.req("format", out.format);
  f.req("title", out.title);
  f.req("chars", out.chars);
  f.req("hash", out.hash);
  return f.done();
}

std::string conv(const Json& j, OutlineEntryArg& out) {
  Fields f(j);
  f.req("k", out.k);
  f.req_small("level", out.level);
  return f.done();
}

// Shared by the lists of records; each element goes to the conv overload for T. As with the list
// of strings, out is replaced only when every element has converted.
template <class T>
std::string conv_list(const Json& j, std::vector<T>& out) {
  const Json::Array* a = j.if_array();
  if (!a) return want("an array of objects", j);
  std::vector<T> v(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (std::string d = conv((*a)[i], v[i]); !d.empty()) return element(i, std::move(d));
  }
  out = std::move(v);
  return {};
}

// These two wrappers let take pick a list by its type, just as it picks a single value.
std::string conv(const Json& j, std::vector<AddrArg>& out) { return conv_list(j, out); }
std::string conv(const Json& j, std::vector<OutlineEntryArg>& out) { return conv_list(j, out); }

}  // namespace

// The words carry their article so that they fit straight after "found" in a message.
std::string_view json_type_word(const Json& j) {
  switch (j.kind()) {
    case Json::Kind::Null:
      return "null";
    case Json::Kind::Bool:
      return "a boolean";
    case Json::Kind::Number:
      return "a number";
    case Json::Kind::String:
      return "a string";
    case Json::Kind::Array:
      return "an array";
    case Json::Kind::Object:
      return "an object";
  }
  // Reached only for a kind outside the cases above; without it the function could end with no
  // value.
  return "a value";
}

// The lane arrives as plain text and is parsed only here, so an unknown lane is an error of the
// command and not of the argument reading.
CmdResult<model::Addr> AddrArg::addr() const {
  Result<model::Lane> l = model::Lane::parse(lane);
  if (!l) return orvdb::unexpected(e(std::move(l.error())));
  return cmd(model::Addr::new_(realm, u, v, *l));
}

// Reading the argument checked only that each heading is a number from 0 to 255; from_levels does
// the rest, and its result becomes the command's.
CmdResult<ladestation::Rules> RulesArg::rules() const { return cmd(ladestation::Rules::from_levels(headings, custom)); }

// Returns false in every case so that callers can report and return in one expression. It
// overwrites any earlier text; the lookups guard the first error by stopping once ok() is false.
bool ArgReader::fail(std::string_view key, std::string_view detail) {
  error_ = "invalid argument `";
  error_ += key;
  error_ += "` of command `";
  error_ += command_;
  error_ += "`: ";
  error_ += detail;
  return false;
}

// Finds a required argument or records why it is missing. A null value counts as present and is
// left to the conversion to refuse, or for json to accept.
const Json* ArgReader::need(std::string_view key) {
  if (!ok()) return nullptr;
  if (!args_.if_object()) {
    fail(key, "the arguments are not an object");
    return nullptr;
  }
  const Json* j = args_.find(key);
  if (!j) fail(key, "missing");
  return j;
}

// Null here means either absent or already failed, so callers have to ask ok() to tell the two
// apart.
const Json* ArgReader::present(std::string_view key) {
  if (!ok()) return nullptr;
  if (!args_.if_object()) {
    // Raw arguments: an optional argument is simply absent.
    return nullptr;
  }
  const Json* j = args_.find(key);
  return j && !j->is_null() ? j : nullptr;
}

// An empty detail short-circuits to true; any other text is recorded by fail and gives false.
bool ArgReader::check(std::string_view key, std::string detail) { return detail.empty() || fail(key, detail); }

template <class T>
bool ArgReader::take(std::string_view key, T& out) {
  const Json* j = need(key);
  return j && check(key, conv(*j, out));
}

// Absent or null leaves `out` empty.
template <class T>
bool ArgReader::take_opt(std::string_view key, std::optional<T>& out) {
  out.reset();
  const Json* j = present(key);
  // ok() is asked first because a missing value is fine only if nothing failed before. emplace
  // creates the value that conv fills, so after a failed conversion out is not empty and only the
  // returned false tells.
  return ok() && (!j || check(key, conv(*j, out.emplace())));
}

// Gives access to the string itself if the reader owns its arguments, so that long texts can be
// moved instead of copied. It is null for borrowed arguments and for values that are not strings.
std::string* ArgReader::movable_text(const Json& j) const {
  // `j` lies inside *own_, which is not const.
  return own_ ? const_cast<std::string*>(j.if_string()) : nullptr;
}

bool ArgReader::text(std::string_view key, std::string& out) {
  const Json* j = need(key);
  if (!j) return false;
  if (std::string* s = movable_text(*j)) {
    // The moved string stays behind in the arguments in an unspecified state, so a key should be
    // read only once this way.
    out = std::move(*s);
    return true;
  }
  // Reached with borrowed arguments, where the text is copied, and with a value of the wrong type,
  // where conv supplies the message.
  return check(key, conv(*j, out));
}
bool ArgReader::number(std::string_view key, uint64_t& out) { return take(key, out); }
bool ArgReader::boolean(std::string_view key, bool& out) { return take(key, out); }
bool ArgReader::texts(std::string_view key, std::vector<std::string>& out) { return take(key, out); }
bool ArgReader::text_map(std::string_view key, std::map<std::string, std::string>& out) { return take(key, out); }
bool ArgReader::addr(std::string_view key, AddrArg& out) { return take(key, out); }
bool ArgReader::addrs(std::string_view key, std::vector<AddrArg>& out) { return take(key, out); }
bool ArgReader::rules(std::string_view key, RulesArg& out) { return take(key, out); }
bool ArgReader::side(std::string_view key, CompareSide& out) { return take(key, out); }
bool ArgReader::entries(std::string_view key, std::vector<OutlineEntryArg>& out) { return take(key, out); }
// Takes any kind of value, null included, as a copy; only a missing key or an earlier failure
// gives false.
bool ArgReader::json(std::string_view key, Json& out) {
  const Json* j = need(key);
  if (j) out = *j;
  return j != nullptr;
}

// Written out instead of using take_opt so that an owned text can be moved. The results are the
// same: true with an empty out if the argument is absent or null, false after a failure.
bool ArgReader::opt_text(std::string_view key, std::optional<std::string>& out) {
  out.reset();
  const Json* j = present(key);
  if (!ok()) return false;
  if (!j) return true;
  if (std::string* s = movable_text(*j)) {
    out = std::move(*s);
    return true;
  }
  return check(key, conv(*j, out.emplace()));
}
bool ArgReader::opt_number(std::string_view key, std::optional<uint64_t>& out) { return take_opt(key, out); }
bool ArgReader::opt_boolean(std::string_view key, std::optional<bool>& out) { return take_opt(key, out); }
bool ArgReader::opt_index(std::string_view key, std::optional<IndexOpts>& out) { return take_opt(key, out); }

}  // namespace orvalin::desktop
