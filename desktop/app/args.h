// The argument kinds of the front end's command calls and the record
// arguments of the content commands. An `ArgReader` takes one keyed argument
// at a time out of a call's argument object, straight from the object,
// converting it as its kind says; the first argument that cannot be had
// ends the reading, and `error()` then holds the shell's argument error: a
// plain text naming the key, the command and the kind expected (and the JSON
// type found), never the value itself, since some arguments are passwords.
//
// Kinds: text (a string); number (a whole number 0..2^64-1 written without
// sign, fraction or exponent); boolean; list of text; map of text to text;
// any JSON value (null included; only a missing key fails); optional X (a
// missing key and null both mean absent); the records below. Keys are matched
// exactly; keys the command does not read are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/ladestation.h"
#include "core/store/model.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

// A cell address as the front end sends it; checked only by `addr`.
struct AddrArg {
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  std::string lane;
  // "INVALID.lane" (lane as given) or "INVALID.addr_min_1".
  CmdResult<model::Addr> addr() const;
};

// The split rules of a Markdown import or a saved split template.
struct RulesArg {
  std::vector<uint8_t> headings;
  std::vector<std::string> custom;
  CmdResult<ladestation::Rules> rules() const;
};

// One side of a comparison; all but `kind` default when absent.
struct CompareSide {
  std::string kind;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string path;
};

// Options of the index written beside an exported snapshot.
struct IndexOpts {
  std::string format;
  bool title = false;
  bool chars = false;
  bool hash = false;
};

// One entry of an edited outline: the anchor by its k, and its level.
struct OutlineEntryArg {
  uint64_t k = 0;
  uint8_t level = 0;
};

class ArgReader {
 public:
  // `args` must outlive the reader; anything but an object fails at the
  // first key read.
  ArgReader(const Json& args, std::string_view command) : args_(args), command_(command) {}
  // Arguments the reader may take from: texts are moved out instead of
  // copied (a cell's text may be megabytes); each key is read once.
  ArgReader(Json& args, std::string_view command) : args_(args), own_(&args), command_(command) {}

  // Each returns false once an argument failed (this one or an earlier
  // one); the call is then rejected with `error()`.
  bool text(std::string_view key, std::string& out);
  bool number(std::string_view key, uint64_t& out);
  bool boolean(std::string_view key, bool& out);
  bool texts(std::string_view key, std::vector<std::string>& out);
  bool text_map(std::string_view key, std::map<std::string, std::string>& out);
  bool json(std::string_view key, Json& out);
  bool addr(std::string_view key, AddrArg& out);
  bool addrs(std::string_view key, std::vector<AddrArg>& out);
  bool rules(std::string_view key, RulesArg& out);
  bool side(std::string_view key, CompareSide& out);
  bool entries(std::string_view key, std::vector<OutlineEntryArg>& out);

  bool opt_text(std::string_view key, std::optional<std::string>& out);
  bool opt_number(std::string_view key, std::optional<uint64_t>& out);
  bool opt_boolean(std::string_view key, std::optional<bool>& out);
  bool opt_index(std::string_view key, std::optional<IndexOpts>& out);

  bool ok() const noexcept { return error_.empty(); }
  // The argument error of the first failure; empty while none failed.
  const std::string& error() const noexcept { return error_; }

 private:
  // The argument under `key`; nothing (and the error set) when it is missing
  // or the arguments are no object.
  const Json* need(std::string_view key);
  // Whether an optional argument is present and not null; false after a failure too.
  const Json* present(std::string_view key);
  bool fail(std::string_view key, std::string_view detail);
  // True for an empty detail, else fail.
  bool check(std::string_view key, std::string detail);
  // A required or optional argument of one kind (defined beside the kinds).
  template <class T>
  bool take(std::string_view key, T& out);
  template <class T>
  bool take_opt(std::string_view key, std::optional<T>& out);

  // The string of `j` when texts may be moved out of it.
  std::string* movable_text(const Json& j) const;

  const Json& args_;
  Json* own_ = nullptr;
  std::string_view command_;
  std::string error_;
};

// "a string", "a number", ...: the JSON type of a value, for messages.
std::string_view json_type_word(const Json& j);

}  // namespace orvalin::desktop
