#include "engine/maint/repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/maint/register.h"
#include "engine/maint/verify.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/storage/format.h"
#include "engine/storage/storage.h"

namespace orvdb::db::maint {

namespace {

using error::Error;
using error::Kind;

using error::num;

// Why the state a read-only open chooses cannot be kept: the open's
// refusal, another superblock than `kept` (when given), or the first error
// of a deep verification; nothing when it verifies.
Result<std::optional<std::string>> read_only_fault(const std::string& path, const OpenOptions& options,
                                                   const format::SuperState* kept) {
  OpenOptions ro = options;
  ro.readonly = true;
  auto opened = Db::open_with(path, ro);
  if (!opened) return std::optional<std::string>(opened.error().to_string());
  Db& db = **opened;
  // Under our lock nobody publishes, so the read-only open stands on the
  // same superblock; anything else would be a second writer.
  if (kept != nullptr && db.current_super != *kept) {
    return std::optional<std::string>("a read-only open chose superblock generation " +
                                      num(db.current_super.generation));
  }
  ORV_ASSIGN(val::Val report, verify(db, true));
  std::optional<std::string> fault;
  const val::Val* ok = report.get("ok");
  if (!ok || !ok->if_bool() || !*ok->if_bool()) {
    const val::Val* errors = report.get("errors");
    const val::List* list = errors ? errors->if_list() : nullptr;
    const std::string* first = list && !list->empty() ? list->front().if_str() : nullptr;
    fault = first ? *first : std::string("verification failed");
  }
  (void)db.close(false);
  return fault;
}

}  // namespace

Result<Repaired> repair_file(const std::string& given, const OpenOptions& options) {
  register_hooks();
  ORV_ASSIGN(std::string path, platform::absolute(given));
  struct stat st;
  if (platform::fs().stat(path.c_str(), &st) != 0) return fail(Kind::NotFound, error::path_text(path));
  ORV_ASSIGN(OpenOptions opts, options.absolutized());
  opts.readonly = false;
  ORV_ASSIGN(config::Config cfg, opts.resolve_config(path));
  // No writer may commit between the judgement and the cut, even where the
  // configuration turns locking off.
  ORV_ASSIGN(platform::DbLock lock, platform::DbLock::acquire(path, cfg.lock.timeout_ms, true));

  ORV_ASSIGN(platform::Fd fd, platform::open_existing(path, true));
  ORV_ASSIGN(const uint64_t file_len, platform::file_size(fd.get()));
  if (file_len < format::kBlocksStart) {
    return fail(Error::corruption("file is shorter than the superblock area (" + num(file_len) + " < " +
                                  num(format::kBlocksStart) + " bytes): not an Orvdb " + format::kVersionText +
                                  " database or truncated"));
  }
  storage::Storage file(fd.release(), file_len, cfg.database.durability, false);
  ORV_ASSIGN(Slots slots, read_slots(file));
  const Judgement judged = judge_superblocks(slots, file_len);
  Repaired out;
  out.problems = judged.problems.value_or("");
  if (!judged.usable) {
    return fail(Error::corruption(out.problems + "; no usable superblock, nothing to keep. Nothing was changed"));
  }
  out.slot = judged.slot;
  out.generation = judged.state.generation;
  out.commit_boundary = judged.state.commit_boundary;
  // Clean slots need nothing; a tail behind them is cut by the next
  // writable open.
  if (judged.clean) return out;

  ORV_ASSIGN(std::optional<std::string> fault, read_only_fault(path, opts, &judged.state));
  if (fault) {
    return fail(Error::corruption("the commit of superblock generation " + num(out.generation) + " (slot " +
                                  num(out.slot) + ", commit boundary " + num(out.commit_boundary) +
                                  ") does not verify: " + *fault + ". Nothing was changed"));
  }

  // The cut is durable before the other slot names the boundary: a crash in
  // between leaves the kept slot alone with nothing after it, which opens.
  const uint64_t b = out.commit_boundary;
  if (file_len > b) {
    ORV_TRY(file.truncate(b));
    ORV_TRY(file.sync());
    out.discarded = file_len - b;
  }
  uint64_t top = 0;
  for (const SlotState& s : slots) {
    if (s.state) top = std::max(top, s.state->generation);
  }
  format::SuperState next = judged.state;
  next.generation = top + 1;
  next.committed_ns = now_ns();
  const std::vector<uint8_t> bytes = format::pack_super(next);
  ORV_TRY(file.write_file_at(bytes, (1 - judged.slot) * format::kSuperSize));
  ORV_TRY(file.sync());
  ORV_TRY(file.close());
  out.new_generation = next.generation;
  out.changed = true;

  // The proof that the repair worked: a writable open under our lock.
  ORV_ASSIGN(Db::Handle db, Db::open_locked(path, opts, cfg, std::move(lock)));
  ORV_TRY(db->close(false));
  return out;
}

Result<std::optional<std::string>> damage(const std::string& given, const OpenOptions& options) {
  register_hooks();
  ORV_ASSIGN(std::string path, platform::absolute(given));
  ORV_ASSIGN(OpenOptions opts, options.absolutized());
  return read_only_fault(path, opts, nullptr);
}

}  // namespace orvdb::db::maint
