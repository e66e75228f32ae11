/*
 * Settles the paths and settings a database is opened with, and guards the state of the open
 * handle. OpenOptions makes paths absolute, merges the caller's choices over the configuration and
 * picks the two sidecar paths, while validate_paths refuses paths that clash. Index, commit and
 * MATH work is reached through a table of hooks: the defaults here do nothing or refuse, and
 * register_hooks publishes an extended copy while older tables stay alive. On the handle,
 * check_writable reads the closed, readonly and state_unclear flags; a failed cut_back sets the
 * last one, which blocks writing from then on.
 */
#include "engine/storage/db.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/limiter.h"
#include "engine/platform/fs.h"
#include "engine/storage/mempot.h"
#include "engine/value/crypto.h"
#include "engine/value/unicode.h"

namespace orvdb::db {

namespace {

// An unset option stays unset, but one set to an empty string is an error carrying the option's
// name, so a blank value is not taken for "use the default".
Result<std::optional<std::string>> absolute_option(const std::optional<std::string>& path, const char* name) {
  if (!path) return std::optional<std::string>{};
  if (path->empty()) return fail(error::Error::value(std::string(name) + " must not be empty"));
  ORV_ASSIGN(std::string abs, platform::absolute(*path));
  return std::optional<std::string>{std::move(abs)};
}

// stat follows links, so a link to a folder counts as one. A path that cannot be examined, such as
// a missing one, gives false.
bool is_folder(const std::string& path) {
  struct stat st;
  return platform::fs().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// EISDIR is put in by hand because no system call has failed at this point, so errno holds nothing
// useful.
error::Error is_a_directory(const std::string& path) {
  return error::Error::io_path(error::IoError::from_errno(EISDIR), path);
}

// The component sequence of a path as written: repeated and trailing
// separators and "." steps do not count; links and ".." are not resolved.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the argument, so the caller's string must outlive the result.
  std::vector<std::string_view> out;
  // The root is a component of its own, which keeps "/a" and "a" apart.
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "/./a//b/" gives "/", "a", "b". A "." is dropped only after another component, so one that
    // starts a relative path stays.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

Result<void> default_parse_secondary(StorageDb&, const BlockInfo& info) {
  return fail(error::Error::orvdb("SECONDARY block " + std::to_string(info.block_id) +
                                  ": secondary indexes are not available in this build"));
}

// Checks only that the record is a dict; the second value is ignored.
Result<void> default_check_record(const val::Val& record, const val::Val*) {
  if (!record.is_dict()) return fail(error::Error::corruption("R0,u1 bootstrap contract invalid"));
  return {};
}

Result<void> default_check_record_bound(const val::Val&, const val::Val&) { return {}; }

// Writing a meta block without publishing it would report a durable change
// that is not: without the schema layer's commit, asking for one is refused.
Result<uint64_t> default_commit(StorageDb&) {
  return fail(error::Error::value("set_max_db_size(commit=True) needs a commit"));
}

Result<void> default_upkeep(StorageDb&) { return {}; }

Result<uint64_t> default_ixm_changed_len(StorageDb&, const LaneKey&, uint64_t) {
  return fail(error::Error::orvdb("secondary indexes are not available in this build"));
}

Result<void> default_build_indexes(StorageDb&, std::span<const uint64_t>) {
  return fail(error::Error::orvdb("secondary indexes are not available in this build"));
}

// Without the math library no MATH state can be held: a snapshot that
// lists one is refused rather than dropped.
Result<void> default_math_import(StorageDb&, const val::List& states) {
  if (states.empty()) return {};
  return fail(error::Kind::LayoutState, "MATH layouts need the math library, which this build does not have");
}

// Queries answer false or empty and notifications do nothing, so a handle works without the
// optional layers. Requests that need such a layer to give a true result return an error instead.
Hooks make_defaults() {
  Hooks h;
  h.parse_secondary_directory = default_parse_secondary;
  h.ixm_note_written = [](StorageDb&, const LaneKey&, uint64_t) {};
  h.note_overlay = [](StorageDb&, const LaneKey&) {};
  h.index_marks = [](const StorageDb&) { return IndexMarks{}; };
  h.load_index_marks = [](StorageDb&, IndexMarks) {};
  h.ixm_reset = [](StorageDb&) {};
  h.index_created = [](StorageDb&, uint64_t) {};
  h.after_commit = [](StorageDb&) {};
  h.index_is_fresh = [](StorageDb&, uint64_t, uint8_t) { return false; };
  h.ixm_changed_len = default_ixm_changed_len;
  h.overlay_stats = [](StorageDb&, const LaneKey&) { return OverlayStats{}; };
  // The return type is spelled out because the body alone would make the lambda return bool, not
  // Result<bool>.
  h.ixm_try_merge = [](StorageDb&, uint64_t, uint8_t) -> Result<bool> { return false; };
  h.build_indexes = default_build_indexes;
  h.check_record = default_check_record;
  h.check_record_bound = default_check_record_bound;
  h.commit = default_commit;
  h.math_owner_of_realm = [](const StorageDb&, const nat::Nat&) { return std::optional<uint64_t>(); };
  h.math_bypass = [](const StorageDb&) { return false; };
  h.math_has_layout = [](const StorageDb&, uint64_t) { return false; };
  h.math_export = [](const StorageDb&) { return val::List{}; };
  h.math_import = default_math_import;
  h.validate_math_layout_state = [](const StorageDb&) -> Result<void> { return {}; };
  h.math_reset = [](StorageDb&) {};
  h.remove_compaction_leftover = default_upkeep;
  h.cleanup_exchange = default_upkeep;
  h.merge_sparse_tail = default_upkeep;
  // An empty optional inside a successful result tells the caller that no rewrite took place, as
  // opposed to one that failed.
  h.rewrite_sparse = [](StorageDb&, const LaneKey&, const std::vector<SparseSegment>&)
      -> Result<std::optional<SparseRewrite>> { return std::optional<SparseRewrite>(); };
  return h;
}

// Every table ever current stays alive: handles keep the one they were
// opened with. A deque never moves its elements.
struct Registry {
  // Serialises writers only; readers go through the atomic pointer and take no lock.
  std::mutex mu;
  std::deque<Hooks> tables;
  std::atomic<const Hooks*> current{nullptr};
};

Registry& registry() {
  // The registry is never freed, so the tables in its deque outlive static destruction. The
  // pointer is set before the registry is handed out, so readers do not meet the initial null.
  static Registry* r = [] {
    auto* x = new Registry;
    x->current.store(&Hooks::defaults(), std::memory_order_release);
    return x;
  }();
  return *r;
}

}  // namespace

// ---- Options and paths ----

Result<OpenOptions> OpenOptions::absolutized() const {
  // Works on a copy and stops at the first bad path. Once absolute, the paths no longer depend on
  // later changes of the working directory.
  OpenOptions o = *this;
  ORV_ASSIGN(o.layout_path, absolute_option(layout_path, "layout_path"));
  ORV_ASSIGN(o.key_path, absolute_option(key_path, "key_path"));
  ORV_ASSIGN(o.config, absolute_option(config, "config"));
  return o;
}

// A preloaded configuration replaces loading altogether, so the config path is not read then.
Result<config::Config> OpenOptions::resolve_config(const std::string& db_path) const {
  config::Config cfg;
  if (preloaded_config) {
    cfg = *preloaded_config;
  } else {
    ORV_ASSIGN(cfg, config::Config::load(config, db_path));
  }
  // Options the caller has set win over either source; unset ones leave the configured value
  // alone.
  if (durability) cfg.database.durability = *durability;
  if (lock_timeout_ms) cfg.lock.timeout_ms = *lock_timeout_ms;
  if (lock_enabled) cfg.lock.enabled = *lock_enabled;
  return cfg;
}

// The order is the caller's path, then the configured template, then a suffix on the database
// path: "/d/a.db" with neither set gives "/d/a.db.layout.enc" and "/d/a.db.layout.key".
Result<std::pair<std::string, std::string>> OpenOptions::sidecars(const std::string& db_path,
                                                                  const config::Config& cfg) const {
  auto pick = [&](const std::optional<std::string>& given, const std::optional<std::string>& configured,
                  const char* suffix, std::string_view key) -> Result<std::string> {
    // Taken as given; the folder check below concerns configured paths only.
    if (given) return *given;
    if (configured) {
      std::string path = config::Config::resolve_template(*configured, db_path);
      // A configuration that came with the database may not send the key or
      // the plan elsewhere.
      if (cfg.confined_to_db_folder()) ORV_TRY(config::check_inside(db_path, path, key));
      return path;
    }
    return db_path + suffix;
  };
  ORV_ASSIGN(std::string layout, pick(layout_path, cfg.paths.layout_path, ".layout.enc", "paths.layout_path"));
  ORV_ASSIGN(std::string key, pick(key_path, cfg.paths.key_path, ".layout.key", "paths.key_path"));
  return std::pair(std::move(layout), std::move(key));
}

Result<void> validate_paths(const std::string& db_path, const std::string& layout_path, const std::string& key_path) {
  if (layout_path.empty()) return fail(error::Error::value("layout_path must not be empty"));
  if (is_folder(layout_path)) return fail(is_a_directory(layout_path));
  if (key_path.empty()) return fail(error::Error::value("key_path must not be empty"));
  if (is_folder(key_path)) return fail(is_a_directory(key_path));
  if (is_folder(db_path)) return fail(is_a_directory(db_path));
  // The lock file's name is derived from the database path, so a sidecar given that name would
  // collide with it.
  const std::string lock_path = platform::DbLock::lock_path(db_path);
  const std::pair<const char*, const std::string*> named[] = {
      {"database", &db_path}, {"layout_path", &layout_path}, {"key_path", &key_path}, {"lock file", &lock_path}};
  // Compares the six pairs of the four paths once each, by component, so "/d/a.db" and "/d//a.db"
  // clash although their text differs.
  for (size_t i = 0; i < 4; ++i) {
    const auto a = components(*named[i].second);
    for (size_t j = i + 1; j < 4; ++j) {
      if (a == components(*named[j].second)) {
        return fail(error::Error::value(std::string(named[i].first) + " and " + named[j].first +
                                        " must be different files ('" + error::path_text(*named[i].second) + "')"));
      }
    }
  }
  return {};
}

// Picks a hidden name beside the target, so a rename onto it can stay within one folder. For
// "/d/a.db" and tag "tmp" it is "/d/.a.db.tmp-" and 12 hex digits from the 6 random bytes. Nothing
// is created, so the name is known to be free only at the moment of the check.
Result<std::string> sibling_temp(const std::string& target, std::string_view tag) {
  const std::string folder = platform::parent_dir(target);
  const std::string name = error::path_text(platform::file_name(target));
  for (;;) {
    ORV_ASSIGN(auto random, crypto::random_bytes(6));
    std::string candidate = "." + name + "." + std::string(tag) + "-" + crypto::hex(random);
    // The root already ends in a separator; joining it like other folders would give "//name".
    std::string path = folder == "/" ? "/" + candidate : folder + "/" + candidate;
    struct stat st;
    // lstat does not follow links, so a dangling link counts as taken too. The next turn draws new
    // random bytes.
    if (platform::fs().lstat(path.c_str(), &st) == 0) continue;
    // Only a name that is certainly free is handed out.
    if (errno != ENOENT) return fail(error::Error::io_path(error::IoError::from_errno(errno), path));
    return path;
  }
}

uint64_t now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // unsigned number.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Estimates heap use from capacity rather than size, since reserved slots take memory too. A list
// of capacity 4 holding two strings of capacity 20 counts 4 * 32 + 2 * 20 = 168. It recurses into
// nested values, so its depth follows theirs.
uint64_t val_heap(const val::Val& v) {
  switch (v.kind()) {
    case val::Kind::Str:
      return v.if_str()->capacity();
    case val::Kind::Bytes:
      return v.if_bytes()->capacity();
    case val::Kind::BigInt:
      // Whole bytes, rounded down: 100 bits count 16 + 12 = 28.
      return 16 + v.if_bigint()->bit_length() / 8;
    case val::Kind::List: {
      const auto& l = *v.if_list();
      uint64_t n = 32 * static_cast<uint64_t>(l.capacity());
      for (const auto& e : l) n += val_heap(e);
      return n;
    }
    case val::Kind::Dict: {
      const auto& d = *v.if_dict();
      uint64_t n = 56 * static_cast<uint64_t>(d.capacity());
      for (const auto& [k, e] : d) n += k.capacity() + val_heap(e);
      return n;
    }
    default:
      return 0;
  }
}

Result<DynMode> parse_dyn_mode(std::string_view text) {
  // Lowercased first, so "AUTO" is accepted; surrounding spaces are not stripped and lead to the
  // error.
  const std::string t = unicode::lower(text);
  if (t == "off") return DynMode::Off;
  if (t == "once") return DynMode::Once;
  if (t == "auto") return DynMode::Auto;
  return fail(error::Error::value("dyn-address mode must be off, once or auto"));
}

// ---- The handle ----

const Hooks& Hooks::defaults() {
  static const Hooks hooks = make_defaults();
  return hooks;
}

// The acquire pairs with the release store in register_hooks, so a reader that sees a new table
// also sees its contents filled in.
const Hooks& Hooks::current() { return *registry().current.load(std::memory_order_acquire); }

// The callback edits a copy of the current table, so registrations add up and a later one
// overrides the same hook. Handles that hold an earlier table do not see the change.
void register_hooks(const std::function<void(Hooks&)>& fill) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Hooks next = *r.current.load(std::memory_order_relaxed);
  // Runs with the mutex held, so the callback must not call register_hooks itself.
  fill(next);
  // The copy must be in the deque before its address is published, as the local one dies on
  // return.
  r.tables.push_back(next);
  r.current.store(&r.tables.back(), std::memory_order_release);
}

// Does not register the new cache set with the pot; register_caches does that as a separate step.
StorageDb::StorageDb(std::string path_, storage::Storage storage_, platform::DbLock lock_, config::Config config_,
       const OpenOptions& options)
    : path(std::move(path_)),
      storage(std::move(storage_)),
      lock(std::move(lock_)),
      config(std::move(config_)),
      readonly(options.readonly),
      internal(options.internal),
      full_scan(options.full_scan),
      caches(std::make_shared<CacheSet>()) {}

// A flush error is dropped here because a destructor has no way to return it.
StorageDb::~StorageDb() {
  // Bytes appended since the last commit are not covered by a superblock;
  // the next open decides about them. Only the lock holder may put them in
  // the file: without the lock another writer may own the end by now.
  if (!closed && storage.buffered() > 0 && (lock.held() || lock.exempt)) {
    (void)storage.flush();
  }
  // The storage closes its descriptor without writing what is left.
}

// The hooks run first, while the handle's own maps are still filled. The storage, the lock and the
// closed, readonly and state_unclear flags are left alone, so a reset does not make an unclear
// handle writable again.
void StorageDb::reset_in_memory_state() {
  hooks->ixm_reset(*this);
  hooks->math_reset(*this);
  dense.clear();
  sparse.clear();
  deletes.clear();
  lane_max_u.clear();
  lane_data_max_bid.clear();
  overlap_lanes.clear();
  data_max_bid = 0;
  {
    // The record stays registered with the pot; only its contents go.
    CacheGuard g(*caches);
    *g = Caches();
  }
  dir = directory::DirState{};
}

// Notes from the pot and the limiter become warnings on the handle and do not fail the call.
Result<void> StorageDb::register_caches() {
  std::optional<std::string> label;
  if (config.source) label = error::path_text(*config.source);
  if (auto note = mempot::POT.register_set(caches, config.cache.total_bytes, label)) warnings.push_back(*note);
  // Internal handles leave the global limiter's settings and log clock untouched.
  if (!internal) {
    auto& lim = limiter::global();
    if (auto note = lim.configure_for(config.limiter, label, path)) warnings.push_back(*note);
    lim.start_log_clock();
  }
  return {};
}

// The closed flag is tested first, so a closed read-only handle reports that it is closed.
Result<void> StorageDb::check_writable() const {
  if (closed) return fail(error::Error::orvdb("database is closed"));
  if (readonly) {
    return fail(error::Error::orvdb("database is opened read-only (readonly=True); writing is not possible"));
  }
  if (state_unclear) return fail(error::Error::orvdb("security state unclear; reopen the database"));
  return {};
}

Result<void> StorageDb::cut_back(uint64_t length) {
  // The result is held back rather than returned at once, because the caches have to be
  // invalidated on failure as well.
  auto r = storage.rollback_to(length);
  // Whatever the file holds now, nothing cached from the cut tail may be
  // served again.
  invalidate_blocks_from(*caches, length);
  if (!r) {
    // After a failed rollback the end of the file is unknown, so check_writable refuses further
    // writes on this handle.
    state_unclear = true;
    return r;
  }
  return {};
}

}  // namespace orvdb::db
