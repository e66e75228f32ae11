// The interactive inputs of orvalin_headless: passwords read without echo on
// the controlling terminal (never from the command line), the server's
// display name, and the environment variables that stand in for them in
// scripts.
//
// Without a controlling terminal (a cron job, a service, a test) the terminal
// reads fail at once with an I/O error; nothing waits for input that cannot
// come.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "core/store/error.h"

namespace orvalin::cli {

// The variable's value; nothing when it is unset or not valid UTF-8 (an
// empty value counts as set).
std::optional<std::string> env_text(const char* name);

// Moves ORVALIN_PASSWORD and ORVALIN_NEW_PASSWORD from the process
// environment into memory; called once at start, before any thread or child.
void take_secret_env();
// The value taken by take_secret_env; before it, the variable (env_text).
std::optional<std::string> secret_env(const char* name);

// The I/O error of input that is not valid UTF-8.
error::Error not_utf8();

// Shows `prompt` on /dev/tty and reads one line there with echo switched
// off; the line end is not part of the result. Without a terminal:
// INVALID.cli_no_terminal_env {variable} when `variable` could have given
// the password instead, else INVALID.cli_no_terminal; an I/O error when
// the terminal fails.
Result<std::string> read_password(std::string_view prompt, std::string_view variable = {});

// ORVALIN_NEW_PASSWORD when set (taken as it is, no repeat); else the
// password asked twice on the terminal, the second time with "Repeat: ";
// INVALID.cli_password_mismatch when the two differ.
Result<std::string> read_new_password(std::string_view prompt);

// The last --title, else one line asked on standard output/input when
// standard input is a terminal, checked and trimmed by
// model::check_server_name; INVALID.server_title_missing otherwise (nothing
// is read then).
Result<std::string> server_title(const std::vector<Option>& options);

}  // namespace orvalin::cli
