// Staging a package file in the package inbox of a session's store, and the
// client side of importing it.
//
// A local store takes the file directly; a hosted one too, the server lock
// held only while the inbox path is read; a remote server receives it in
// chunks of at most 4 MiB, resuming at the length of a partial upload the
// server already holds, and nothing at all when it holds the whole package.
//
// Errors: NOT_FOUND.package_file (`path`) for a path that is not a regular
// file, CONFLICT.package_source_changed when the file ran short or the
// server did not take it as complete, the blob store's and the session's
// errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/backup/package_manifest.h"
#include "core/serve/session.h"

namespace orvalin::paket {

// Largest piece of the file one upload request carries.
inline constexpr uint64_t kStageChunk = 4'194'304;

// The package's SHA-256 as 64 lower-case hex digits.
Result<std::string> stage(session::Session& session, const std::filesystem::path& path);
// Runs package_import; the plan the store returned.
Result<Plan> import(session::Session& session, std::string_view sha256, const Target& target, bool dry_run);

}  // namespace orvalin::paket
