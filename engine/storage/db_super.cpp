// The two superblock slots: decoding, judging which one an open stands on,
// writing the next one at a commit, and the guard against another writer on
// a handle that holds no writer lock.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/storage/db.h"

namespace orvdb::db {

namespace {

// Five letters followed by three version numbers. The two parts are compared separately, so that a
// foreign file and another format version get different messages.
constexpr uint8_t kSignature[8] = {'O', 'R', 'V', 'D', 'B', format::kVersion[0], format::kVersion[1],
                                   format::kVersion[2]};

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Both limits are allowed: a boundary at kBlocksStart means no blocks yet, and one at file_len
// means no uncommitted tail. A file longer than the boundary is fine.
bool within_file(uint64_t boundary, uint64_t file_len) {
  return boundary >= format::kBlocksStart && boundary <= file_len;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

// Decodes one slot and fills either state or damage, never both. The tests run from the coarsest
// to the finest, size, signature, version, then unpack_super, so the damage text names the first
// thing that is wrong. Slot 1 starts at 4096 and needs 8192 bytes in all.
SlotState slots_from_bytes(std::span<const uint8_t> bytes, uint64_t slot) {
  const uint64_t start = slot * format::kSuperSize;
  SlotState out;
  // The first comparison has to come first: with fewer bytes than start, the unsigned subtraction
  // would wrap to a huge number and pass.
  if (bytes.size() < start || bytes.size() - start < format::kSuperSize) {
    // An area cut short reads as an incomplete superblock.
    out.damage = format::unpack_super({}).error().message();
    return out;
  }
  const auto area = bytes.subspan(static_cast<size_t>(start), format::kSuperSize);
  if (std::memcmp(area.data(), kSignature, 5) != 0) {
    out.damage = "unknown file signature";
    return out;
  }
  if (std::memcmp(area.data(), kSignature, 8) != 0) {
    out.damage = "unsupported file format " + format::format_name(area.first(8)) + " (expected ORVDB " +
                 format::kVersionText + ")";
    return out;
  }
  auto state = format::unpack_super(area);
  if (!state) {
    out.damage = state.error().message();
    return out;
  }
  out.state = *state;
  return out;
}

Result<Slots> read_slots(const storage::Storage& st) {
  // Clamped to this handle's view, so a short file is no read error. With a view of 5000 bytes
  // slot 0 decodes and slot 1, with 904 bytes, is reported as incomplete.
  const uint64_t n = std::min<uint64_t>(st.len(), format::kBlocksStart);
  ORV_ASSIGN(std::vector<uint8_t> area, st.read_vec(0, n));
  return Slots{slots_from_bytes(area, 0), slots_from_bytes(area, 1)};
}

// Chooses the slot to stand on from the decoded slots and the file length alone, without any I/O.
// usable says there is a slot to stand on, newest that it has the highest generation, and clean
// that both slots decoded and agree. problems can be filled even when the result is usable.
Judgement judge_superblocks(const Slots& slots, uint64_t file_len) {
  Judgement j;
  std::vector<std::string> problems;
  for (uint64_t i = 0; i < 2; ++i) {
    if (!slots[i].state) {
      problems.push_back("superblock slot " + std::to_string(i) + " damaged (" + slots[i].damage + ")");
    }
  }

  // Decoded slots, newest first; a stable sort keeps slot 0 first on a tie.
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 2; ++i) {
    if (slots[i].state) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return slots[a].state->generation > slots[b].state->generation;
  });

  if (order.empty()) {
    // Matches the damage texts written by slots_from_bytes, so the wording in both places must
    // change together. Both slots have to look foreign: a signature that fits with a bad CRC
    // points to a damaged database instead.
    auto foreign = [](const SlotState& s) {
      return starts_with(s.damage, "unknown file signature") || starts_with(s.damage, "unsupported file format");
    };
    const std::string head = foreign(slots[0]) && foreign(slots[1])
                                 ? "not an Orvdb " + std::string(format::kVersionText) + " database file"
                                 : std::string("both superblocks damaged");
    problems.insert(problems.begin(), head);
    j.problems = join(problems);
    return j;
  }

  const uint64_t newest = order[0];
  const format::SuperState& top = *slots[newest].state;
  if (!within_file(top.commit_boundary, file_len)) {
    problems.push_back("newest superblock (slot " + std::to_string(newest) + ", generation " +
                       std::to_string(top.generation) + ") points to commit boundary " +
                       std::to_string(top.commit_boundary) + " outside the file (" + std::to_string(file_len) +
                       " bytes; file truncated?)");
    // Falls back to the older slot if its boundary lies inside the file. newest and clean stay
    // false, which tells the caller that the latest commit is not the one in use.
    for (size_t k = 1; k < order.size(); ++k) {
      const format::SuperState& s = *slots[order[k]].state;
      if (within_file(s.commit_boundary, file_len)) {
        j.usable = true;
        j.slot = order[k];
        j.state = s;
        break;
      }
    }
    j.problems = join(problems);
    return j;
  }

