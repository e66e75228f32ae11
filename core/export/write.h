// Writing an export: `run` plans (plan.h) and hands the plan to `write`,
// which writes every planned file as Markdown (the cells' texts under
// generated headings, split into parts above a size limit) or as an index
// listing, refuses to replace existing files unless allowed, and publishes
// all files together by renaming them from their ".part" names at the end.
//
// Promise after a failure: any failure before the renames (a read error, a
// cell that became empty, a write or sync error, existing files, a name
// taken twice) removes every ".part" file of the run, so the output folder
// holds what it held before, apart from folders the run created. A failed
// rename leaves the files renamed before it in place.
//
// ".part" files are the final name plus ".part", created exclusively and
// never through a link (a stale entry of that name is removed first). The
// store is only read; the caller holds it for the whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/export/plan.h"
#include "core/export/spec.h"
#include "core/store/error.h"
#include "core/store/export_report.h"
#include "core/store/index.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::export_ {

// The names headings and index rows show.
struct Names {
  std::map<uint64_t, std::string> realms;
  std::map<std::pair<uint64_t, uint64_t>, std::string> ubahns;  // short name, "" without a head

  std::string realm(uint64_t r) const;
  std::string ubahn(uint64_t r, uint64_t u) const;
};

// The writer of one run: one part at a time through a 1 MiB buffer; closed
// parts wait under their ".part" name in `pending`.
class Sink {
 public:
  struct Part {
    std::string final_path;
    std::string temp_path;
    uint64_t bytes = 0;
    uint64_t entries = 0;
  };

  Sink(std::filesystem::path folder, bool durable) : folder_(std::move(folder)), durable_(durable) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Removes every ".part" file not yet published.
  ~Sink() { discard(); }

  // Closes the current part, then starts `name`.
  Result<void> open(const std::string& name);
  // Flushes, syncs when durable, closes and moves the part to `pending`. A
  // part that fails here is removed.
  Result<void> close();
  // Adds a block (and `entries` entries) to the current part.
  Result<void> write(std::string_view block, uint64_t entries);
  uint64_t bytes() const noexcept { return cur_ ? cur_->bytes : 0; }

  const std::vector<Part>& pending() const noexcept { return pending_; }
  // After the renames: nothing is left to remove.
  void published() { pending_.clear(); }
  void discard();

 private:
  Result<void> flush();

  std::filesystem::path folder_;
  bool durable_;
  std::optional<Part> cur_;
  int fd_ = -1;
  std::string buf_;
  uint64_t file_off_ = 0;
  std::vector<Part> pending_;
};

// Plans with a stamp of now and writes durably.
Result<Report> run(store::Store& s, const Spec& spec, const std::optional<std::vector<uint64_t>>& allowed,
                   const std::filesystem::path& folder);
// Errors, besides the store's and the file system's: NOT_FOUND.export_cell_empty
// (`addr`), INVALID.export_name_twice (`name`) when a part name meets
// another file's name, CONFLICT.export_files_exist (`count`, `list`).
Result<Report> write(store::Store& s, const Spec& spec, const Plan& plan, const std::filesystem::path& folder,
                     bool durable);
// The heading block of one entry ("" with headings none).
std::string heading(const Entry& entry, const Spec& spec, const Names& names, std::string_view title);
// The listing row of one cell.
Result<index::Row> index_row(store::Store& s, const model::Addr& addr, const index::Columns& columns,
                             const Names& names);

}  // namespace orvalin::export_
