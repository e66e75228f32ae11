/*
 * Carries out one working command on a local store directory or a server and prints its result as
 * plain text. run_command resolves the target and passes control to local_command or
 * server_command. Both compare the typed line with a LineShape before anything is opened or a
 * password is asked for, and both send the commands they share through session_command, which
 * works on a Session and need not know which target is behind it. The commands about accounts, the
 * server name and mirrors use the logged-in client directly, before it is moved into a Session.
 * Failures travel back as Result values, so a helper that fails ends the command at that step.
 */
#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <utility>

#include "cli/output.h"
#include "cli/progress.h"
#include "cli/prompt.h"
#include "cli/repair.h"
#include "core/net/address.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/value/civil.h"
#include "engine/value/error.h"
#include "engine/value/utf8.h"

namespace orvalin::cli {

using error::Error;

namespace {

std::string dec(uint64_t n) { return std::to_string(n); }

// The labels are padded to ten characters so that the values line up in one column; a new line
// here needs the same width.
Result<void> status(session::Session& s) {
  ORV_ASSIGN(auto st, s.status());
  const std::string mode(s.mode_name());
  ORV_TRY(out("Mode:     " + mode + "\nUser:     " + s.user() + "\nStore ID: " + st.first + "\nJournal:  " +
              dec(st.second) + "\n"));
  ORV_ASSIGN(std::optional<std::string> name, s.server_name());
  if (name) return out("Server:   " + *name + "\n");
  // A local store without a display name prints no server line.
  if (mode == "client") return out("Server:   (no name)\n");
  return {};
}

Result<void> realms(session::Session& s) {
  ORV_ASSIGN(auto list, s.realms());
  // The leading R is one of the letters parse_number strips, so a number copied from this output
  // works as a realm word.
  for (const auto& [number, name] : list) ORV_TRY(out('R' + dec(number) + "\t" + name + "\n"));
  return {};
}

// The realm word may carry its letter: with "realm-create R5 notes", parse_number turns "R5" into
// 5 and "notes" is the name. The number is read first, so a bad one is reported even when the name
// is missing too.
Result<void> realm_create(session::Session& s, const Args& args) {
  ORV_ASSIGN(uint64_t number, parse_number(args.words, 1, "realm"));
  ORV_ASSIGN(std::string name, missing(args.words, 2, "name"));
  ORV_ASSIGN(uint64_t seq, s.realm_create(number, name));
  return out("Realm created (journal " + dec(seq) + ")\n");
}

// What `put` writes, read before the store is opened.
struct PutInput {
  model::Addr addr;
  std::string text;
};

// The address is parsed first, so a mistyped one fails at once instead of after the user has typed
// a whole text on standard input.
Result<PutInput> put_input(const Args& args) {
  ORV_ASSIGN(model::Addr addr, parse_addr(args.words));
  ORV_ASSIGN(std::string text, read_text_file(args));
  return PutInput{addr, std::move(text)};
}

Result<void> put(session::Session& s, const PutInput& in) {
  ORV_ASSIGN(uint64_t seq, s.put_text(in.addr, in.text));
  return out(in.addr.to_string() + " saved (journal " + dec(seq) + ")\n");
}

Result<void> get(session::Session& s, const Args& args) {
  ORV_ASSIGN(model::Addr addr, parse_addr(args.words));
  ORV_ASSIGN(std::optional<std::string> text, s.get_text(addr));
  // No value means there is no text at this address, which is an error. A stored empty text is a
  // value and prints as one empty line.
  if (!text) return fail(Error::msg("INVALID.cli_cell_empty"));
  // The empty() test has to come first, because back() on an empty string is undefined. A text
  // that already ends in a line feed gets no second one.
  if (text->empty() || text->back() != '\n') *text += '\n';
  return out(*text);
}

// Without a fourth word the lane is NL: "list R1 u2" lists NL, "list R1 u2 NR" lists the other
// lane.
Result<void> list(session::Session& s, const Args& args) {
  // The lane is read before the numbers.
  ORV_ASSIGN(model::Lane lane, model::Lane::parse(args.words.size() >= 4 ? args.words[3] : std::string("NL")));
  ORV_ASSIGN(uint64_t realm, parse_number(args.words, 1, "realm"));
  ORV_ASSIGN(uint64_t u, parse_number(args.words, 2, "u"));
  ORV_ASSIGN(auto cells, s.list(realm, u, lane));
  // line_preview keeps a text of many lines from breaking the rule of one output line per cell.
  for (const auto& [v, text] : cells) ORV_TRY(out('v' + dec(v) + "\t" + line_preview(text) + "\n"));
  return {};
}

Result<void> delete_(session::Session& s, const Args& args) {
  ORV_ASSIGN(model::Addr addr, parse_addr(args.words));
  ORV_ASSIGN(uint64_t seq, s.delete_(addr));
  return out(addr.to_string() + " deleted (journal " + dec(seq) + ")\n");
}

Result<void> journal(session::Session& s, const Args& args) {
  // With neither option given, the call asks for up to 100 entries with a since value of 0.
  ORV_ASSIGN(uint64_t since, option_value(args.options, "--since", 0));
  ORV_ASSIGN(uint64_t limit, option_value(args.options, "--limit", 100));
  // Lines go out in pieces as they are read: memory does not grow with the
  // limit, and a piece is one write.
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  ORV_TRY(s.journal_each(since, limit, [&piece](const model::JournalEntry& e) -> Result<void> {
    piece += journal_line(e);
    // The size is tested after the line was added, so a piece that goes out here holds at least 64
    // KiB and exceeds that by less than one line.
    if (piece.size() < kPiece) return {};
    auto written = out(piece);
    // The buffer is emptied whether or not the write worked, and the write's result goes back to
    // journal_each as the callback's result.
    piece.clear();
    return written;
  }));
  // Prints what is left after the last full piece; a short journal is written here in one go.
  return out(piece);
}

// `put`'s input is read by the caller before the session was opened.
Result<void> session_command(session::Session& s, const Args& args, const std::optional<PutInput>& put_in) {
  const std::string word = args.words.empty() ? std::string() : args.words[0];
  if (word == "status") return status(s);
  if (word == "realms") return realms(s);
  if (word == "realm-create") return realm_create(s, args);
  // The input must have been filled in by the caller. A put without it would fall through to the
  // unknown-command error below.
  if (word == "put" && put_in) return put(s, *put_in);
  if (word == "get") return get(s, args);
  if (word == "list") return list(s, args);
  if (word == "delete") return delete_(s, args);
  if (word == "journal") return journal(s, args);
  // Words without a LineShape end up here, since the callers skip the line check for them. The
  // store or connection is already open by then.
  return fail(Error::msg("INVALID.cli_unknown_command", {{"command", word}}));
}

// The commands that never write.
bool reads_only(const Args& args) {
  // Guards the access to words[0] below. A new reading command has to be added to this list as
  // well, or it will be refused on a store whose last commit was cut short.
  if (args.words.empty()) return false;
  for (std::string_view w : {"status", "realms", "get", "list", "journal"})
    if (args.words[0] == w) return true;
  return false;
}

// The store opened for the command. A torn commit leaves a store that only
// opens read-only: reading commands go on with a warning, writing ones are
// refused with the store's error, which names the command that repairs it.
Result<session::Session> open_for(const Target::Local& target, const Args& args, const std::string& user) {
  auto opened = session::Session::open_local(target.dir, user);
  // The first result is returned unchanged in three cases: the store opened, the error is a
  // different one, or the command writes. Only a reading command on a cut-short commit goes on to
  // the second, read-only open.
  if (opened || !store::commit_cut_short(opened.error()) || !reads_only(args)) return opened;
  // The warning goes through err and not out, so it does not mix with the lines the command prints
  // as its result.
  ORV_TRY(err("Warning: the last commit of " + target.dir +
              " was cut short; reading the store read-only. To make it writable again, run: " +
              store::repair_command(target.dir) + "\n"));
  return session::Session::open_local_readonly(target.dir, user);
}

// The options every working command accepts: the target's.
constexpr std::string_view kTargetOptions[] = {"--local", "--server", "--ca", "--user"};
// A LineShape takes a single span of options, so each of these lists repeats the target's four
// names before adding its own.
constexpr std::string_view kPutOptions[] = {"--local", "--server", "--ca", "--user", "--file"};
constexpr std::string_view kJournalOptions[] = {"--local", "--server", "--ca", "--user", "--since", "--limit"};

// The words (word 1 included) and options each session command reads; none
// for a word that is no command.
std::optional<LineShape> session_line(std::string_view word) {
  struct Row {
    std::string_view word;
    size_t max_words;
    std::span<const std::string_view> options;
  };
  // The counts include the command word: put has 6 for the command, realm, u, v, lane and text,
  // while get ends at the lane with 5. The rows vanish on return, but the names and option lists
  // they refer to are literals and namespace-level arrays, so the returned shape stays valid.
  const Row rows[] = {
      {"status", 1, kTargetOptions}, {"realms", 1, kTargetOptions}, {"realm-create", 3, kTargetOptions},
      {"put", 6, kPutOptions},       {"get", 5, kTargetOptions},    {"list", 4, kTargetOptions},
      {"delete", 5, kTargetOptions}, {"journal", 1, kJournalOptions},
  };
  for (const Row& r : rows) {
    if (r.word == word) return LineShape{r.word, r.max_words, r.options};
  }
  return std::nullopt;
}

Result<void> local_command(const Target::Local& target, const Args& args) {
  const std::string word = args.words.empty() ? std::string() : args.words[0];
  // session_line does not know sync, so without this line the word would get as far as opening the
  // store and then be reported as an unknown command.
  if (word == "sync") return fail(Error::msg("INVALID.cli_sync_needs_server"));
  if (std::optional<LineShape> shape = session_line(word)) ORV_TRY(check_line(args, *shape));
  // For a local target the user name comes from the environment alone. It is checked before any
  // text is read or the store is opened, so a bad name costs the user no typing.
  const std::string user = local_user();
  ORV_TRY(model::check_env_user(user));
  // Waiting for typed text must not hold the store's writer lock, which
  // would refuse every other command on it meanwhile.
  std::optional<PutInput> put_in;
  if (word == "put") {
    ORV_ASSIGN(PutInput in, put_input(args));
    put_in = std::move(in);
  }
  ORV_ASSIGN(session::Session s, open_for(target, args, user));
  // A failed command drops the session without the close step; a failed
  // close after success is reported after the output.
  ORV_TRY(session_command(s, args, put_in));
  return std::move(s).close();
}

// ---- Server target ----

constexpr std::string_view kUserAddOptions[] = {"--local", "--server", "--ca", "--user", "--role", "--kind"};
constexpr std::string_view kSyncOptions[] = {"--local", "--server", "--ca", "--user", "--mirror"};

// The commands that work on the logged-in connection itself.
std::optional<LineShape> client_line(std::string_view word) {
  // The word counts leave no room for a password on the command line; user_add and
  // password_command ask for it instead.
  if (word == "sync") return LineShape{"sync", 1, kSyncOptions};
  if (word == "users") return LineShape{"users", 1, kTargetOptions};
  if (word == "user-add") return LineShape{"user-add", 2, kUserAddOptions};
  if (word == "password") return LineShape{"password", 1, kTargetOptions};
  if (word == "server-rename") return LineShape{"server-rename", 2, kTargetOptions};
  return std::nullopt;
}

// Brings a mirror folder up to the server's journal.
Result<void> sync_mirror(client::Client& c, const Args& args) {
  std::optional<std::string> dir = opt(args.options, "--mirror");
  if (!dir) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--mirror DIR"}}));
  ORV_ASSIGN(store::Store mirror, store::Store::open(*dir));
  // The lambda limits the life of the Meter: it is destroyed before the outcome is examined, so
  // neither the summary nor an error is printed while it still exists.
  Result<std::tuple<uint64_t, uint64_t, uint64_t>> pulled = [&] {
    Meter meter = Meter::on_stderr();
    return c.sync_filtered(mirror, std::nullopt, meter.report());
  }();
  ORV_ASSIGN(auto moved, std::move(pulled));
  // Closing comes before the summary, so the line about applied changes appears only once the
  // mirror has closed without an error.
  ORV_TRY(std::move(mirror).close());
  // The tuple holds the journal number before the pull, the one after it and the count of changes.
  // A count of 1 gives "1 change applied", while 0 and 2 take the plural.
  const uint64_t applied = std::get<2>(moved);
  return out("Mirror " + *dir + ": journal " + dec(std::get<0>(moved)) + " → " + dec(std::get<1>(moved)) + " (" +
             dec(applied) + (applied == 1 ? " change" : " changes") + " applied)\n");
}

Result<void> users(client::Client& c) {
  ORV_ASSIGN(std::vector<model::User> list, c.users());
  for (const model::User& u : list) {
    // A limit of 0 sessions means no limit and is shown as ∞. The flags below are joined with a
    // space and not a tab, so they extend the last field and the number of columns stays the same
    // for every user.
    std::string line = dec(u.id) + "\t" + u.name + "\t" + std::string(u.role.name()) + "\t" +
                       std::string(u.kind.name()) + "\tsessions " + (u.max_sessions == 0 ? "∞" : dec(u.max_sessions));
    if (u.headless) line += " headless";
    if (u.disabled) line += " disabled";
    ORV_TRY(out(line + "\n"));
  }
  return {};
}

Result<void> user_add(client::Client& c, const Args& args) {
  // The name is needed for the prompt, and a missing one is reported before a password is asked
  // for.
  ORV_ASSIGN(std::string name, missing(args.words, 1, "user name"));
  ORV_ASSIGN(std::string password, read_new_password("Password for " + name + ": "));
  // Read after the password, as the store-side command does.
  ORV_ASSIGN(model::Role role, role_option(args.options));
  ORV_ASSIGN(model::AccountKind kind, kind_option(args.options));
  ORV_ASSIGN(uint64_t id, c.user_add(name, password, role, kind));
  return out("User " + name + " created (ID " + dec(id) + ")\n");
}

// Asks for the old password again although server_command has just logged in with one, because
// that one may have come from ORVALIN_PASSWORD.
Result<void> password_command(client::Client& c) {
  // The current password never comes from the environment.
  ORV_ASSIGN(std::string old_password, read_password("Old password: "));
  ORV_ASSIGN(std::string new_password, read_new_password("New password: "));
  ORV_TRY(c.password(old_password, new_password));
  return out("Password changed\n");
}

Result<void> server_rename(client::Client& c, const Args& args) {
  ORV_ASSIGN(std::string name, missing(args.words, 1, "server name"));
  ORV_ASSIGN(orvdb::val::Val reply, c.call(protocol::req::ServerRename{name}));
  // The server trims and checks the name: show what it stored.
  std::optional<std::string> stored = protocol::opt_str(reply, "server_name");
  // If the reply carries no server_name, the name as typed is shown instead.
  return out("Server renamed: " + stored.value_or(name) + "\n");
}

Result<void> server_command(const Target::Server& target, const Args& args) {
  const std::string word = args.words.empty() ? std::string() : args.words[0];
  std::optional<LineShape> shape = client_line(word);
  // The client's own commands are looked up first, then those shared with a local store. The check
  // runs before the password prompt, so a wrong option is reported without asking for a password.
  if (!shape) shape = session_line(word);
  if (shape) ORV_TRY(check_line(args, *shape));
  std::optional<std::string> password = secret_env("ORVALIN_PASSWORD");
  if (!password) {
    ORV_ASSIGN(std::string typed, read_password("Password for " + target.user + "@" + target.address + ": ",
                                                      "ORVALIN_PASSWORD"));
    password = std::move(typed);
  }
  ORV_ASSIGN(client::Client c, client::Client::connect(target.address, target.ca, target.user, *password));
  // The bare connection ends when `c` is dropped; no logout is sent.
  if (word == "sync") return sync_mirror(c, args);
  if (word == "users") return users(c);
  if (word == "user-add") return user_add(c, args);
  if (word == "password") return password_command(c);
  if (word == "server-rename") return server_rename(c, args);
  // The name is copied out before the next line moves the client away; reading it from `c`
  // afterwards would use a moved-from object. It is the name the connection reports, not the one
  // typed.
  const std::string user = c.user().name;
  session::Session s = session::Session::remote(std::move(c), user);
  std::optional<PutInput> put_in;
  // Here the text is read after the login, so a refused login ends the command before the user has
  // typed anything.
  if (word == "put") {
    ORV_ASSIGN(PutInput in, put_input(args));
    put_in = std::move(in);
  }
  ORV_TRY(session_command(s, args, put_in));
  return std::move(s).close();
}

Error too_long(uint64_t bytes) {
  return Error::msg("INVALID.text_too_long", {{"bytes", dec(bytes)}, {"max", dec(store::kMaxTextBytes)}});
}

// At most one byte more than a cell takes: an endless source (/dev/zero, a
// pipe that never ends) is refused without reading it all into memory.
// The size of a regular file is reported as it is.
Result<std::string> read_capped(int fd) {
  struct stat st {};
  // A regular file that is too large is refused by its size alone, without reading it. Pipes,
  // terminals and a failed fstat go on to the capped read below, which enforces the same limit.
  // The size is signed, hence the cast before comparing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > store::kMaxTextBytes) {
    return fail(too_long(static_cast<uint64_t>(st.st_size)));
  }
  auto text = orvdb::fileutil::read_all(fd, "-", store::kMaxTextBytes);
  if (text) return std::move(*text);
  const orvdb::error::IoError* io = text.error().io_error();
  // An error that carries no system code is treated as a general input/output error, so that there
  // is always a code to report.
  const int code = io != nullptr ? io->code : EIO;
  // One byte past the limit: a stream (or a file that grew) is too long.
  if (code == EFBIG) return fail(too_long(store::kMaxTextBytes + 1));
  return fail(Error::io_errno(code));
}

Result<std::string> read_stdin() {
  ORV_ASSIGN(std::string text, read_capped(STDIN_FILENO));
  if (!orvdb::utf8::valid(text)) return fail(not_utf8());
  return text;
}

}  // namespace

