// The attachment records of a store: listing, lookup, the duplicate test,
// adding and deleting records with their journal rows; the store's blob
// store; and which digests a caller may know.
//
// A digest counts as known to a caller only when an attachment record in a
// realm the caller may read names it, or the caller proved possession by an
// upload whose digest was checked in this process. The realms naming each
// blob are kept in a derived list beside the blob store ("_realms/<sha>"),
// rebuilt from the records when it is missing or damaged. Additions are
// written after the record's commit and removals before it, so a list left
// stale by a crash only ever names too few realms: it never makes a digest
// known.
//
// The store operations run under the caller's hold of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/attach.h"
#include "core/store/store.h"

namespace orvalin::store::attach {

// The store's blob store: "anhaenge" in the folder of the database file.
Blobs store_blobs(Store& s);

// Records of the u-Bahn in ascending id (lane NL, v 1,000,000..90,999,999).
Result<std::vector<Attachment>> attach_list(Store& s, uint64_t realm, uint64_t u);
// "NOT_FOUND.attachment" (id, realm, u).
Result<Attachment> attach_get(Store& s, uint64_t realm, uint64_t u, uint64_t id);
// The newest record of that name (trimmed, lower-cased), or none.
Result<std::optional<Attachment>> attach_by_name(Store& s, uint64_t realm, uint64_t u, std::string_view name);

enum class Kind : uint8_t { Identical, NameTaken, New };
struct Classified {
  Kind kind = Kind::New;
  Attachment record;  // the matching record for Identical
};
Classified classify(std::span<const Attachment> records, std::string_view name, std::string_view sha256,
                    std::optional<uint64_t> anchor);

struct AddOutcome {
  uint64_t id = 0;
  uint64_t ts_ms = 0;
  bool existing = false;
  bool replaces_older = false;
};

// Adds a record for content in the store's blob store. `known` says whether
// the caller may name that content without uploading it (a caller on the
// store's own computer: always). Refusals in order: READ_ONLY.archive,
// READ_ONLY.mirror, the realm's, INVALID.sha256, INVALID.file_name,
// NOT_FOUND.ubahn_r, then (unless an identical record exists)
// INVALID.attachment_too_large (max), NOT_FOUND.attachment_upload_first,
// INVALID.too_many_attachments.
Result<AddOutcome> attach_add_checked(Store& s, uint64_t realm, uint64_t u, std::optional<uint64_t> anchor,
                                      std::string_view name, std::string_view sha256, uint64_t size,
                                      std::string_view user, bool known = true);
// Deletes the record (the blob stays); the new journal head.
Result<uint64_t> attach_delete(Store& s, uint64_t realm, uint64_t u, uint64_t id, std::string_view user);

// The realms whose records name the blob, from the derived list (rebuilt
// when missing or damaged).
Result<std::vector<uint64_t>> naming_realms(Store& s, std::string_view sha256);

// Adds the realm to the blob's derived list once a committed record of the
// realm names it.
void note_named(Store& s, uint64_t realm, std::string_view sha256);

// Possession proved by a checked upload of `user` in this process.
void note_proved(const Store& s, std::string_view user, std::string_view sha256);
bool proved(const Store& s, std::string_view user, std::string_view sha256);

}  // namespace orvalin::store::attach
