// Crash-matrix helpers for tests: the ways a crash may lose what was not
// synced (cut choices), one run of a scripted workload that stops the
// "machine" just before a chosen call that changes a file or a folder entry,
// and the loop that runs every such point with every cut choice and gathers
// what the checks found.
//
// Only for tests. A workload numbers its acknowledged steps (calls that
// returned success) from 0 and releases every handle before it returns; the
// caller's check decides which states a crash may leave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "testing/testing.h"

namespace orvdb::crash_test {

struct CutChoice {
  const char* name;
  std::function<void(platform::FaultFs&, uint64_t seed)> crash;
  bool may_tear;  // a write may survive in part (a superblock among them)
};

inline const std::vector<CutChoice>& cut_choices() {
  using platform::FaultFs;
  static const std::vector<CutChoice> choices = {
      // Power loss: only what was synced, no unsynced folder entry.
      {"synced bytes, entries undone", [](FaultFs& f, uint64_t) { f.crash_to_synced(FaultFs::Entries::Undo); },
       false},
      // The process dies, the kernel keeps everything.
      {"everything kept",
       [](FaultFs& f, uint64_t) {
         f.crash([](const std::string&, size_t n) { return FaultFs::Cut{n, 0}; }, FaultFs::Entries::Keep);
       },
       false},
      // The last unsynced write of each file torn after 41 bytes (inside a
      // block header or a superblock), the entries kept.
      {"last write torn, entries kept",
       [](FaultFs& f, uint64_t) {
         f.crash([](const std::string&, size_t n) { return n == 0 ? FaultFs::Cut{} : FaultFs::Cut{n - 1, 41}; },
                 FaultFs::Entries::Keep);
       },
       true},
      // Half of each file's unsynced operations, the older half of the entry
      // changes (an ordered journal).
      {"half kept, older entries kept",
       [](FaultFs& f, uint64_t) {
         const size_t entries = f.unsynced_entries();
         auto seen = std::make_shared<size_t>(0);
         f.crash([](const std::string&, size_t n) { return FaultFs::Cut{n / 2, 0}; },
                 [entries, seen](const FaultFs::EntryChange&) { return (*seen)++ < (entries + 1) / 2; });
       },
       false},
      // Random prefixes, tears and entries.
      {"random", [](FaultFs& f, uint64_t seed) { f.crash_random(seed); }, true},
  };
  return choices;
}

struct Outcome {
  int acked = -1;  // the last acknowledged step
  uint64_t points = 0;
  bool fired = false;
};

// One run of `workload` (which returns its last acknowledged step) under a
// fresh fault layer; crash_before 0 never crashes inside. With a cut, the
// crash comes after the run when no point inside fired it. The workload may
// ask the point layer whether the machine is down already.
inline Outcome run_crash(uint64_t crash_before, const CutChoice* cut, uint64_t seed,
                         const std::function<int(const platform::PointFs&)>& workload) {
  platform::NoSyncFs base;
  platform::FaultFs faults(base);
  platform::PointFs points(faults, crash_before, [&](platform::FaultFs& f) {
    if (cut) cut->crash(f, seed);
  });
  Outcome out;
  {
    platform::ScopedFs guard(points);
    out.acked = workload(points);
    if (cut && !points.fired()) points.fire();
  }
  out.points = points.points();
  out.fired = points.fired();
  return out;
}

inline Outcome run_crash(uint64_t crash_before, const CutChoice* cut, uint64_t seed,
                         const std::function<int()>& workload) {
  return run_crash(crash_before, cut, seed,
                   std::function<int(const platform::PointFs&)>([&](const platform::PointFs&) { return workload(); }));
}

// What a crash left, and what is wrong with it.
struct Recovered {
  enum Kind { None, NoDatabase, LastAcked, InFlight, Ambiguous } kind = None;
  std::vector<std::string> faults;
};

// The open's refusal of a torn superblock with bytes behind the older
// boundary: it cannot tell whether they were committed and only reads.
inline bool ambiguous_boundary(const std::string& message) {
  return message.find("The commit boundary is ambiguous") != std::string::npos;
}

// The states a crash after step `acked` may leave: that step's or the next.
template <class Snap>
std::vector<Snap> allowed_states(const std::vector<Snap>& snaps, int acked) {
  std::vector<Snap> out;
  if (acked >= 0) out.push_back(snaps[static_cast<size_t>(acked)]);
  if (acked + 1 < static_cast<int>(snaps.size())) out.push_back(snaps[static_cast<size_t>(acked + 1)]);
  return out;
}

struct MatrixReport {
  size_t runs = 0;
  std::map<Recovered::Kind, size_t> kinds;
  std::vector<std::string> faults;
};

// Runs the workload once per crash point 1..total+1 (the last: after every
// call) and cut choice, each in a fresh folder (`t.orvdb` in it), and checks
// what it left. `steps`: the reference run's number of acknowledged steps.
// `pick`, when given, chooses the cut choices (by position) run at a point.
inline MatrixReport run_matrix(
    uint64_t total, int steps,
    const std::function<Outcome(const std::string& path, uint64_t point, const CutChoice& cut)>& run,
    const std::function<Recovered(const std::string& path, const Outcome& o, const CutChoice& cut)>& check,
    const std::function<bool(uint64_t point, size_t cut)>& pick = nullptr) {
  MatrixReport rep;
  for (uint64_t k = 1; k <= total + 1; ++k) {
    for (size_t c = 0; c < cut_choices().size(); ++c) {
      if (pick && !pick(k, c)) continue;
      const CutChoice& cut = cut_choices()[c];
      orvtest::TempDir dir;
      const std::string path = (dir / "t.orvdb").string();
      const Outcome o = run(path, k, cut);
      ++rep.runs;
      if (!o.fired || o.points < std::min(k, total)) {
        rep.faults.push_back("point " + std::to_string(k) + ": the run diverged from the reference (" +
                             std::to_string(o.points) + " calls)");
        continue;
      }
      if (k <= total && o.acked == steps - 1) {
        rep.faults.push_back("point " + std::to_string(k) + " (" + cut.name +
                             "): every step succeeded after the crash");
        continue;
      }
      const Recovered r = check(path, o, cut);
      rep.kinds[r.kind] += 1;
      for (const std::string& f : r.faults)
        rep.faults.push_back("crash before call " + std::to_string(k) + " of " + std::to_string(total) + " (" +
                             cut.name + "), last acknowledged step " + std::to_string(o.acked) + ": " + f);
    }
  }
  return rep;
}

// The names a user sees in a folder a crash left: no hidden names (the
// temporary files of a create), no lock files.
inline std::vector<std::string> visible_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".") && !name.ends_with(".lock")) out.push_back(name);
  }
  return out;
}

// Fails the test with the first faults and their count.
inline void expect_no_faults(const MatrixReport& rep, uint64_t total) {
  for (size_t i = 0; i < rep.faults.size() && i < 15; ++i) ADD_FAILURE() << rep.faults[i];
  EXPECT_TRUE(rep.faults.empty()) << rep.faults.size() << " faults in " << rep.runs << " crash runs over " << total
                                  << " crash points";
}

}  // namespace orvdb::crash_test
