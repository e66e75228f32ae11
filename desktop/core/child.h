// Starting another program the way the desktop commands do: an argument
// vector (never a shell), the program looked up on PATH, standard input and
// output on /dev/null (the test bridge speaks on them), standard error
// shared, a process group of its own, default signal handling, no
// descriptor of ours and no password variable in its environment. The
// caller waits for it to end.
#pragma once

#include <string>
#include <vector>

#include "engine/value/expected.h"

namespace orvalin::desktop {

// Runs the program and waits: its wait status, or the errno of a failed
// start (the program not found, not executable, ...). An empty vector is
// ENOENT.
orvdb::expected<int, int> run_wait(const std::vector<std::string>& argv);

// A wait status in words: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_status(int wait_status);

}  // namespace orvalin::desktop
