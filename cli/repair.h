// `local repair DIR`: the way out when a power cut tore a commit's
// superblock write and the store's database refuses to open for writing.
// The repair keeps the last commit whose superblock survived (the state the
// read-only fallback of the reading commands shows) and makes the store
// writable again (engine/maint/repair.h). Also the texts that name it.
#pragma once

#include <string>

#include "core/store/error.h"

namespace orvalin::cli {

// Repairs the store in DIR; prints what it kept and discarded, or that
// nothing needed repair. INVALID.not_orvalin_db without a database file.
Result<void> local_repair(const std::string& dir);

}  // namespace orvalin::cli
