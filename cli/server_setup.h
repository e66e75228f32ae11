// `server init|run|user-add|rename|fingerprint|remote-admin DIR …`: setting
// up and looking after a server directory on this machine. Every command but
// `run` and `fingerprint` works on a stopped server: a running one holds the
// store's writer lock.
#pragma once

#include "cli/args.h"
#include "core/store/error.h"

namespace orvalin::cli {

// Word 2 selects the subcommand; word 3 is the server directory.
Result<void> server_setup(const Args& args);

}  // namespace orvalin::cli