// The first variable that is set wins, even if its value is empty; local_command then passes the
// name to check_env_user. "lokal" is used when none of the three gives a text.
std::string local_user() {
  for (const char* name : {"ORVALIN_USER", "USER", "USERNAME"}) {
    if (std::optional<std::string> v = env_text(name)) return std::move(*v);
  }
  return "lokal";
}

Result<Target> resolve_target(const std::vector<Option>& options) {
  // --local wins wherever it stands on the line, and the server options and variables are then not
  // looked at.
  if (std::optional<std::string> dir = opt(options, "--local")) return Target{Target::Local{std::move(*dir)}};
  std::optional<std::string> address = opt(options, "--server");
  // Each value falls back to its own variable, so --server on the line can be combined with a CA
  // path from ORVALIN_CA.
  if (!address) address = env_text("ORVALIN_SERVER");
  if (!address) return fail(Error::msg("INVALID.cli_target_missing"));
  // An empty address is the default port alone here; a profile keeps it empty.
  *address = address->empty() ? ':' + dec(kDefaultPort) : with_default_port(*address);
  // Only the check matters here; the target keeps the address as text. It runs before the CA and
  // user are looked up, so a bad address is reported ahead of a missing CA.
  ORV_TRY(tls::server_address(*address));
  std::optional<std::string> ca = opt(options, "--ca");
  if (!ca) ca = env_text("ORVALIN_CA");
  if (!ca) return fail(Error::msg("INVALID.cli_ca_missing"));
  std::optional<std::string> user = opt(options, "--user");
  if (!user) user = env_text("ORVALIN_USER");
  if (!user) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--user NAME"}}));
  return Target{Target::Server{std::move(*address), std::move(*ca), std::move(*user)}};
}

