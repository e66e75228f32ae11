#include "cli/prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/output.h"
#include "engine/value/utf8.h"

namespace orvalin::cli {

using error::Error;

namespace {

// Closes the terminal and puts its settings back on every way out.
class Tty {
 public:
  ~Tty() {
    if (fd_ < 0) return;
    if (quiet_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::close(fd_);
  }
  Result<void> open() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return fail(Error::io_errno(errno));
    return {};
  }
  Result<void> echo_off() {
    if (::tcgetattr(fd_, &saved_) != 0) return fail(Error::io_errno(errno));
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return fail(Error::io_errno(errno));
    quiet_ = true;
    return {};
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool quiet_ = false;
  termios saved_{};
};

// One line from fd, byte by byte so that nothing after it is consumed. The
// end of input also ends the line.
Result<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Error not_utf8() { return Error(orvdb::error::IoError::custom("stream did not contain valid UTF-8")); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !orvdb::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

namespace {

struct Secrets {
  bool taken = false;
  std::optional<std::string> password;
  std::optional<std::string> new_password;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

void take_secret_env() {
  Secrets& s = secrets();
  s.password = env_text("ORVALIN_PASSWORD");
  s.new_password = env_text("ORVALIN_NEW_PASSWORD");
  s.taken = true;
  ::unsetenv("ORVALIN_PASSWORD");
  ::unsetenv("ORVALIN_NEW_PASSWORD");
}

std::optional<std::string> secret_env(const char* name) {
  const Secrets& s = secrets();
  if (!s.taken) return env_text(name);
  if (std::string_view(name) == "ORVALIN_PASSWORD") return s.password;
  if (std::string_view(name) == "ORVALIN_NEW_PASSWORD") return s.new_password;
  return env_text(name);
}

Result<std::string> read_password(std::string_view prompt, std::string_view variable) {
  Tty tty;
  if (!tty.open()) {
    // Run by a script or a service: say what would have worked.
    if (variable.empty()) return fail(Error::msg("INVALID.cli_no_terminal"));
    return fail(Error::msg("INVALID.cli_no_terminal_env", {{"variable", std::string(variable)}}));
  }
  // Echo goes off before the prompt shows: whatever is typed once the prompt
  // is visible is neither echoed nor flushed away.
  ORV_TRY(tty.echo_off());
  ORV_TRY(write_fd(tty.fd(), prompt));
  ORV_ASSIGN(std::string line, read_line(tty.fd()));
  if (!orvdb::utf8::valid(line)) return fail(not_utf8());
  return line;
}

Result<std::string> read_new_password(std::string_view prompt) {
  if (std::optional<std::string> env = secret_env("ORVALIN_NEW_PASSWORD")) return std::move(*env);
  ORV_ASSIGN(std::string first, read_password(prompt, "ORVALIN_NEW_PASSWORD"));
  ORV_ASSIGN(std::string again, read_password("Repeat: ", "ORVALIN_NEW_PASSWORD"));
  if (first != again) return fail(Error::msg("INVALID.cli_password_mismatch"));
  return first;
}

Result<std::string> server_title(const std::vector<Option>& options) {
  if (std::optional<std::string> title = opt(options, "--title")) return model::check_server_name(*title);
  if (::isatty(STDIN_FILENO) == 0) return fail(Error::msg("INVALID.server_title_missing"));
  ORV_TRY(out("Server name (display name, 1–60 characters): "));
  ORV_ASSIGN(std::string line, read_line(STDIN_FILENO));
  if (!orvdb::utf8::valid(line)) return fail(not_utf8());
  return model::check_server_name(line);
}

}  // namespace orvalin::cli
