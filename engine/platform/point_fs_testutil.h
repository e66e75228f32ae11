// File layers for crash tests (tests only): a kernel pass-through whose syncs
// cost nothing, and a layer that counts every call that changes a file or a
// folder entry and stops the "machine" (runs a crash of the fault layer)
// just before the chosen one.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"

namespace orvdb::platform {

// The kernel without the cost of syncs: the fault layer above it decides
// what a sync made durable, so the matrix need not wait for the disk.
class NoSyncFs final : public Fs {
 public:
  int open(const char* p, int f, mode_t m) override { return k().open(p, f, m); }
  int close(int fd) override { return k().close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return k().pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return k().pwrite(fd, b, n, o); }
  int fsync(int fd) override { return valid(fd); }
  int fdatasync(int fd) override { return valid(fd); }
  int ftruncate(int fd, off_t len) override { return k().ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return k().fstat(fd, st); }
  int fchmod(int fd, mode_t m) override { return k().fchmod(fd, m); }
  int flock(int fd, int op) override { return k().flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return k().stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return k().lstat(p, st); }
  int rename(const char* a, const char* b) override { return k().rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return k().rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return k().link(a, b); }
  int unlink(const char* p) override { return k().unlink(p); }
  int mkdir(const char* p, mode_t m) override { return k().mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* st) override { return k().statvfs(p, st); }

 private:
  static Fs& k() { return platform::real_fs(); }
  static int valid(int fd) { return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; }
};

// Numbers the calls that change a file or a folder entry and crashes the
// fault layer just before the chosen one: everything before it happened,
// it and everything after fail as in a dead machine.
class PointFs final : public Fs {
 public:
  using Crash = std::function<void(FaultFs&)>;
  PointFs(FaultFs& inner, uint64_t crash_before, Crash crash)
      : in_(inner), at_(crash_before), crash_(std::move(crash)) {}

  uint64_t points() const { return n_; }
  bool fired() const { return fired_; }
  void fire() {
    if (fired_) return;
    fired_ = true;
    crash_(in_);
  }

  int open(const char* p, int f, mode_t m) override {
    if (f & (O_CREAT | O_TRUNC)) point();
    return in_.open(p, f, m);
  }
  int close(int fd) override { return in_.close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return in_.pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return point(), in_.pwrite(fd, b, n, o); }
  int fsync(int fd) override { return point(), in_.fsync(fd); }
  int fdatasync(int fd) override { return point(), in_.fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return point(), in_.ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return in_.fstat(fd, st); }
  int fchmod(int fd, mode_t m) override { return in_.fchmod(fd, m); }
  int flock(int fd, int op) override { return in_.flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return in_.stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return in_.lstat(p, st); }
  int rename(const char* a, const char* b) override { return point(), in_.rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return point(), in_.rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return point(), in_.link(a, b); }
  int unlink(const char* p) override { return point(), in_.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return point(), in_.mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* st) override { return in_.statvfs(p, st); }

 private:
  void point() {
    if (++n_ == at_) fire();
  }
  FaultFs& in_;
  uint64_t at_;
  Crash crash_;
  uint64_t n_ = 0;
  bool fired_ = false;
};

// How a power cut treats folder entries changed since their folder's last
// sync: all undone, all kept, or (any other value) each kept or undone at
// random from that seed.
inline constexpr uint64_t kUndoEntries = 0, kKeepEntries = 1;

// Runs `body` with the machine stopped before changing call `at` (0: never),
// on the kernel without syncs; returns the calls made. The fault layer is
// reset afterwards, so the files are as the cut left them.
template <class Body>
uint64_t with_power_cut(uint64_t at, uint64_t entries, Body body) {
  NoSyncFs base;
  FaultFs faults(base);
  PointFs points(faults, at, [entries](FaultFs& f) {
    if (entries == kUndoEntries) return f.crash_to_synced();
    if (entries == kKeepEntries) return f.crash_to_synced(FaultFs::Entries::Keep);
    std::mt19937_64 rng(entries);
    f.crash([](const std::string&, size_t) { return FaultFs::Cut{}; },
            [&rng](const FaultFs::EntryChange&) { return (rng() & 1) != 0; });
  });
  uint64_t calls = 0;
  {
    ScopedFs guard(points);
    body();
    calls = points.points();
  }
  faults.reset();
  return calls;
}

}  // namespace orvdb::platform
