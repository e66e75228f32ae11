/*
 * Writes an export plan as Markdown or index files, in two stages. Sink first writes each file
 * under a temporary ".part" name with buffering, and only when all of them are complete does
 * `write` rename them to their final names. write_files fills the sink: either one index row per
 * entry, or the cell texts with headings, split into further parts when a size limit is set. The
 * order matters: a sink must be opened before it is written to, and a file becomes pending only
 * when it is closed.
 */
#include "core/export/write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "core/export/images.h"
#include "core/store/store.h"
#include "engine/platform/durability.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/utf8.h"

namespace orvalin::export_ {

using error::Error;
using model::Lane;
using store::kAnchorStride;

namespace {

// This is both the fill limit of the buffer and the size from which a block goes straight to the
// file.
constexpr size_t kBuffer = 1048576;

Error io_at(int err, const std::string& path) {
  return Error(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(err), path));
}

// The text form of a path, invalid UTF-8 replaced.
std::string shown_path(const std::filesystem::path& p) { return orvdb::utf8::lossy(p.string()); }

}  // namespace

// An unknown number gives an empty string, which `heading` takes as the sign to show the bare
// number.
std::string Names::realm(uint64_t r) const {
  auto it = realms.find(r);
  return it == realms.end() ? "" : it->second;
}

std::string Names::ubahn(uint64_t r, uint64_t u) const {
  auto it = ubahns.find({r, u});
  return it == ubahns.end() ? "" : it->second;
}

// ---- Sink ----

Result<void> Sink::open(const std::string& name) {
  // The previous file is finished first, so callers can open one file after another and close only
  // the last.
  if (auto r = close(); !r) return r;
  Part p;
  p.final_path = (folder_ / name).string();
  p.temp_path = p.final_path + ".part";
  // A stale entry of that name (a crashed run's, or a link) is removed, never
  // opened: the new file is created exclusively.
  if (orvdb::platform::fs().unlink(p.temp_path.c_str()) != 0 && errno != ENOENT) return fail(io_at(errno, p.temp_path));
  int fd = orvdb::platform::fs().open(p.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_at(errno, p.temp_path));
  // The members change only after the open has succeeded. After a failure `cur_` is empty, and
  // neither close nor discard touches a descriptor.
  fd_ = fd;
  file_off_ = 0;
  buf_.clear();
  cur_ = std::move(p);
  return {};
}

// The offset moves and the buffer empties only after a successful write; they have to change
// together, because pwrite_all is given an explicit position.
Result<void> Sink::flush() {
  if (buf_.empty()) return {};
  if (auto r = orvdb::fileutil::pwrite_all(fd_, buf_.data(), buf_.size(), file_off_); !r) {
    return fail(Error(std::move(r.error()).at_path(cur_->temp_path)));
  }
  file_off_ += buf_.size();
  buf_.clear();
  return {};
}

// Needs an open file. A block of kBuffer bytes or more never overtakes buffered text: with
// anything in the buffer the sum exceeds the limit, so the buffer is flushed first.
Result<void> Sink::write(std::string_view block, uint64_t entries) {
  if (buf_.size() + block.size() > kBuffer) {
    if (auto r = flush(); !r) return r;
  }
  if (block.size() >= kBuffer) {
    if (auto r = orvdb::fileutil::pwrite_all(fd_, block.data(), block.size(), file_off_); !r) {
      return fail(Error(std::move(r.error()).at_path(cur_->temp_path)));
    }
    file_off_ += block.size();
  } else {
    buf_.append(block);
  }
  // Counted when accepted, buffered or not, so the count already includes text that hasn't reached
  // the file.
  cur_->bytes += block.size();
  cur_->entries += entries;
  return {};
}

// Without an open file this does nothing. The descriptor is closed even after a failed flush or
// fsync, and the first error is the one returned. Only a file that passed every step becomes
// pending; otherwise its ".part" file is removed.
Result<void> Sink::close() {
  if (!cur_) return {};
  Result<void> r = flush();
  if (r && durable_ && orvdb::platform::fs().fsync(fd_) != 0) r = fail(io_at(errno, cur_->temp_path));
  if (orvdb::platform::fs().close(fd_) != 0 && r) r = fail(io_at(errno, cur_->temp_path));
  fd_ = -1;
  if (r) {
    pending_.push_back(std::move(*cur_));
  } else {
    orvdb::platform::fs().unlink(cur_->temp_path.c_str());
  }
  cur_.reset();
  buf_.clear();
  return r;
}

