// The attachment operations: records of a u-Bahn and the chunked transfer
// of their content into and out of the store's blob store.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/ops/ops_impl.h"
#include "core/attach/attach_ops.h"
#include "core/store/export_report.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

namespace attach = store::attach;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Factor from the megabyte setting to bytes; a setting of 10 gives 10,485,760.
constexpr uint64_t kMiB = 1'048'576;

}  // namespace

// Decides whether the caller may learn that the store holds content with this digest. Three
// grounds count, tried in turn: no realm restriction, an earlier proof noted under the user's
// name, or a readable realm that names the digest.
Result<bool> known_to(store::Store& s, const Ctx& ctx, std::string_view sha) {
  ORV_ASSIGN(std::optional<std::vector<uint64_t>> readable, readable_realms(s, ctx.user));
  // No list at all means unrestricted, which differs from an empty list: that one matches no realm
  // below.
  if (!readable) return true;
  if (attach::proved(s, ctx.user.name, sha)) return true;
  ORV_ASSIGN(std::vector<uint64_t> naming, attach::naming_realms(s, sha));
  // With naming realms 4 and 9 and readable realms 2 and 9, the shared 9 gives true. A digest no
  // realm names gives false.
  return std::any_of(naming.begin(), naming.end(), [&](uint64_t r) {
    return std::find(readable->begin(), readable->end(), r) != readable->end();
  });
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachList&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.realm));
  ORV_ASSIGN(std::vector<attach::Attachment> records, attach::attach_list(s, r.realm, r.u));
  List items;
  items.reserve(records.size());
  for (const attach::Attachment& a : records) items.push_back(a.to_val());
  return reply({{"items", Val(std::move(items))}}, false);
}

// The request names no realm, so a write right in any realm is asked for.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachStatus&& r, Hash&) {
  ORV_TRY(require_any_write(s, ctx.user));
  attach::Blobs blobs = attach::store_blobs(s);
  bool present = blobs.has(r.sha256);
  if (present) {
    // Overwrites the plain store answer: content the caller is not known to have is reported as
    // absent, just like content that isn't stored.
    ORV_ASSIGN(present, known_to(s, ctx, r.sha256));
  }
  return reply({{"present", Val(present)}, {"partial", Val(blobs.partial(r.sha256))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachUpload&& r, Hash&) {
  ORV_TRY(require_any_write(s, ctx.user));
  ORV_ASSIGN(store::Settings settings, s.settings());
  // Tests the declared total size, before any data is decoded; a size equal to the limit passes.
  if (r.size > settings.attach_max_mb * kMiB)
    return fail(error::Error::msg("INVALID.attachment_too_large", {{"max", std::to_string(settings.attach_max_mb)}}));
  ORV_ASSIGN(std::vector<uint8_t> chunk, export_::b64_decode(r.data));
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (chunk.size() > attach::kChunkMax) return fail(error::Error::msg("INVALID.chunk_too_large"));
  attach::Blobs blobs = attach::store_blobs(s);
  // Must be read before write_chunk, which may complete the blob. Read afterwards, a first upload
  // would look like an old blob and its proof would not be noted.
  const bool had = blobs.has(r.sha256);
  bool prove = false;
  if (had) {
    ORV_ASSIGN(bool known, known_to(s, ctx, r.sha256));
    // True only for a blob that is stored but not known to this caller.
    prove = !known;
  }
  ORV_ASSIGN(bool complete, blobs.write_chunk(r.sha256, r.size, r.offset, chunk, prove));
  // Completed through the digest check: the caller holds the content.
  if (complete && (prove || !had)) attach::note_proved(s, ctx.user.name, r.sha256);
  return reply({{"complete", Val(complete)}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachAdd&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  bool known = true;
  // For content not yet stored, known stays true and attach_add_checked decides on the missing
  // blob.
  if (attach::store_blobs(s).has(r.sha256)) {
    ORV_ASSIGN(known, known_to(s, ctx, r.sha256));
  }
  ORV_ASSIGN(attach::AddOutcome out,
             attach::attach_add_checked(s, r.realm, r.u, r.anchor, r.name, r.sha256, r.size, ctx.user.name, known));
  // An already existing record counts as no change, so the changed flag is the reverse of
  // existing.
  return reply({{"id", Val(out.id)},
                {"existing", Val(out.existing)},
                {"replaces_older", Val(out.replaces_older)},
                {"ts_ms", Val(out.ts_ms)}},
               !out.existing);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachDownload&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.realm));
  ORV_ASSIGN(attach::Attachment a, attach::attach_get(s, r.realm, r.u, r.id));
  // A length of 0 becomes 1, and one above kChunkMax is cut to it. The size in the reply is that
  // of the record, not of this chunk.
  const uint64_t len = std::clamp<uint64_t>(r.len, 1, attach::kChunkMax);
  ORV_ASSIGN(std::vector<uint8_t> bytes, attach::store_blobs(s).read_chunk(a.sha256, r.offset, len));
  return reply({{"data", Val(export_::b64_encode(bytes))}, {"size", Val(a.size)}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachDelete&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  ORV_ASSIGN(uint64_t seq, attach::attach_delete(s, r.realm, r.u, r.id, ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

}  // namespace orvalin::ops::impl
