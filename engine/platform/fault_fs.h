// A fault-injecting Fs for tests: passes every call to a base Fs (the kernel
// by default), records writes, syncs, truncations and renames, fails chosen
// calls, and simulates a power loss. Reads and writes at the file position
// arrive here as preads and pwrites (the defaults of Fs::read and Fs::write).
//
// Failures: fail_nth(op, n) makes the n-th call of that kind from now on
// fail with an errno and without effect (sticky: that call and all later
// ones). Read covers pread (and so the streamed reads); Stat covers stat,
// lstat and fstat; Chmod is fchmod; Close is close, which frees the
// descriptor even when it fails, as the kernel does. Reads, stats, closes,
// mode changes and folder creations are counted but not recorded as events;
// bytes_read() sums what the preads asked for.
//
// Crashes, file contents: every pwrite and ftruncate since a file's last
// successful fsync or fdatasync is kept in an undo log (old bytes, old
// length). A crash rolls each file back to its synced state plus a chosen
// prefix of its unsynced operations, the next write torn after a chosen
// number of bytes.
//
// Crashes, folder entries: a name made (open with O_CREAT of a new file,
// mkdir, link, the new name of a rename) or taken away (unlink, the old name
// of a rename, a name a rename replaced) is durable only once its folder is
// fsynced. Per folder the layer keeps the durable entry (name -> inode) of
// every name changed since that folder's last sync; names untouched since the
// layer was installed count as durable. A crash keeps or undoes each unsynced
// change on its own (a rename is one change: undone, the file is back at its
// old name and a replaced file at the new one); a name ends with the inode of
// the last kept change that touched it, else its durable one. An undone
// creation drops the name (the inode's bytes go with it unless another name
// holds it); an undone removal brings the name back with the file's durable
// contents (a copy when no name of the inode is left). Inodes the undo may
// need are held open until their folders are synced.
//
// After a crash every changing call fails with EIO until reset(), as the dead
// process would write nothing more; reads and closes still work.
// Not modelled: loss of dirty pages after a failed fsync; the contents lost
// by an O_TRUNC open.
#pragma once

#include <initializer_list>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/fs.h"

namespace orvdb::platform {

class FaultFs final : public Fs {
 public:
  enum class Op : uint8_t { Open, Write, Sync, Truncate, Rename, Link, Unlink, Lock, Read, Stat, Chmod, Mkdir, Close };

  struct Event {
    Op op;
    std::string path;     // open, rename (source), link, unlink; the file's first path for writes
    uint64_t offset = 0;  // write offset, truncate length
    uint64_t length = 0;  // bytes written
    int err = 0;          // errno of a failed call, 0 on success
  };

  // Keep the first `keep` unsynced operations of a file whole; when the next
  // one is a write, also its first `torn` bytes.
  struct Cut {
    size_t keep = 0;
    uint64_t torn = 0;
  };

  explicit FaultFs(Fs& base = real_fs());
  ~FaultFs() override;

  void fail_nth(Op op, uint64_t nth, int err = 5 /* EIO */, bool sticky = false);
  void clear_faults();
  // Calls of a kind seen since construction or reset(), failed ones included.
  uint64_t count(Op op) const;
  std::vector<Event> events() const;
  // Bytes requested by preads since construction or reset(), failed ones included.
  uint64_t bytes_read() const;

  // One unsynced folder-entry change, as a crash sees it.
  struct EntryChange {
    Op op;             // Open (a creation), Mkdir, Link, Rename or Unlink
    std::string path;  // the name made or removed; the source of a link or rename
    std::string to;    // the new name of a link or rename
  };
  // What a crash does with every unsynced folder-entry change.
  enum class Entries : uint8_t { Undo, Keep };
  using CutChooser = std::function<Cut(const std::string& path, size_t ops)>;
  using EntryChooser = std::function<bool(const EntryChange&)>;  // true: kept