// Buffered text is not written out first, since the file is deleted anyway. Files already closed
// but still pending lose their ".part" files too.
void Sink::discard() {
  if (cur_) {
    orvdb::platform::fs().close(fd_);
    fd_ = -1;
    orvdb::platform::fs().unlink(cur_->temp_path.c_str());
    cur_.reset();
  }
  for (const Part& p : pending_) orvdb::platform::fs().unlink(p.temp_path.c_str());
  pending_.clear();
}

// ---- Headings and rows ----

std::string heading(const Entry& entry, const Spec& spec, const Names& names, std::string_view title) {
  if (spec.headings == Headings::none) return "";
  const model::Addr& a = entry.addr;
  std::string out;
  std::string_view marker = "#";
  // Only full headings show realm and u-Bahn, and only where the entry marks a new one. The anchor
  // line then moves down to the third level.
  if (spec.headings == Headings::full) {
    if (entry.new_realm) {
      const std::string rn = names.realm(a.realm);
      out += "# ";
      out += rn.empty() ? "Realm " + std::to_string(a.realm) : rn + " (R" + std::to_string(a.realm) + ")";
      out += "\n\n";
    }
    if (entry.new_ubahn) {
      const std::string un = names.ubahn(a.realm, a.u);
      out += "## U" + std::to_string(a.u);
      if (!un.empty()) out += " \u2013 " + un;
      out += "\n\n";
    }
    marker = "###";
  }
  out += marker;
  // One number holds both anchor and version: with v = 4 * kAnchorStride + 2 the heading says
  // Anchor 4, Version V3.
  out += " Anchor " + std::to_string(a.v / kAnchorStride);
  if (spec.anchor_names && !title.empty()) {
    out += " \u2013 ";
    out += title;
  }
  out += ", Version: V" + std::to_string(a.v % kAnchorStride + 1);
  if (spec.lanes == Lanes::both) {
    out += " \u00b7 ";
    out += a.lane.name();
  }
  out += "\n\n";
  return out;
}

Result<index::Row> index_row(store::Store& s, const model::Addr& addr, const index::Columns& columns,
                             const Names& names) {
  std::optional<std::string> text;
  const bool nl = addr.lane == Lane::NL;
  // The text is fetched only for columns that need it. The title comes from the NL lane, so an
  // entry of another lane needs a second fetch for it.
  if (columns.chars || columns.hash || (columns.title && nl)) {
    auto t = s.get_text(addr);
    if (!t) return fail(t.error());
    text = std::move(*t);
  }
  std::optional<std::string> title_source;
  if (columns.title) {
    if (nl) {
      title_source = text;
    } else {
      auto t = s.get_text(model::Addr{addr.realm, addr.u, addr.v, Lane::NL});
      if (!t) return fail(t.error());
      title_source = std::move(*t);
    }
  }
  // The views point into the two local strings, which have to stay alive until Row::build has
  // returned. An absent text is passed on as an empty optional and isn't an error here.
  std::optional<std::string_view> tv, sv;
  if (text) tv = *text;
  if (title_source) sv = *title_source;
  return index::Row::build(addr, names.realm(addr.realm), names.ubahn(addr.realm, addr.u), columns, tv, sv);
}

// ---- Run and write ----

Result<Report> run(store::Store& s, const Spec& spec, const std::optional<std::vector<uint64_t>>& allowed,
                   const std::filesystem::path& folder) {
  auto p = plan(s, spec, allowed, Stamp::now());
  if (!p) return fail(p.error());
  return write(s, spec, *p, folder, true);
}

