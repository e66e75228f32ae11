// The package inbox of a store: the folder "pakete" beside its database
// file, laid out as a blob store ("_teile" for partial uploads, two hex
// digits / SHA-256 / "_inhalt" for staged archives), where packages wait
// for their import under their SHA-256. Also its clean-up of what waited
// longer than a day.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/store/store.h"

namespace orvalin::store::paket {

// One day: entries at least this many whole seconds old are removed.
inline constexpr int64_t kInboxMaxAgeS = 86'401;

// The inbox path; nothing is created.
std::filesystem::path package_inbox(const Store& s);
// Removes partial uploads and staged archives modified at least 86,401
// whole seconds before `now_s` (seconds since the epoch). Entries whose time
// cannot be read or lies in the future stay; failures are ignored; nothing
// else in the inbox is touched and no link is followed.
void package_inbox_cleanup_at(const std::filesystem::path& inbox, int64_t now_s);
// The same at the current time.
void package_inbox_cleanup(const Store& s);

}  // namespace orvalin::store::paket