Result<void> run_command(const Args& args) {
  ORV_ASSIGN(Target target, resolve_target(args.options));
  if (const auto* local = std::get_if<Target::Local>(&target.v)) return local_command(*local, args);
  return server_command(std::get<Target::Server>(target.v), args);
}

Result<uint64_t> parse_number(const std::vector<std::string>& words, size_t index, std::string_view what) {
  ORV_ASSIGN(std::string word, missing(words, index, what));
  std::string_view digits = word;
  // Strips any run of the four letters, in any order: "Rruv+4" leaves "+4", which parse_count
  // reads as 4. `digits` is a view into `word`, so the error below can still quote the word as it
  // was typed.
  while (!digits.empty() &&
         (digits.front() == 'R' || digits.front() == 'r' || digits.front() == 'u' || digits.front() == 'v')) {
    digits.remove_prefix(1);
  }
  std::optional<uint64_t> n = parse_count(digits);
  if (!n) return fail(Error::msg("INVALID.cli_not_number", {{"what", std::string(what)}, {"value", word}}));
  return *n;
}

Result<model::Addr> parse_addr(const std::vector<std::string>& words) {
  ORV_ASSIGN(uint64_t realm, parse_number(words, 1, "realm"));
  ORV_ASSIGN(uint64_t u, parse_number(words, 2, "u"));
  ORV_ASSIGN(uint64_t v, parse_number(words, 3, "v"));
  ORV_ASSIGN(std::string side, missing(words, 4, "side (NL/NR)"));
  ORV_ASSIGN(model::Lane lane, model::Lane::parse(side));
  // The numbers have only been parsed so far. Range rules belong to Addr::new_, so a u of 0 gets
  // through parse_number and is refused here.
  return model::Addr::new_(realm, u, v, lane);
}