namespace {

// Everything of `write` after the preparation; on failure the caller's sink
// removes the ".part" files.
Result<void> write_files(store::Store& s, const Spec& spec, const Plan& plan, const Names& names, Sink& sink,
                         Report& report) {
  // Every name a file or part is opened under, ignoring case: a part name
  // that meets another file's name would reuse its ".part" file.
  std::set<std::string> planned;
  for (const auto& f : plan.files) planned.insert(name_key(f.name));
  std::set<std::string> opened;
  auto open = [&](const std::string& name, bool is_part) -> Result<void> {
    const std::string key = name_key(name);
    // If "a.md" is split while the plan also holds "a_teil2.md", the second part meets that name
    // and the export stops. The second test catches a name opened twice.
    if ((is_part && planned.count(key)) || !opened.insert(key).second) {
      return fail(Error::msg("INVALID.export_name_twice", {{"name", name}}));
    }
    return sink.open(name);
  };

  if (spec.content == Content::index) {
    const index::Columns cols{spec.index_title, spec.index_chars, spec.index_hash};
    for (const auto& f : plan.files) {
      if (auto r = open(f.name, false); !r) return r;
      if (auto r = sink.write(index::header(spec.index_format, cols), 0); !r) return r;
      bool first = true;
      for (const auto& e : f.entries) {
        auto row = index_row(s, e.addr, cols, names);
        if (!row) return fail(row.error());
        auto line = index::line(spec.index_format, cols, *row, first);
        if (!line) return fail(line.error());
        if (auto r = sink.write(*line, 1); !r) return r;
        first = false;
      }
      if (spec.index_format == index::Format::json) {
        // After a row the closing bracket needs a line break in front; without any entries it
        // follows the header directly.
        if (auto r = sink.write(first ? "]\n" : "\n]\n", 0); !r) return r;
      }
    }
    // The last file becomes pending only through this close, and its errors surface here.
    return sink.close();
  }

  const bool teil = canonical_pattern(spec.pattern).find("{teil}") != std::string::npos;
  std::set<std::tuple<uint64_t, uint64_t, std::string>> seen_images;
  for (const auto& f : plan.files) {
    uint64_t part = 1;
    bool first = true;
    if (auto r = open(f.name, false); !r) return r;
    for (const auto& e : f.entries) {
      auto text = s.get_text(e.addr);
      if (!text) return fail(text.error());
      // A planned entry without a text ends the whole export, unlike in index_row; an empty string
      // is still a text.
      if (!*text) return fail(Error::msg("NOT_FOUND.export_cell_empty", {{"addr", e.addr.to_string()}}));
      std::string title;
      if (spec.headings != Headings::none && spec.anchor_names) {
        if (e.addr.lane == Lane::NL) {
          title = anchor_title(**text);
        } else {
          auto nl = s.get_text(model::Addr{e.addr.realm, e.addr.u, e.addr.v, Lane::NL});
          if (!nl) return fail(nl.error());
          if (*nl) title = anchor_title(**nl);
        }
      }
      // The first block of a part gets realm and u-Bahn headings whatever the entry says, so that
      // each part can be read alone. Later blocks start with an empty line instead, unless
      // headings are off.
      auto block_for = [&](bool first_of_part) {
        std::string b;
        if (spec.headings != Headings::none) {
          Entry forced = e;
          if (first_of_part) {
            forced.new_realm = forced.new_ubahn = true;
          } else {
            b = "\n";
          }
          b += heading(forced, spec, names, title);
        }
        b += **text;
        if (!(**text).ends_with("\n")) b += "\n";
        return b;
      };
      std::string block = block_for(first);
      for (auto& ref : image_refs(**text)) {
        // An image used several times within one u-Bahn is reported once. The set keeps its own
        // copy of `ref`, so the string can be moved afterwards.
        if (seen_images.emplace(e.addr.realm, e.addr.u, ref).second) {
          report.images.emplace_back(orvdb::nat::Nat(e.addr.realm), orvdb::nat::Nat(e.addr.u), std::move(ref));
        }
      }
      // A limit of 0 means no splitting. With a limit of 100, 70 bytes written and a block of 40,
      // a new part begins. The first block of a file is written whole even if it exceeds the
      // limit, as a cell is never cut.
      if (spec.max_bytes > 0 && !first && sink.bytes() + block.size() > spec.max_bytes) {
        ++part;
        std::string stem = f.name;
        std::string pname;
        if (teil) {
          // "notes.md" gives "notes-2.md" when the pattern contains {teil}. Without it, both
          // "notes.md" and "notes_teil1.md" lead to "notes_teil2.md".
          if (stem.ends_with(".md")) stem.resize(stem.size() - 3);
          pname = stem + "-" + std::to_string(part) + ".md";
        } else {
          if (stem.ends_with("_teil1.md")) {
            stem.resize(stem.size() - 9);
          } else if (stem.ends_with(".md")) {
            stem.resize(stem.size() - 3);
          }
          pname = stem + "_teil" + std::to_string(part) + ".md";
        }
        if (auto r = open(pname, true); !r) return r;
        // Built again because the block now opens a part: it gains the forced headings and loses
        // the empty line in front.
        block = block_for(true);
      }
      if (auto r = sink.write(block, 1); !r) return r;
      first = false;
    }
  }
  return sink.close();
}

}  // namespace