  // Unsynced operations over all files.
  size_t unsynced_ops() const;
  // Folder-entry changes whose folder has not been synced since.
  size_t unsynced_entries() const;
  // chooser(path, number of unsynced operations of that file) -> Cut; each
  // entry change in call order -> kept or undone.
  void crash(const CutChooser& chooser, const EntryChooser& keep_entry);
  void crash(const CutChooser& chooser, Entries entries = Entries::Undo);
  // Only synced bytes survive; the entries as asked (by default only synced
  // ones too).
  void crash_to_synced(Entries entries = Entries::Undo);
  // Random prefix and tear per file, each entry change kept or undone at
  // random.
  void crash_random(uint64_t seed);
  bool crashed() const;
  // Leaves the crashed state and forgets faults, counts, events and logs.
  void reset();

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override;
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t len) override;
  int fstat(int fd, struct stat* st) override;
  int fchmod(int fd, mode_t mode) override;
  int flock(int fd, int op) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;
  int rename(const char* from, const char* to) override;
  int rename_noreplace(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int statvfs(const char* path, struct statvfs* st) override;
  // The folder-descriptor calls count, fail and record as their path forms
  // (an openat as Open, an fstatat as Stat, ...); events name the folder's
  // current path joined with the name.
  int openat(int dirfd, const char* name, int flags, mode_t mode) override;
  int fstatat(int dirfd, const char* name, struct stat* st, int flags) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int unlinkat(int dirfd, const char* name, int flags) override;
  int mkdirat(int dirfd, const char* name, mode_t mode) override;

 private:
  int sync_op(int fd, bool data_only);
  struct Undo {
    bool is_write = true;
    uint64_t offset = 0;          // write offset or truncate length
    std::vector<uint8_t> data;    // bytes written
    std::vector<uint8_t> old;     // bytes overwritten / cut off
    uint64_t old_size = 0;        // file length before
  };
  struct FileLog {
    int fd = -1;  // own descriptor for the rollback
    std::string path;
    std::vector<Undo> ops;
  };
  struct Fault {
    uint64_t at = 0;  // call number that fails
    int err = 0;
    bool sticky = false;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // device, inode

  // Counts the call; returns the errno to fail it with, or 0. Lock held.
  int tick(Op op);
  // tick() for the calls that are counted but not recorded; takes the lock.
  int quiet_tick(Op op);
  FileLog* log_for(int fd, Key* key);  // lock held
  void drop_log(int fd);               // lock held
  // Lock held. With rng, the torn length of each file is drawn from it.
  void apply_crash(const CutChooser& chooser, const EntryChooser& keep_entry, std::mt19937_64* rng);
  void record(Op op, std::string path, uint64_t offset, uint64_t length, int err);  // lock held

  // ---- folder entries (lock held) ----
  struct Ident {  // what a name refers to
    bool present = false;
    Key key{};
    uint32_t type = 0;  // S_IFMT bits
  };
  struct Folder {
    int fd = -1;  // O_PATH descriptor, for the *at calls of the crash
    std::map<std::string, Ident> durable;  // names changed since the last sync
  };
  struct EntryStep {  // one name changed by a call
    uint64_t change = 0;
    Key folder{};
    std::string name;
    Ident after;
  };
  struct Touch {
    Key folder{};
    std::string name;
    bool fresh = false;  // its durable entry was taken by this call
  };
  // Notes the durable entry of the path's name before a call may change it.
  bool touch(const char* path, std::vector<Touch>* touched);
  // The call changed the names: one change.
  void changed(Op op, const char* path, const char* to, const std::vector<Touch>& touched);
  // The call changed nothing: forget what touch() took.
  void untouch(const std::vector<Touch>& touched);
  // One folder-entry change (rename, link, unlink, mkdir) with mu_ held:
  // counts the call, runs it unless it is to fail, and files the change of
  // `names` or withdraws it. Leaves errno set and returns the call's result.
  template <class F>
  int entry_change(Op op, const char* path, const char* to, std::initializer_list<const char*> names, F&& call);
  Ident ident_at(int dirfd, const std::string& name);
  void hold(const Ident& id, int dirfd, const std::string& name);
  void release_unneeded();
  void folder_synced(int fd);
  void reconcile_entries(const EntryChooser& keep_entry);
  void forget_entries();

  Fs& base_;
  mutable std::mutex mu_;
  std::map<Op, uint64_t> counts_;
  uint64_t bytes_read_ = 0;
  std::map<Op, Fault> faults_;
  std::vector<Event> events_;
  std::map<int, std::string> open_paths_;  // descriptor -> path it was opened with
  std::map<Key, FileLog> logs_;
  std::map<Key, Folder> folders_;
  std::vector<EntryStep> steps_;            // in call order
  std::map<uint64_t, EntryChange> changes_;  // unsynced, by number
  uint64_t next_change_ = 0;
  std::map<Key, int> held_;  // inode -> a descriptor that keeps it for an undo
  bool crashed_ = false;
};

}  // namespace orvdb::platform
