// The working commands of orvalin_headless: resolve the target (a local store
// directory or a server), open it, run one command, print its result in the
// fixed plain-text form (one line per item, tab-separated fields, no
// headers), close, and return success or the error the entry prints.
//
// A server target logs in over TLS with ORVALIN_PASSWORD or a password typed
// on the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.h"
#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::cli {

struct Target {
  struct Local {
    std::string dir;  // as typed
  };
  struct Server {
    std::string address;  // "HOST:PORT"
    std::string ca;       // path of the server's ca.crt
    std::string user;
  };
  std::variant<Local, Server> v;
};

// The target from --local, else --server/--ca/--user and ORVALIN_SERVER,
// ORVALIN_CA, ORVALIN_USER; a server port outside 1..65535 is INVALID.port.
Result<Target> resolve_target(const std::vector<Option>& options);
// ORVALIN_USER, USER, USERNAME, else "lokal".
std::string local_user();

Result<void> run_command(const Args& args);

// words[index] read as a number after stripping leading "R", "r", "u" and
// "v"; INVALID.cli_not_number (`what`, `value` = the word as typed).
Result<uint64_t> parse_number(const std::vector<std::string>& words, size_t index, std::string_view what);
// Words 2 to 5: realm, u, v, lane.
Result<model::Addr> parse_addr(const std::vector<std::string>& words);
// What `put` stores: the --file content, else word 6 unless it is "-", else
// standard input to its end. At most one byte beyond the cell limit is read;
// more is INVALID.text_too_long.
Result<std::string> read_text_file(const Args& args);
// The first line (no CR before the LF), cut to 70 characters plus "…".
std::string line_preview(std::string_view text);
// "1970-01-01 00:00:00 UTC" for 0; milliseconds cut off.
std::string utc_time(uint64_t ms);
// One `journal` output line, line feed included.
std::string journal_line(const model::JournalEntry& e);

}  // namespace orvalin::cli
