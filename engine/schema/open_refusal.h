// Telling the open's refusals apart where a caller has a way around one.
#pragma once

#include "engine/value/error.h"

namespace orvdb::db {

// Whether an open was refused because the superblocks disagree and the
// usable one may not be the last commit (a torn superblock write): a
// read-only open still reads the usable state, and maint::repair_file
// makes the file writable again.
bool is_ambiguous_boundary(const error::Error& e);

// Whether an open was refused because neither superblock can be used: no
// commit of the file can be read, and no repair keeps one.
bool is_no_usable_superblock(const error::Error& e);

}  // namespace orvdb::db
