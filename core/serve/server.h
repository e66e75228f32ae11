// The network server: a server directory (a store of role server beside the
// "tls" folder of its own certificate authority), the accept loop that hands
// each TCP connection to a thread of its own, the login and the request loop
// of one connection, and a server run on a thread inside a program.
//
// Ownership: `Server` owns the listener and, through `Hub`, every connection
// it accepted. Dropping a `Server` (serve_until consumes it) stops in order:
// idle connections end at once, long-polls are woken, requests in progress
// get up to `Limits::stop_grace` to send their replies before their sockets
// are cut too; it returns once every connection thread has let go of the
// shared state. A hosted session made from `shared()` may still hold the
// store open after that.
//
// Outside input: before login a connection has one window (10 s from the
// accept) for the handshake and the login frame, and frames of at most
// 64 KiB; at most 64 connections wait for their login at a time, at most 8
// of them from one address (one /64 network for IPv6); password checks run
// at most one per hardware thread at once, against a stand-in hash when the
// account does not exist. The payloads of frames being read hold at most
// `Limits::frame_budget` bytes across the server. Logged in, each request
// re-reads the account, so a demoted, disabled or removed account takes
// effect at once. Secrets never reach the log: a refused login logs its code
// and the name it tried, never the password or token secret.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/serve/shared.h"
#include "core/net/socket.h"
#include "core/net/tls.h"
#include "core/ops/permissions.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "engine/value/val.h"

