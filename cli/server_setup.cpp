/*
 * Handles the `server` command line, whose subcommands work on a database directory of this
 * machine. server_setup takes the subcommand and the directory from the words, finds the matching
 * table row, checks the line against it and calls the row's handler. The handlers that change an
 * existing database share one path: open the store while no server holds it, make one change,
 * close it, and report success only after the close has succeeded. Errors travel back as Result
 * values, and the ORV_ macros leave the enclosing function at the first one.
 */
#include "cli/server_setup.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "cli/prompt.h"
#include "cli/setup.h"
#include "core/protocol/auth.h"
#include "core/serve/server.h"
#include "core/net/tls.h"
#include "core/store/store.h"

namespace orvalin::cli {

using error::Error;

namespace {

// init prints this path, while run and fingerprint read the certificate from it, so the three must
// keep agreeing. For the directory `db` it gives `db/tls/ca.crt`.
std::string ca_path(const std::string& dir) { return (std::filesystem::path(dir) / "tls" / "ca.crt").string(); }

Result<void> init(const std::string& dir, const Args& args) {
  // The agreement comes before any prompt or file.
  ORV_TRY(require_eula(args.options));
  // Looked up ahead of the password prompt, so a line without --admin fails before a password is
  // asked for.
  std::optional<std::string> admin = opt(args.options, "--admin");
  if (!admin) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--admin NAME"}}));
  std::vector<std::string> names;
  if (std::optional<std::string> n = opt(args.options, "--name")) names = comma_list(*n);
  ORV_ASSIGN(std::string title, server_title(args.options));
  ORV_ASSIGN(std::string password, read_new_password("Password for " + *admin + ": "));
  // Filled by server::init through the pointer; its pairs become the lines printed ahead of the
  // creation report.
  std::vector<std::pair<std::string, std::string>> moved;
  ORV_ASSIGN(std::string fingerprint, server::init(dir, *admin, password, names, title, &moved));
  return out(set_aside_lines(moved) + "Server database created: " + dir + "\nServer name: " + title + "\nAdmin: " + *admin +
             "\nCA for the clients: " + ca_path(dir) + "\nCA fingerprint (SHA-256): " + fingerprint +
             "\nStart: orvalin_headless server run " + dir + "\n");
}

Result<void> run(const std::string& dir, const Args& args) {
  const std::string listen = opt(args.options, "--listen").value_or(std::string(server::kDefaultListen));
  // Before any thread of the server starts, so that none is interrupted.
  server::block_stop_signals();
  ORV_ASSIGN(server::Server srv, server::Server::open(dir, listen));
  ORV_ASSIGN(std::string bound, srv.local_addr());
  ORV_TRY(out("Orvalin server running on " + bound + " (TLS 1.3), database " + dir + "\n"));
  // An error up to this point returns before Server::run is entered, and srv is destroyed on the
  // way out.
  ORV_ASSIGN(std::string fingerprint, tls::ca_fingerprint(ca_path(dir)));
  ORV_TRY(out("CA fingerprint: " + fingerprint + "\n"));
  // The server is moved in and must not be used afterwards; what comes back is the signal number
  // that the last message names.
  ORV_ASSIGN(int sig, server::Server::run(std::move(srv)));
  return out(std::string("Orvalin server stopped (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + "), database " + dir +
             " closed\n");
}

// The store's close failure wins over the command's own.
template <class T>
Result<T> closing(store::Store&& st, Result<T> result) {
  // Runs whether the command succeeded or failed. If add_user fails and the close works, the
  // caller gets the add_user error; if both fail, it gets the close error.
  Result<void> closed = std::move(st).close();
  if (!closed) return fail(std::move(closed.error()));
  return result;
}

// The store of a stopped server. A running server holds its lock: the
// error line then is followed by the way around it (`remote`, the working
// command that does the same over the network, when there is one).
Result<store::Store> open_stopped(const std::string& dir, std::string_view remote) {
  auto opened = store::Store::open(dir);
  if (opened) return opened;
  const auto* db = opened.error().get_if<Error::Db>();
  // Only a lock conflict earns the hint; other open failures go back unchanged.
  if (db == nullptr || db->err.kind() != orvdb::error::Kind::Locked) return opened;
  std::string hint = "The server of " + dir + " is running: stop it first";
  if (!remote.empty()) {
    hint += ", or do it over the network: orvalin_headless --server HOST:PORT --ca CA.crt --user ADMIN ";
    hint += remote;
  }
  // The hint is stored apart from the error, so the caller still receives the original Locked
  // error. With `user-add bob` as remote, the hint ends in `--user ADMIN user-add bob`.
  set_error_hint(hint + "\n");
  return opened;
}

Result<void> user_add(const std::string& dir, const Args& args) {
  ORV_ASSIGN(std::string name, missing(args.words, 3, "user name"));
  // Prompting and hashing come before the store is opened, so it is not held open while someone
  // types.
  ORV_ASSIGN(std::string password, read_new_password("Password for " + name + ": "));
  ORV_ASSIGN(std::string hash, auth::hash_password(password));
  ORV_ASSIGN(store::Store st, open_stopped(dir, "user-add " + name));
  // The lambda confines the early returns of the macros: a bad --role or --kind leaves only the
  // lambda, and the store still reaches closing().
  Result<model::User> added = [&]() -> Result<model::User> {
    ORV_ASSIGN(model::Role role, role_option(args.options));
    ORV_ASSIGN(model::AccountKind kind, kind_option(args.options));
    return st.add_user(name, role, kind, hash);
  }();
  ORV_ASSIGN(model::User user, closing(std::move(st), std::move(added)));
  return out("User " + user.name + " created (ID " + std::to_string(user.id) + ", " + std::string(user.role.name()) +
             ", " + std::string(user.kind.name()) + ")\n");
}

Result<void> rename(const std::string& dir, const Args& args) {
  ORV_ASSIGN(std::string name, missing(args.words, 3, "server name"));
  // The quotes keep a name with spaces together as one argument when the hinted command is pasted
  // into a shell.
  ORV_ASSIGN(store::Store st, open_stopped(dir, "server-rename \"" + name + "\""));
  Result<std::string> stored = st.set_server_name(name);
  ORV_ASSIGN(std::string shown, closing(std::move(st), std::move(stored)));
  return out("Server renamed: " + shown + "\n");
}

Result<void> remote_admin(const std::string& dir, const Args& args) {
  ORV_ASSIGN(std::string word, missing(args.words, 3, "on|off"));
  // Rejected before the store is opened. Past this check the word is `on` or `off`, so the
  // comparison below can treat everything but `on` as off.
  if (word != "on" && word != "off") {
    return fail(Error::msg("INVALID.cli_usage", {{"usage", "orvalin_headless server remote-admin DIR on|off"}}));
  }
  // Remote administration cannot be switched on from afar.
  ORV_ASSIGN(store::Store st, open_stopped(dir, ""));
  Result<void> set = [&]() -> Result<void> {
    // The current settings are read first and written back whole, so the other fields keep their
    // values.
    ORV_ASSIGN(store::Settings settings, st.settings());
    settings.remote_admin = word == "on";
    return st.set_settings(settings);
  }();
  ORV_TRY(closing(std::move(st), std::move(set)));
  return out("Remote administration: " + word + "\n");
}

constexpr std::string_view kInitOptions[] = {"--accept-eula", "--admin", "--name", "--title"};
constexpr std::string_view kRunOptions[] = {"--listen"};
constexpr std::string_view kServerUserAddOptions[] = {"--role", "--kind"};

}  // namespace

Result<void> server_setup(const Args& args) {
  const auto& w = args.words;
  ORV_ASSIGN(std::string sub, missing(w, 1, "subcommand (init, run, user-add, rename, fingerprint)"));
  ORV_ASSIGN(std::string dir, missing(w, 2, "directory"));  // checked before the subcommand is judged
  struct Row {
    std::string_view sub;
    // Counts the words from `server` itself: `server user-add db bob` is 4, `server run db` is 3.
    size_t max_words;
    std::span<const std::string_view> options;
    Result<void> (*run)(const std::string&, const Args&);
  };
  const Row rows[] = {
      {"init", 3, kInitOptions, init},
      {"run", 3, kRunOptions, run},
      {"user-add", 4, kServerUserAddOptions, user_add},
      {"rename", 4, kNoOptions, rename},
      {"fingerprint", 3, kNoOptions,
       [](const std::string& d, const Args&) -> Result<void> {
         ORV_ASSIGN(std::string fingerprint, tls::ca_fingerprint(ca_path(d)));
         return out(fingerprint + "\n");
       }},
      {"remote-admin", 4, kNoOptions, remote_admin},
  };
  for (const Row& r : rows) {
    if (r.sub != sub) continue;
    const std::string command = "server " + sub;
    // Must come before the handler, which does not itself look for surplus words or unknown
    // options.
    ORV_TRY(check_line(args, LineShape{command, r.max_words, r.options}));
    return r.run(dir, args);
  }
  // Reached only with a directory given: `server foo` fails above for the missing directory,
  // `server foo db` fails here.
  return fail(Error::msg("INVALID.cli_unknown_subcommand", {{"command", "server " + sub}}));
}

}  // namespace orvalin::cli
