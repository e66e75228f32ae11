/*
 * Turns TOML text into a typed Config. Parsing walks each section and key, finds a setter in a
 * two-level table, and the setter reads the node through a checking reader and stores one field;
 * keys that are absent keep their defaults, and the first bad key or value ends the parse with an
 * error. Rules that span several settings run only after the last key is stored. Loading picks one
 * source, in the order explicit path, environment variable, file beside the database, and only
 * that last source marks the Config so that its paths must resolve inside the database folder.
 */
#include "engine/limiter/config.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <vector>
#include <toml++/toml.h>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/crypto.h"
#include "engine/value/utf8.h"

namespace orvdb::config {
namespace {

// Inclusive lower bound for db_max_size_bytes: 65535 is refused, 65536 passes.
constexpr uint64_t kMinDbSize = 65536;
// About forty settings of numbers, words and paths: a few KiB at most; the
// rest is room for comments.
constexpr uint64_t kMaxConfigFileBytes = 1048576;
// Smallest non-zero write.max_block_bytes; 0 is let through separately by its setter.
constexpr uint64_t kMinBlockBytes = 65536;

std::string q_key(std::string_view key) { return '\'' + std::string(key) + '\''; }

// A Value error without the file name prefix that err() adds. Callers use it when the message
// already carries the prefix, as from_file does when it wraps a parse error, or builds its own.
error::Error plain(std::string message) { return error::Error(error::Kind::Value, std::move(message)); }

// Touches only the bytes A to Z, so the result doesn't depend on the locale and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ignores ASCII case, so "NL" and "Realm_Span" match as well. from_toml_str asks this for section
// names and for keys, so both get the explanation in fixed_key_error instead of a generic message.
bool is_fixed_name(std::string_view name) {
  std::string l = ascii_lower(name);
  return l == "nl" || l == "nr" || l == "realm_span";
}


// Accepts only a TOML integer. A float such as 5.0 or a quoted "5" gives nullopt, which the
// readers below turn into their own error text.
std::optional<int64_t> integer_of(const toml::node& v) {
  if (auto* i = v.as_integer()) return i->get();
  return std::nullopt;
}

using Setter = std::function<Result<void>(Config&, const toml::node&, const std::string&)>;

// Builds a setter from two member pointers: sec picks the section inside Config, field the value
// inside that section. The closure holds no Config, so one shared table can fill any number of
// them. A reader error returns before the assignment, leaving the field as it was.
template <class Section>
Setter u64_pos(Section Config::*sec, uint64_t Section::*field) {
  return [sec, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(uint64_t x, as_pos_u64(v, key));
    (c.*sec).*field = x;
    return {};
  };
}

// Same as u64_pos, but 0 is accepted. TOML integers are signed 64-bit, so the largest value that
// can arrive is 2^63 - 1, not the full range of the field.
template <class Section>
Setter u64_any(Section Config::*sec, uint64_t Section::*field) {
  return [sec, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(uint64_t x, as_u64(v, key));
    (c.*sec).*field = x;
    return {};
  };
}

template <class Section>
Setter boolean(Section Config::*sec, bool Section::*field) {
  return [sec, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(bool x, as_bool(v, key));
    (c.*sec).*field = x;
    return {};
  };
}

template <class Section>
Setter ratio(Section Config::*sec, double Section::*field) {
  return [sec, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(double x, as_ratio(v, key));
    (c.*sec).*field = x;
    return {};
  };
}

// The target is optional, so a path that was never given stays distinct from one that was. Blank
// text is refused, so a field set here holds at least one character that isn't white space.
template <class Section>
Setter text(Section Config::*sec, std::optional<std::string> Section::*field) {
  return [sec, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(std::string s, as_string(v, key));
    ORV_ASSIGN(std::string t, non_empty(std::move(s), key));
    (c.*sec).*field = std::move(t);
    return {};
  };
}

// Limiter settings live in their own record.
template <class T, class R>
Setter lim(Result<R> (*reader)(const toml::node&, std::string_view), T limiter::LimiterConfig::*field) {
  // The reader's type R and the field's type T may differ, and the cast checks nothing. The range
  // check has to come from the reader, so pair a 32-bit field with as_u32, not as_u64.
  return [reader, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(R x, reader(v, key));
    c.limiter.*field = static_cast<T>(x);
    return {};
  };
}

// Like lim, one level deeper: the target is c.limiter.log. The same care about pairing reader and
// field type applies.
template <class T, class R>
Setter logc(Result<R> (*reader)(const toml::node&, std::string_view), T limiter::log::LogConfig::*field) {
  return [reader, field](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
    ORV_ASSIGN(R x, reader(v, key));
    c.limiter.log.*field = static_cast<T>(x);
    return {};
  };
}

using KeyTable = std::map<std::string, std::map<std::string, Setter>, std::less<>>;

// Built on the first call, which C++ makes thread-safe for a local static, and only read
// afterwards. The outer map is keyed by section and compares with std::less<>, so it can be
// searched with a string_view; the inner maps use the default comparison and need a std::string.
const KeyTable& key_table() {
  static const KeyTable table = [] {
    using C = Config;
    KeyTable t;
    t["database"]["durability"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(std::string s, as_string(v, key));
      // The durability message stands alone, without the file prefix.
      auto d = platform::parse_durability(s);
      if (!d) return fail(std::move(d).error());
      c.database.durability = *d;
      return {};
    };
    t["database"]["db_max_size_bytes"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(uint64_t x, as_pos_u64(v, key));
      // check_db_max_size reports without the file prefix, so its bare message is wrapped again
      // with err() here.
      auto ok = check_db_max_size(x);
      if (!ok) return fail(err(ok.error().message()));
      c.database.db_max_size_bytes = x;
      return {};
    };
    // For the numeric entries below, the choice of helper decides whether 0 is legal: u64_any lets
    // it through, u64_pos refuses it.
    auto& cache = t["cache"];
    cache["total_bytes"] = u64_any(&C::cache, &C::Cache::total_bytes);
    cache["block_cache_bytes"] = u64_any(&C::cache, &C::Cache::block_cache_bytes);
    cache["sparse_cache_bytes"] = u64_any(&C::cache, &C::Cache::sparse_cache_bytes);
    cache["posting_cache_bytes"] = u64_any(&C::cache, &C::Cache::posting_cache_bytes);
    cache["index_page_cache_bytes"] = u64_any(&C::cache, &C::Cache::index_page_cache_bytes);
    cache["vindex_max_marks"] = u64_any(&C::cache, &C::Cache::vindex_max_marks);
    cache["vindex_max_indexes"] = u64_any(&C::cache, &C::Cache::vindex_max_indexes);
    auto& index = t["index"];
    // The word is compared without regard to ASCII case, so "AUTO" works, and is stored as a bool:
    // true for auto, false for manual.
    index["maintenance"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(std::string s, as_string(v, key));
      std::string l = ascii_lower(s);
      if (l == "auto") {
        c.index.maintenance = true;
      } else if (l == "manual") {
        c.index.maintenance = false;
      } else {
        return fail(err(q_key(key) + " must be \"auto\" or \"manual\""));
      }
      return {};
    };
    index["rebuild_ratio"] = ratio(&C::index, &C::Index::rebuild_ratio);
    index["crisis_ratio"] = ratio(&C::index, &C::Index::crisis_ratio);
    index["bulk_commit_ratio"] = ratio(&C::index, &C::Index::bulk_commit_ratio);
    index["rebuild_min_changes"] = u64_pos(&C::index, &C::Index::rebuild_min_changes);
    index["overlay_max_bytes"] = u64_pos(&C::index, &C::Index::overlay_max_bytes);
    index["build_memory_bytes"] = u64_pos(&C::index, &C::Index::build_memory_bytes);
    auto& query = t["query"];
    query["overlay_view"] = boolean(&C::query, &C::Query::overlay_view);
    query["overlay_view_max_bytes"] = u64_pos(&C::query, &C::Query::overlay_view_max_bytes);
    query["max_result_rows"] = u64_any(&C::query, &C::Query::max_result_rows);
    query["max_result_bytes"] = u64_any(&C::query, &C::Query::max_result_bytes);
    auto& results = t["results"];
    results["temp_dir"] = text(&C::results, &C::Results::temp_dir);
    results["compress"] = boolean(&C::results, &C::Results::compress);
    results["budget_bytes"] = u64_any(&C::results, &C::Results::budget_bytes);
    results["sort_memory_bytes"] = u64_pos(&C::results, &C::Results::sort_memory_bytes);
    // 0 passes, 1 to 65535 are refused, 65536 and above pass.
    t["write"]["max_block_bytes"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(uint64_t x, as_u64(v, key));
      if (x != 0 && x < kMinBlockBytes)
        return fail(err(q_key(key) + " must be 0 or at least " + std::to_string(kMinBlockBytes)));
      c.write.max_block_bytes = x;
      return {};
    };
    t["lock"]["enabled"] = boolean(&C::lock, &C::Lock::enabled);
    t["lock"]["timeout_ms"] = u64_any(&C::lock, &C::Lock::timeout_ms);
    t["paths"]["layout_path"] = text(&C::paths, &C::Paths::layout_path);
    t["paths"]["key_path"] = text(&C::paths, &C::Paths::key_path);
    t["math"]["realm_auto_limit"] = u64_pos(&C::math, &C::Math::realm_auto_limit);
    t["math"]["math_max_intermediate_bits"] = u64_pos(&C::math, &C::Math::math_max_intermediate_bits);
    auto& ex = t["exchange"];
    ex["dir"] = text(&C::exchange, &C::Exchange::dir);
    ex["quota_bytes"] = u64_any(&C::exchange, &C::Exchange::quota_bytes);
    ex["keep_seconds"] = u64_any(&C::exchange, &C::Exchange::keep_seconds);
    // Stored as a bool: true for evict_oldest, false for reject. The match is exact, so "Reject"
    // is an error, unlike the case-blind words of index.maintenance.
    ex["quota_policy"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(std::string s, as_string(v, key));
      if (s == "evict_oldest") {
        c.exchange.quota_policy = true;
      } else if (s == "reject") {
        c.exchange.quota_policy = false;
      } else {
        return fail(err(q_key(key) + " must be \"evict_oldest\" or \"reject\", not " + error::quoted_literal(s)));
      }
      return {};
    };
    ex["memory_bytes"] = u64_pos(&C::exchange, &C::Exchange::memory_bytes);
    ex["import_delete_after_success"] = boolean(&C::exchange, &C::Exchange::import_delete_after_success);
    auto& dir = t["directory"];
    dir["flush_blocks"] = u64_pos(&C::directory, &C::Directory::flush_blocks);
    dir["flush_bytes"] = u64_pos(&C::directory, &C::Directory::flush_bytes);
    dir["cache_entries"] = u64_pos(&C::directory, &C::Directory::cache_entries);
    using L = limiter::LimiterConfig;
    // The readers judge each value alone, so a percent gets only the 32-bit range test here.
    // c.limiter.check() runs on the whole record once all keys are in.
    auto& lm = t["limiter"];
    lm["enabled"] = lim(&as_bool, &L::enabled);
    lm["dry_run"] = lim(&as_bool, &L::dry_run);
    lm["tick_ms"] = lim(&as_u32, &L::tick_ms);
    lm["ram_bytes"] = lim(&as_u64, &L::ram_bytes);
    lm["probe_bytes"] = lim(&as_u64, &L::probe_bytes);
    lm["reserve_percent"] = lim(&as_u32, &L::reserve_percent);
    lm["warn_percent"] = lim(&as_u32, &L::warn_percent);
    lm["notify_wait_s"] = lim(&as_u64, &L::notify_wait_s);
    lm["wait_timeout_s"] = lim(&as_u64, &L::wait_timeout_s);
    lm["cancel_over_limit"] = lim(&as_bool, &L::cancel_over_limit);
    using G = limiter::log::LogConfig;
    auto& lg = t["limiter_log"];
    lg["enabled"] = logc(&as_bool, &G::enabled);
    // Written out by hand because text() reaches only a field directly inside a section of Config,
    // and this path sits one level deeper, in c.limiter.log.
    lg["path"] = [](Config& c, const toml::node& v, const std::string& key) -> Result<void> {
      ORV_ASSIGN(std::string s, as_string(v, key));
      ORV_ASSIGN(std::string t, non_empty(std::move(s), key));
      c.limiter.log.path = std::move(t);
      return {};
    };
    lg["interval_min"] = logc(&as_u64, &G::interval_min);
    lg["max_bytes"] = logc(&as_u64, &G::max_bytes);
    lg["buffer_records"] = logc(&as_u64, &G::buffer_records);
    return t;
  }();
  return table;
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern
// isn't expanded again: with a database file named "{db}", the loop still ends. The pattern must
// not be empty, since an empty one matches at every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  size_t at = 0;
  while ((at = s.find(what, at)) != std::string::npos) {
    s.replace(at, what.size(), with);
    at += with.size();
  }
}


}  // namespace

error::Error err(std::string_view message) { return plain("orvdb_config.toml: " + std::string(message)); }

error::Error fixed_key_error(std::string_view name) {
  return err(q_key(name) +
             " is a fixed mathematical system constant (REALM_SPAN = 10**100, NL = 0, NR = 1) and not configurable");
}

// A wrong type and a value below 1 share one message. The cast can't change the value, because
// negatives are gone by then.
Result<uint64_t> as_pos_u64(const toml::node& v, std::string_view key) {
  auto i = integer_of(v);
  if (!i || *i < 1) return fail(err(q_key(key) + " must be a positive integer"));
  return static_cast<uint64_t>(*i);
}

Result<uint64_t> as_u64(const toml::node& v, std::string_view key) {
  auto i = integer_of(v);
  if (!i || *i < 0) return fail(err(q_key(key) + " must be a non-negative integer"));
  return static_cast<uint64_t>(*i);
}

Result<uint64_t> as_usize(const toml::node& v, std::string_view key) { return as_u64(v, key); }

// The upper bound is compared in 64 bits, before narrowing. 4294967295 is accepted; 4294967296 is
// reported as too large instead of wrapping to 0.
Result<uint32_t> as_u32(const toml::node& v, std::string_view key) {
  auto i = integer_of(v);
  if (!i || *i < 0) return fail(err(q_key(key) + " must be a non-negative integer"));
  if (*i > int64_t{std::numeric_limits<uint32_t>::max()}) return fail(err(q_key(key) + " is too large"));
  return static_cast<uint32_t>(*i);
}

Result<bool> as_bool(const toml::node& v, std::string_view key) {
  if (auto* b = v.as_boolean()) return b->get();
  return fail(err(q_key(key) + " must be true or false"));
}

// An integer node is allowed too, so a plain 1 means 1.0. As the range is (0, 1], 1 is the only
// integer that passes.
Result<double> as_ratio(const toml::node& v, std::string_view key) {
  double x;
  if (auto* f = v.as_floating_point()) {
    x = f->get();
  } else if (auto i = integer_of(v)) {
    x = static_cast<double>(*i);
  } else {
    return fail(err(q_key(key) + " must be a number in (0, 1]"));
  }
  // TOML can spell nan and inf, so finiteness is tested as well as the range.
  if (!std::isfinite(x) || !(x > 0.0) || x > 1.0) return fail(err(q_key(key) + " must be a number in (0, 1]"));
  return x;
}

Result<std::string> as_string(const toml::node& v, std::string_view key) {
  if (auto* s = v.as_string()) return std::string(s->get());
  return fail(err(q_key(key) + " must be a string"));
}

// Refuses text that is empty or all white space; for an empty string the loop never runs and blank
// stays true. Accepted text is returned untrimmed, so " a " keeps its spaces.
Result<std::string> non_empty(std::string s, std::string_view key) {
  // Blank means only Unicode white space (TOML strings are UTF-8).
  bool blank = true;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    // A byte that doesn't decode counts as content. Leaving the loop here also matters because a
    // length of 0 would never advance i.
    if (n == 0) {
      blank = false;
      break;
    }
    // The list is explicit, so U+3000 alone is blank, while the zero-width space U+200B, just past
    // the 0x200a bound, counts as content.
    bool ws = cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
              (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
              cp == 0x3000;
    if (!ws) {
      blank = false;
      break;
    }
    i += n;
  }
  if (blank) return fail(err(q_key(key) + " must not be empty"));
  return s;
}

Result<void> check_db_max_size(uint64_t bytes) {
  if (bytes < kMinDbSize)
    return fail(plain("db_max_size_bytes must be at least " + std::to_string(kMinDbSize) + " bytes (got " +
                      std::to_string(bytes) + ")"));
  return {};
}

// Fills a local Config and returns it only when every step succeeded, so a caller never sees a
// half-applied one.
Result<Config> Config::from_toml_str(std::string_view text) {
  toml::table doc;
  try {
    // toml++ reports syntax errors by throwing; the catch turns them into a Result and appends
    // line and column when the position is known.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string msg(e.description());
    const auto& at = e.source().begin;
    if (at) msg += " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
    return fail(err(msg));
  }

  Config c;
  const KeyTable& table = key_table();
  for (auto&& [name_key, value] : doc) {
    std::string_view name = name_key.str();
    // Tested before the section check, so a top-level "nl = 5" is explained as a fixed constant
    // rather than as a missing section.
    if (is_fixed_name(name)) return fail(fixed_key_error(name));
    const toml::table* section = value.as_table();
    if (!section) return fail(err(q_key(name) + " must be a section [" + std::string(name) + "]"));
    // May be end(). An unknown section is reported at its first key, so the message can name the
    // whole dotted key; with no keys in it, nothing is reported.
    auto known = table.find(name);
    for (auto&& [key_key, v] : *section) {
      std::string_view key = key_key.str();
      if (is_fixed_name(key)) return fail(fixed_key_error(key));
      std::string dotted = std::string(name) + "." + std::string(key);
      if (known == table.end()) return fail(err("unknown key " + q_key(dotted)));
      auto setter = known->second.find(std::string(key));
      if (setter == known->second.end()) return fail(err("unknown key " + q_key(dotted)));
      ORV_TRY(setter->second(c, v, dotted));
    }
  }
  // Checks that span several settings wait until here, because keys may come in any order and a
  // missing one counts with its default. Setting only index.rebuild_ratio can therefore fail
  // against the default crisis_ratio; equal ratios pass.
  if (auto m = c.limiter.check()) return fail(err(*m));
  if (c.index.crisis_ratio < c.index.rebuild_ratio)
    return fail(err("'index.crisis_ratio' must not be smaller than 'index.rebuild_ratio'"));
  return c;
}

// Adds the path to every failure, whether the file can't be read, isn't UTF-8 or has bad content.
// The size limit is passed to the read itself, ahead of any parsing.
Result<Config> Config::from_file(const std::string& path) {
  auto text = fileutil::read_file(path, kMaxConfigFileBytes);
  if (!text) {
    const error::IoError* io = text.error().io_error();
    return fail(plain("orvdb_config.toml '" + error::path_text(path) + "' not readable: " +
                      (io ? io->text : text.error().to_string())));
  }
  if (!utf8::valid(*text))
    return fail(plain("orvdb_config.toml '" + error::path_text(path) + "' not readable: stream did not contain valid UTF-8"));
  auto c = from_toml_str(*text);
  // The inner text already begins with the file name prefix, so plain() is used and only the path
  // is appended.
  if (!c) return fail(plain(c.error().to_string() + " (file " + error::path_text(path) + ")"));
  c->source = path;
  return c;
}

// An explicit path, or a non-empty ORVDB_CONFIG, ends the search: an error there is returned and
// no other source is tried. Only the file beside the database is optional.
Result<Config> Config::load(const std::optional<std::string>& explicit_path, const std::string& db_path) {
  if (explicit_path) return from_file(*explicit_path);
  const char* env = std::getenv("ORVDB_CONFIG");
  if (env && *env) return from_file(env);
  std::string beside = (std::filesystem::path(fileutil::parent_dir(db_path)) / "orvdb_config.toml").string();
  struct stat st;
  if (platform::fs().stat(beside.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    // These two codes mean that no such file exists, so defaults apply. Others, such as EACCES,
    // are errors, so a configuration that can't be reached isn't silently ignored.
    if (e == ENOENT || e == ENOTDIR) return Config{};
    return fail(plain("orvdb_config.toml '" + error::path_text(beside) +
                      "' not readable: " + error::IoError::from_errno(e).text));
  }
  if (!S_ISREG(st.st_mode)) return Config{};
  ORV_ASSIGN(Config c, from_file(beside));
  // Must be set before check_confined, which returns success at once while the flag is false.
  c.beside_db = true;
  if (auto ok = c.check_confined(db_path); !ok)
    return fail(plain(ok.error().to_string() + " (file " + error::path_text(beside) + ")"));
  return c;
}

// Judges the paths as they will be used, with templates expanded, not as written in the file. Does
// nothing for a Config from an explicit path or the environment variable.
Result<void> Config::check_confined(const std::string& db_path) const {
  if (!beside_db) return {};
  // Only a log path set in the configuration is checked; a default location is not.
  if (auto log = limiter.log.file_for(db_path); log && limiter.log.path)
    ORV_TRY(check_inside(db_path, *log, "limiter_log.path"));
  if (paths.layout_path) ORV_TRY(check_inside(db_path, resolve_template(*paths.layout_path, db_path), "paths.layout_path"));
  if (paths.key_path) ORV_TRY(check_inside(db_path, resolve_template(*paths.key_path, db_path), "paths.key_path"));
  // The exchange folder is used as written: a relative one from the current
  // folder, so it is judged from there too.
  if (exchange.dir) {
    std::string dir = *exchange.dir;
    std::error_code ec;
    if (!dir.empty() && dir.front() != '/') {
      auto cwd = std::filesystem::current_path(ec);
      if (!ec) dir = (cwd / dir).string();
    }
    ORV_TRY(check_inside(db_path, dir, "exchange.dir"));
  }
  return {};
}

namespace {

// Components of an absolute path with "." and ".." resolved lexically.
std::vector<std::string> lexical_parts(const std::filesystem::path& p) {
  // Works on text alone, without touching the disk: "/a/./b/../c" gives a, c. A ".." at the root
  // is dropped, as POSIX treats the root as its own parent.
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Compares whole components, so /data/db doesn't contain /data/db2, as a plain string prefix would
// suggest. A folder counts as within itself. The size test must come first, because std::equal
// reads dir.size() elements from p.
bool within(const std::vector<std::string>& dir, const std::vector<std::string>& p) {
  return p.size() >= dir.size() && std::equal(dir.begin(), dir.end(), p.begin());
}

std::filesystem::path absolute_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a;
}

}  // namespace

// Compares twice, first by text and then with links resolved. With the folder /srv/db, "../x"
// becomes /srv/x, whose second component differs from db, so the first comparison refuses it.
Result<void> check_inside(const std::string& db_path, const std::string& path, std::string_view key) {
  namespace fs = std::filesystem;
  fs::path folder = absolute_of(fs::path(fileutil::parent_dir(db_path)));
  fs::path p(path);
  // Relative paths count from the database folder, not the current one, so callers that mean the
  // latter must pass an absolute path.
  if (p.is_relative()) p = folder / p;
  p = absolute_of(p);
  auto refuse = [&] {
    // Rebuilds the folder for the message; the slash is added only after the first component,
    // giving "/srv/db" and not "//srv/db".
    std::string dir = "/";
    for (const auto& part : lexical_parts(folder)) dir += (dir.size() > 1 ? "/" : "") + part;
    return fail(err(q_key(key) + " must stay inside the database folder '" + error::path_text(dir) +
                    "' when the configuration file is found beside the database ('" + error::path_text(path) +
                    "' is outside)"));
  };
  if (!within(lexical_parts(folder), lexical_parts(p))) return refuse();
  // A symbolic link on the way may still lead elsewhere.
  std::error_code e1, e2;
  // weakly_canonical resolves the part of a path that exists and keeps the rest, so a file not yet
  // created can be judged. The folder is resolved too; otherwise a database reached through a link
  // would seem to lie apart from its own files.
  fs::path real_folder = fs::weakly_canonical(folder, e1);
  fs::path real_p = fs::weakly_canonical(p, e2);
  if (!e1 && !e2 && !within(lexical_parts(real_folder), lexical_parts(real_p))) return refuse();
  return {};
}

// Expands {db} to the database file name and {db_path_hash} to a hash of its absolute path. With
// /srv/a.db, "{db}.x" gives "/srv/a.db.x".
std::string Config::resolve_template(std::string_view tmpl, const std::string& db_path) {
  std::string out(tmpl);
  std::filesystem::path db(db_path);
  replace_all(out, "{db}", utf8::lossy(db.filename().string()));
  // The path is made absolute and hashed only when the placeholder occurs.
  if (out.find("{db_path_hash}") != std::string::npos) {
    std::string abs = db_path;
    if (!db_path.empty()) {
      std::error_code ec;
      auto a = std::filesystem::absolute(db, ec);
      if (!ec) abs = a.string();
    }
    // The first 16 hex digits keep 64 bits of the SHA-256, enough to tell databases of the same
    // name in different folders apart while the file name stays short.
    replace_all(out, "{db_path_hash}", crypto::sha256_hex(crypto::as_bytes(utf8::lossy(abs))).substr(0, 16));
  }
  std::filesystem::path result(out);
  // An absolute result is returned as is; a relative one is placed beside the database, whatever
  // the current folder is.
  if (result.is_absolute()) return out;
  return (std::filesystem::path(fileutil::parent_dir(db_path)) / result).string();
}

}  // namespace orvdb::config
