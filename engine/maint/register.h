// The engine's hook registration: writes the entries of the index, MATH and
// maintenance layers into the process-wide hook table, once per process.
// Every program (and every test or fuzz target that opens databases through
// the layers above the schema) calls it before its first open.
#pragma once

namespace orvdb::db::maint {

void register_hooks();

}  // namespace orvdb::db::maint