Result<Report> write(store::Store& s, const Spec& spec, const Plan& plan, const std::filesystem::path& folder,
                     bool durable) {
  const auto start = std::chrono::steady_clock::now();
  if (auto r = orvdb::fileutil::create_dirs(folder.string(), 0777); !r) return fail(r.error());

  Names names;
  auto realms = s.realms();
  if (!realms) return fail(realms.error());
  for (auto& [n, name] : *realms) names.realms.emplace(n, std::move(name));
  for (const auto& f : plan.files) {
    for (const auto& e : f.entries) {
      const auto key = std::make_pair(e.addr.realm, e.addr.u);
      // Each u-Bahn is looked up once; a missing head is kept as an empty name, so it isn't asked
      // for again.
      if (names.ubahns.count(key)) continue;
      auto head = s.u_head(e.addr.realm, e.addr.u);
      if (!head) return fail(head.error());
      names.ubahns.emplace(key, *head ? (*head)->short_ : std::string());
    }
  }

  Report report;
  Sink sink(folder, durable);
  if (auto r = write_files(s, spec, plan, names, sink, report); !r) return fail(r.error());

  // Checked after all ".part" files are written but before the first rename, so a conflict leaves
  // the existing files as they are.
  if (!spec.overwrite) {
    std::vector<std::string> existing;
    uint64_t count = 0;
    for (const auto& p : sink.pending()) {
      struct stat st {};
      // lstat looks at the entry itself, so a link whose target is gone also counts as existing.
      if (orvdb::platform::fs().lstat(p.final_path.c_str(), &st) != 0) continue;
      // All conflicts are counted but at most ten are named: twelve give the count 12 and a list
      // of ten.
      if (++count <= 10) existing.push_back(shown_path(std::filesystem::path(p.final_path).filename()));
    }
    if (count > 0) {
      std::string list;
      for (const auto& n : existing) list += (list.empty() ? "" : ", ") + n;
      return fail(Error::msg("CONFLICT.export_files_exist", {{"count", std::to_string(count)}, {"list", list}}));
    }
  }

  // Publishing: the renames replace the entries themselves (a link at a
  // final name is replaced, not followed).
  std::vector<Sink::Part> parts = sink.pending();
  // The loop below works on the copy taken before this call.
  sink.published();
  for (const auto& p : parts) {
    if (orvdb::platform::fs().rename(p.temp_path.c_str(), p.final_path.c_str()) != 0) return fail(io_at(errno, p.final_path));
    report.files.push_back(Written{shown_path(p.final_path), p.bytes, p.entries});
    report.bytes += p.bytes;
  }
  // The contents were synced when each file was closed; syncing the folder makes the new names
  // durable too.
  if (durable && !parts.empty()) {
    if (auto r = orvdb::fileutil::sync_dir(folder.string(), orvdb::platform::Durability::Fsync); !r) {
      return fail(Error(std::move(r.error()).at_path(folder.string())));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.ms = std::chrono::duration<double, std::milli>(elapsed).count();
  report.entries = plan.entries;
  report.journal_head = plan.journal_head;
  return report;
}

}  // namespace orvalin::export_
