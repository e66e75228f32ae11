/*
 * Moves attachment bytes between the local blobs and a session chunk by chunk, and keeps a queue
 * of attachments still to be sent as a JSON list in a file. Both directions ask how much has
 * already arrived and go on from there. The queue's methods read the file anew on each call, and
 * changes write the whole list back through `save`. `flush` uploads the bytes first, then adds the
 * attachment, and takes an entry off the queue only after both went through.
 */
#include "core/serve/attach_transfer.h"

#include <algorithm>
#include <cstdio>

#include "core/protocol/request.h"
#include "core/store/export_report.h"
#include "engine/platform/fileutil.h"

namespace orvalin::store::attach {

namespace req = protocol::req;
using orvdb::val::Val;

namespace {

// A JSON list of a few hundred bytes per waiting upload.
constexpr uint64_t kMaxPendingFileBytes = 16777216;

// These keys are the ones `list` looks up, so a renamed key must change in both places or entries
// lose that field on the next read.
Val entry_val(const PendingAttach& e) {
  Val v = Val::dict();
  v.set("anchor", e.anchor ? Val(*e.anchor) : Val());
  v.set("name", Val(e.name));
  v.set("realm", Val(e.realm));
  v.set("sha256", Val(e.sha256));
  v.set("size", Val(e.size));
  v.set("ts_ms", Val(e.ts_ms));
  v.set("u", Val(e.u));
  return v;
}

}  // namespace

Result<void> upload(docs::Front& session, const Blobs& blobs, std::string_view sha256, uint64_t size) {
  ORV_ASSIGN(Val status, session.execute(req::AttachStatus{std::string(sha256)}));
  if (const Val* present = status.get("present"); present && present->if_bool() && *present->if_bool()) return {};
  uint64_t offset = u64_field(status.get("partial")).value_or(0);
  // The loop below never runs for size 0, so an empty attachment needs this one upload without
  // data.
  if (size == 0) {
    ORV_TRY(session.execute(req::AttachUpload{std::string(sha256), 0, 0, std::string()}));
    return {};
  }
  while (offset < size) {
    ORV_ASSIGN(std::vector<uint8_t> chunk, blobs.read_chunk(sha256, offset, kChunkMax));
    // The local bytes ended before `size`. Going on would ask for the same offset forever.
    if (chunk.empty()) return fail(error::Error::msg("INVALID.local_attachment_short"));
    ORV_TRY(session.execute(req::AttachUpload{std::string(sha256), size, offset, export_::b64_encode(chunk)}));
    offset += chunk.size();
  }
  return {};
}

Result<void> download(docs::Front& session, Blobs& blobs, uint64_t realm, uint64_t u, const Attachment& record) {
  if (blobs.has(record.sha256)) return {};
  uint64_t offset = blobs.partial(record.sha256);
  for (;;) {
    ORV_ASSIGN(Val reply, session.execute(req::AttachDownload{realm, u, record.id, offset, kChunkMax}));
    const Val* data = reply.get("data");
    const std::string text = data && data->if_str() ? *data->if_str() : std::string();
    ORV_ASSIGN(std::vector<uint8_t> bytes, export_::b64_decode(text));
    // Written before the test for emptiness, so that an empty chunk can still complete an
    // attachment, as one of size 0 would need. Only an empty chunk that completes nothing is an
    // error, since the offset would stand still.
    ORV_ASSIGN(bool complete, blobs.write_chunk(record.sha256, record.size, offset, bytes));
    if (complete) return {};
    if (bytes.empty()) return fail(error::Error::msg("BAD_REQUEST.no_more_chunks"));
    offset += bytes.size();
  }
}

// Size and time are left out, so queuing the same attachment again later still counts as a repeat.
bool PendingAttach::same_as(uint64_t r, uint64_t uu, std::optional<uint64_t> a, std::string_view n,
                            std::string_view sha) const {
  return realm == r && u == uu && sha256 == sha && anchor_or_none(anchor) == anchor_or_none(a) && same_name(name, n);
}

// A file that cannot be read or parsed counts as an empty queue. An entry without realm or u is
// skipped; other fields fall back to defaults, and an anchor of 0 reads as none.
std::vector<PendingAttach> Pending::list() const {
  std::vector<PendingAttach> out;
  auto text = orvdb::fileutil::read_file(file_.string(), kMaxPendingFileBytes);
  if (!text) return out;
  auto v = Val::from_json(*text);
  if (!v || !v->is_list()) return out;
  for (const Val& item : *v->if_list()) {
    if (!item.is_dict()) continue;
    const std::optional<uint64_t> realm = u64_field(item.get("realm"));
    const std::optional<uint64_t> u = u64_field(item.get("u"));
    if (!realm || !u) continue;
    PendingAttach e;
    e.realm = *realm;
    e.u = *u;
    if (std::optional<uint64_t> a = u64_field(item.get("anchor")); a && *a > 0) e.anchor = a;
    if (const Val* n = item.get("name"); n && n->if_str()) e.name = *n->if_str();
    if (const Val* s = item.get("sha256"); s && s->if_str()) e.sha256 = *s->if_str();
    e.size = u64_field(item.get("size")).value_or(0);
    e.ts_ms = u64_field(item.get("ts_ms")).value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

// Gives back the matching entry already queued, or nothing when the new one was added.
Result<std::optional<PendingAttach>> Pending::push(const PendingAttach& entry) {
  std::vector<PendingAttach> all = list();
  for (const PendingAttach& q : all)
    if (q.same_as(entry.realm, entry.u, entry.anchor, entry.name, entry.sha256)) return std::optional<PendingAttach>(q);
  all.push_back(entry);
  ORV_TRY(save(all));
  return std::optional<PendingAttach>();
}

Result<void> Pending::remove(const PendingAttach& entry) {
  std::vector<PendingAttach> all = list();
  // Compares whole entries, unlike `push`, so an entry that differs only in its time stays.
  // Finding none is a success and writes nothing.
  auto it = std::find(all.begin(), all.end(), entry);
  if (it == all.end()) return {};
  all.erase(it);
  return save(all);
}

Result<void> Pending::save(const std::vector<PendingAttach>& entries) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::string dir = file_.parent_path().empty() ? "." : file_.parent_path().string();
  ORV_TRY(orvdb::fileutil::create_dirs(dir));
  Val l = Val::list();
  for (const PendingAttach& e : entries) l.push(entry_val(e));
  ORV_ASSIGN(std::string text, l.to_json());
  // The new list goes to a sibling file, as "queue.json" would give "queue.part", and is renamed
  // into place once complete, so a failed write leaves the old queue as it was.
  std::filesystem::path part = file_;
  part.replace_extension("part");
  // The queue's own part name is fixed: a leftover of a crash is replaced.
  std::remove(part.c_str());
  {
    ORV_ASSIGN(orvdb::fileutil::Fd fd, orvdb::fileutil::create_exclusive(part.string(), 0600));
    ORV_TRY(orvdb::fileutil::write_all(fd.get(), text, part.string()));
    ORV_TRY(fd.close(part.string()));
  }
  if (std::rename(part.c_str(), file_.c_str()) != 0) {
    // Saved first, because the removal may overwrite errno.
    const int err = errno;
    std::remove(part.c_str());
    return fail(error::Error::io_errno(err));
  }
  return {};
}

Flushed Pending::flush(docs::Front& session, const Blobs& blobs) {
  Flushed out;
  // The loop walks a copy read once, so rewriting the file on removal does not disturb it.
  for (const PendingAttach& e : list()) {
    // The lambda confines the early returns of the macros to one entry; a failure is noted, the
    // entry stays queued and the next one gets its turn.
    auto sent = [&]() -> Result<Val> {
      ORV_TRY(upload(session, blobs, e.sha256, e.size));
      return session.execute(req::AttachAdd{e.realm, e.u, e.anchor, e.name, e.sha256, e.size});
    }();
    if (!sent) {
      out.errors.push_back(UploadError{e.name, e.realm, e.u, error::ErrorInfo::from(sent.error())});
      continue;
    }
    (void)remove(e);
    const Val* existing = sent->get("existing");
    if (existing && existing->if_bool() && *existing->if_bool()) out.existing.push_back(e);
    else ++out.sent;
  }
  return out;
}

}  // namespace orvalin::store::attach