Result<std::string> read_text_file(const Args& args) {
  if (std::optional<std::string> path = opt(args.options, "--file")) {
    auto file_error = [&](std::string detail) {
      return fail(Error::msg("INVALID.file_read", {{"path", *path}, {"detail", std::move(detail)}}));
    };
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    // errno has to be read straight after the failed open, before another call can change it.
    if (fd < 0) return file_error(orvdb::error::IoError::from_errno(errno).text);
    // The descriptor is closed right after the read and before the result is looked at, so every
    // return below leaves no open file behind.
    Result<std::string> content = read_capped(fd);
    ::close(fd);
    if (!content) {
      const auto* io = content.error().get_if<Error::Io>();
      // An error that is not an Io error, such as the one for a text that is too long, is passed
      // on as it is. System errors are wrapped so that the message names the file.
      if (io == nullptr) return fail(std::move(content.error()));
      return file_error(io->io.text);
    }
    if (!orvdb::utf8::valid(*content)) return file_error("stream did not contain valid UTF-8");
    return std::move(*content);
  }
  // The word needs no UTF-8 check here, because run_line has already checked every argument. An
  // empty sixth word counts as an empty text; only "-" or no word at all leads to standard input.
  if (args.words.size() >= 6 && args.words[5] != "-") return args.words[5];
  return read_stdin();
}