  j.usable = true;
  j.newest = true;
  j.slot = newest;
  j.state = top;
  // With one decoded slot there is nothing to compare, so clean stays false although the slot is
  // usable.
  if (order.size() == 2) {
    const uint64_t older = order[1];
    const format::SuperState& o = *slots[older].state;
    // A newer commit may not end before an older one. Generation 5 at 9000 against generation 4 at
    // 10000 is inconsistent, and so are equal generations with different ends; after the sort, the
    // >= can hold only for equality.
    const bool inconsistent = top.commit_boundary < o.commit_boundary ||
                              (top.commit_boundary != o.commit_boundary && o.generation >= top.generation);
    if (inconsistent) {
      problems.push_back("superblocks inconsistent: slot " + std::to_string(newest) + " (generation " +
                         std::to_string(top.generation) + ") ends at byte " + std::to_string(top.commit_boundary) +
                         ", slot " + std::to_string(older) + " (generation " + std::to_string(o.generation) +
                         ") at byte " + std::to_string(o.commit_boundary));
    } else {
      j.clean = true;
    }
  }
  if (!problems.empty()) j.problems = join(problems);
  return j;
}

// Looks for a commit made by another handle since this one's superblock. Returns nullopt unless
// the file is judged clean, its generation is higher and its boundary is not before the given one;
// this handle's own state is left unchanged.
Result<std::optional<NewerSuper>> StorageDb::newer_clean_superblock(uint64_t boundary) {
  if (storage.is_closed()) return fail(error::Error::orvdb("database is closed"));
  // Asks the file itself, since storage.len() is this handle's view and does not follow appends by
  // others. If a commit lands between this and the slot read, its boundary can exceed file_len;
  // the judgement is then not clean and the caller gets nothing.
  ORV_ASSIGN(uint64_t file_len, platform::file_size(storage.fd()));
  ORV_ASSIGN(Slots slots, read_slots(storage));
  const Judgement j = judge_superblocks(slots, file_len);
  if (!j.usable || !j.clean || j.state.generation <= current_super.generation ||
      j.state.commit_boundary < boundary) {
    return std::optional<NewerSuper>{};
  }
  NewerSuper n;
  n.other = slots[1 - j.slot];
  n.slot = j.slot;
  n.state = j.state;
  n.tail = file_len - j.state.commit_boundary;  // the judgement kept the boundary inside the file
  return std::optional<NewerSuper>{std::move(n)};
}

// Publishes data_end as the new commit boundary, so the blocks up to there must already be in the
// file. On an error the handle keeps its old superblock.
Result<void> StorageDb::commit_super() {
  ORV_TRY(check_no_concurrent_writer());
  // Overwrites the slot that is not in force, so a torn write still leaves the current superblock
  // to open from.
  const uint64_t target = 1 - active_slot;
  format::SuperState next;
  next.generation = current_super.generation + 1;
  next.checkpoint = pending_checkpoint;
  next.commit_boundary = data_end;
  next.next_block_id = next_block_id;
  next.created_ns = current_super.created_ns;
  next.committed_ns = now_ns();
  next.reserved = current_super.reserved;
  next.dir_root = dir.root_off;

  const std::vector<uint8_t> bytes = format::pack_super(next);
  ORV_TRY(storage.write_file_at(bytes, target * format::kSuperSize));
  if (storage.is_closed()) return fail(error::Error::orvdb("database is closed"));
  if (!storage.is_readonly()) {
    // Through the storage, so that it refuses further writes as well; after
    // a failed sync nobody knows which bytes reached the disk.
    if (auto s = storage.sync(); !s) {
      state_unclear = true;
      return s;
    }
  }

  // Switched only after write and sync have succeeded. previous_super has to be saved before
  // current_super is overwritten.
  active_slot = target;
  previous_super = current_super;
  current_super = next;
  super_written = true;
  return {};
}

// Gives a reason text if the file no longer matches this handle, or nullopt if it does. With the
// lock held or exempt it returns before any file access.
Result<std::optional<std::string>> StorageDb::concurrent_writer() {
  if (lock.held() || lock.exempt) return std::optional<std::string>{};
  ORV_ASSIGN(Slots slots, read_slots(storage));
  // Newest decoded slot; slot 1 on a tie.
  const format::SuperState* seen = nullptr;
  // The >= lets slot 1 win a tie, whereas judge_superblocks prefers slot 0.
  for (const auto& s : slots) {
    if (s.state && (!seen || s.state->generation >= seen->generation)) seen = &*s.state;
  }
  if (storage.is_closed()) return fail(error::Error::orvdb("database is closed"));
  ORV_ASSIGN(uint64_t file_len, platform::file_size(storage.fd()));
  if (!seen) return std::optional<std::string>{"no valid superblock in the file"};
  if (seen->generation == current_super.generation && seen->commit_boundary == current_super.commit_boundary) {
    // The superblock is unchanged, but someone has appended without committing. This handle's own
    // buffered bytes make storage.len() larger than the file, which is no reason.
    if (file_len > storage.len()) {
      return std::optional<std::string>{"the file has grown to " + std::to_string(file_len) +
                                        " bytes behind this handle's end " + std::to_string(storage.len())};
    }
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{"the file has superblock generation " + std::to_string(seen->generation) +
                                    " (commit boundary " + std::to_string(seen->commit_boundary) +
                                    "), this handle is based on generation " +
                                    std::to_string(current_super.generation) + " (commit boundary " +
                                    std::to_string(current_super.commit_boundary) + ")"};
}

Result<void> StorageDb::check_no_concurrent_writer() {
  ORV_ASSIGN(std::optional<std::string> reason, concurrent_writer());
  if (!reason) return {};
  // Latched for good: later appends on this handle are refused until the database is reopened.
  state_unclear = true;
  // The other writer owns the end of the file now: our unflushed bytes must
  // never reach it, and nothing cached past the file's end may be served.
  storage.discard_buffer();
  // Must follow the discard, because storage.len() counts buffered bytes until then and blocks
  // cached from the buffer would be missed.
  invalidate_blocks_from(*caches, storage.len());
  return fail(error::Kind::Locked,
              "concurrent writer detected: " + *reason +
                  ". The database was opened with lock=False; nothing was committed and the commit boundary of the "
                  "other writer was left unchanged. Use the lock for writers and readonly=True for readers");
}

}  // namespace orvdb::db