namespace orvalin::server {

inline constexpr std::string_view kDefaultListen = "0.0.0.0:49494";
// Connections accepted whose login has not succeeded yet.
inline constexpr uint32_t kMaxBeforeLogin = 64;
// The share of one peer address (IPv6: its /64 network) in those places.
inline constexpr uint32_t kMaxBeforeLoginPerPeer = 8;
// The largest frame a connection may send before its login.
inline constexpr uint32_t kLoginFrameMax = 64 * 1024;

// The time limits and the password check; tests shorten and replace them.
struct Limits {
  // Between two looks of the backup schedule.
  std::chrono::milliseconds backup_every{60'000};
  // From the accept to the login frame read, handshake included.
  std::chrono::milliseconds login_window{10'000};
  // Read time-out of a logged-in connection.
  std::chrono::milliseconds idle{900'000};
  // Before answering a wrong password or token.
  std::chrono::milliseconds refusal_delay{800};
  // The accept loop's wait for a connection between two looks at the stop flag.
  std::chrono::milliseconds accept_idle{100};
  // Password against a PHC string; empty: Argon2 (auth::verify_password).
  std::function<bool(std::string_view password, std::string_view phc)> verify;
  // The bytes of frame payloads being read at once, across the server, and
  // how long a reader waits for room before its connection ends.
  uint64_t frame_budget = uint64_t{256} << 20;
  std::chrono::milliseconds frame_wait{30'000};
  // What a stop gives requests in progress before it cuts their sockets.
  std::chrono::milliseconds stop_grace{10'000};
  // Threads that check passwords, so at most this many checks run at once;
  // 0: the hardware threads. Each check takes 19 MiB: kept on a few threads
  // of their own, that memory is reused instead of settling in the
  // allocator's arenas of every connection thread (about 1 GiB after 64
  // logins otherwise).
  unsigned verifiers = 0;
};

// Creates a server directory: the store with its first administrator,
// display name and TLS files, all made before the database file gets its
// name, so a setup cut short or failing leaves no database and the next
// init completes the directory. Blank names are dropped ("localhost" when
// none is left). Returns the CA fingerprint (tls::init_server_tls). The
// errors of model::check_server_name and auth::hash_password come before
// anything is written; INVALID.file_exists (`path`) for a directory that
// has its database. What an interrupted init left without the database (the
// "tls" folder, the database's side files) is kept under a name with
// ".without-database"; `set_aside`, when given, gets (name, name now) of each.
Result<std::string> init(const std::filesystem::path& dir, std::string_view admin, std::string_view password,
                         const std::vector<std::string>& names, std::string_view title,
                         std::vector<std::pair<std::string, std::string>>* set_aside = nullptr);
// `init` with the administrator's password hashed already (auth::hash_password).
Result<std::string> init_hashed(const std::filesystem::path& dir, std::string_view admin, std::string_view hash,
                                const std::vector<std::string>& names, std::string_view title,
                                std::vector<std::pair<std::string, std::string>>* set_aside = nullptr);

// "[YYYY-MM-DD HH:MM:SS UTC] <peer> <text>" and a line feed, one write to
// stderr.
void log(std::string_view peer, std::string_view text);
// The log line of a connection that ended on an error.
void ended(std::string_view peer, const error::Error& e);
std::string log_line(uint64_t now_ms, std::string_view peer, std::string_view text);

// What a successful login gave.
struct LoginResult {
  std::optional<uint64_t> token_id;  // the session's token
  model::User user;
  std::optional<std::pair<std::string, uint64_t>> issued;  // (token text, expiry ms)
  uint64_t session_id = 0;
};

// The state of one server's connections: the count of those before login
// (in all and per peer address), the registry of their sockets (so that a
// stop can end them and a watchdog can end those whose login window passed),
// the budget of frame bytes being read, the cap on password checks and the
// stop flag that long-polls watch.
class Hub {
 public:
  explicit Hub(Limits limits);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const Limits& limits() const noexcept { return limits_; }
  std::atomic<uint32_t>& before_login() noexcept { return before_login_; }
  const std::atomic<bool>& stopping() const noexcept { return stopping_; }
  protocol::FrameBudget& frames() noexcept { return frames_; }

  // Takes a place before login for a connection from the peer `key` (see
  // peer_key): false when all are taken or that peer's share is.
  bool admit(const std::string& key);
  // Gives the place back: the login succeeded or the connection ended.
  void leave(const std::string& key);

  // Runs the password check on one of the verifier threads.
  bool verify(std::string_view password, std::string_view phc);

  // Registers a socket (through a duplicate descriptor) with its login
  // deadline; nullopt once stopping or when no descriptor is left.
  std::optional<uint64_t> add(int fd);
  // The login frame is in: the deadline no longer applies (checking the
  // password may queue behind others and is not the peer's delay).
  void disarm(uint64_t id);
  // Whether the watchdog ended the connection at its deadline.
  bool expired(uint64_t id);
  // The connection has ended; closes the duplicate.
  void remove(uint64_t id);

  // Around the handling of one request (the login included): false once
  // stopping, and the request is not handled then.
  bool begin_request(uint64_t id);
  void end_request(uint64_t id);

  void thread_started();
  void thread_ended();
  // Refuses new connections and requests, shuts down the sockets of the
  // connections that are not handling a request and ends the reads waiting
  // for frame bytes.
  void drain();
  // Shuts every registered socket down.
  void stop_all();
  // Until every connection thread has ended, or the time has passed (false).
  void wait_threads();
  bool wait_threads_for(std::chrono::milliseconds d);
  // Ends the sockets whose login window passed, until the hub is dropped.
  void start_watchdog();

 private:
  struct Conn {
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool expired = false;
    bool busy = false;
  };
  void watch();

  Limits limits_;
  std::atomic<uint32_t> before_login_{0};
  std::atomic<bool> stopping_{false};
  protocol::FrameBudget frames_;

  struct Job {
    std::string_view password, phc;
    bool done = false;
    bool ok = false;
  };
  void verifier();
  std::mutex verify_mu_;
  std::condition_variable jobs_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
  bool quit_verifiers_ = false;
  std::vector<std::thread> verifiers_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Conn> conns_;
  std::map<std::string, uint32_t> per_peer_;
  uint64_t next_ = 0;
  size_t threads_ = 0;
  bool quit_ = false;
  std::thread watchdog_;
};

// Password or token login, session limits and headless rules; registers the
// live session. AUTH_FAILED.login, TOKEN_INVALID.*, ACCOUNT_DISABLED.disabled,
// HEADLESS_DISABLED.server / .account, SESSION_LIMIT.max {max, user},
// INTERNAL.lock, store errors.
Result<LoginResult> login(Shared& shared, Hub& hub, const protocol::Credential& credential, model::ClientKind client,
                          std::string_view instance, bool want_token, std::string_view peer);

// One request of a logged-in connection: logout, wait, password and sessions
// here, everything else through Shared::execute.
Result<orvdb::val::Val> handle(Shared& shared, Hub& hub, const ops::Ctx& ctx, std::optional<uint64_t> token,
                               protocol::Request request);

// Makes the stand-in hash that unknown names are checked against, once per
// process, ahead of the first login.
void warm_stand_in_hash();

// Records a token's use: exactly in memory, in the store once an hour.
Result<void> touch_token(Shared& shared, uint64_t id);

// Removes its live session when dropped.
class SessionGuard {
 public:
  SessionGuard(std::shared_ptr<Shared> shared, uint64_t id) : shared_(std::move(shared)), id_(id) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

 private:
  std::shared_ptr<Shared> shared_;
  uint64_t id_;
};

// The peer address that shares the places before login: the IPv4 address,
// the /64 network of an IPv6 one (a host is given a whole /64), the IPv4
// address inside an IPv4-mapped one.
std::string peer_key(const sockaddr_storage& addr);

// What the conversation needs from the transport under it.
struct Transport {
  protocol::ByteStream* stream = nullptr;
  std::string peer = "?";
  // The login succeeded (counter lowered, time-out widened); an error ends
  // the connection.
  std::function<Result<void>()> on_login;
  // Whether the login window passed (a read that failed then timed out).
  std::function<bool()> expired;
  // The first frame has been read.
  std::function<void()> first_frame;
  std::function<void()> close_notify;
  // Around each request (Hub::begin_request); absent: always handled.
  std::function<bool()> begin_request;
  std::function<void()> end_request;
};

// The login and request loop of one connection over an established stream;
// returns when the connection is to be closed.
void converse(const std::shared_ptr<Shared>& shared, Hub& hub, Transport& t);

class Server {
 public:
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) = delete;
  ~Server();

  // Store (INVALID.not_server_db {path} for a local or mirror store), TLS
  // configuration, listener (I/O errors), limiter texts, health history.
  static Result<Server> open(const std::filesystem::path& dir, std::string_view listen, Limits limits = {});
  // Accepts until `stop` is set; then ends the server's connections.
  static Result<void> serve_until(Server server, std::shared_ptr<std::atomic<bool>> stop);
  // Serves on the calling thread until SIGINT or SIGTERM, then stops in
  // order (see the top) and closes the store: the signal's number, or the
  // error that ended the accept loop or the close. Call block_stop_signals
  // before `open`, so that no thread of the server is interrupted.
  static Result<int> run(Server server);

  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  // The bound local address ("0.0.0.0:49494", "[::1]:5000").
  Result<std::string> local_addr() const;

 private:
  Server() = default;
  tls::ServerConfig tls_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Hub> hub_;
  tls::TcpStream listener_;
};

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts afterwards (`Server::run` takes them), and notes them should one
// reach a thread that started earlier.
void block_stop_signals();

// A server serving on a thread of its own inside a program.
class Running {
 public:
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  ~Running() { stop_now(); }

  // An absent or blank listen text is kDefaultListen.
  static Result<Running> start(const std::filesystem::path& dir, std::optional<std::string_view> listen,
                               Limits limits = {});
  // Returns once the accept loop and the connection threads have ended.
  void stop() && { stop_now(); }

  const std::filesystem::path& directory() const noexcept { return dir_; }
  const std::string& address() const noexcept { return address_; }
  const std::string& fingerprint() const noexcept { return fingerprint_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  Running() = default;
  void stop_now();
  std::filesystem::path dir_;
  std::string address_;
  std::string fingerprint_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
};

}  // namespace orvalin::server