std::string line_preview(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    text = text.substr(0, lf);
    // A CR is removed only when a line feed followed it, so "one\r\ntwo" gives "one", but a lone
    // "one\r" keeps its CR. Dropped lines leave no mark; "…" stands only for a first line that was
    // too long.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  constexpr size_t kChars = 70;
  // The limit counts characters, not bytes: 70 times "ü" is 140 bytes and still fits. prefix_bytes
  // turns the limit into a byte length, so the cut below never falls inside a character.
  if (orvdb::utf8::char_count(text) <= kChars) return std::string(text);
  return std::string(text.substr(0, orvdb::utf8::prefix_bytes(text, kChars))) + "…";
}

std::string utc_time(uint64_t ms) { return orvdb::civil::utc_text(ms); }

std::string journal_line(const model::JournalEntry& e) {
  std::string where;
  // Creating a realm concerns no cell, so the name is shown in place of u, v and lane. Both forms
  // use spaces inside, which keeps the place a single tab-separated field.
  if (e.op == model::Op::realm_create) {
    where = 'R' + dec(e.addr.realm) + " \"" + e.name + "\"";
  } else {
    where = 'R' + dec(e.addr.realm) + " u" + dec(e.addr.u) + " v" + dec(e.addr.v) + " " +
            std::string(e.addr.lane.name());
  }
  return dec(e.seq) + "\t" + utc_time(e.ts_ms) + "\t" + e.user + "\t" + std::string(e.op.name()) + "\t" + where +
         "\n";
}

}  // namespace orvalin::cli
