// `local repair DIR`: the way out when a power cut tore a commit's
// superblock write and the store's database refuses to open for writing.
// The repair keeps the last commit whose superblock survived (the state the
// read-only fallback of the reading commands shows) and makes the store
// writable again (engine/maint/repair.h). Damage that is more than a torn
// last commit it reports and leaves alone, naming the way back from the
// backups: `local restore DIR --from BACKUPDIR [--item FOLDER]`, which
// puts the chain of backups up to an item in place of the store's database
// files, also when the store no longer opens (core/backup/restore.h). Also
// the texts that name the two commands.
#pragma once

#include <string>

#include "core/store/error.h"

namespace orvalin::cli {

// Repairs the store in DIR; prints what it kept and discarded, or that
// nothing needed repair. INVALID.not_orvalin_db without a database file.
// Damage beyond a torn last commit (no usable superblock, a kept commit or
// clean superblocks whose blocks do not verify) fails with the engine's
// error and sets the hint that names the restore; nothing is changed.
Result<void> local_repair(const std::string& dir);

// Restores the store in DIR from the backups in BACKUPDIR (the backup
// target or its "Orvalin-Sicherung" folder) up to `item` (empty: the last
// item of the newest chain); prints the item and where the former database
// files were kept.
Result<void> local_restore(const std::string& dir, const std::string& from, const std::string& item);

}  // namespace orvalin::cli
