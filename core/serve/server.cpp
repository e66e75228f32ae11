/*
 * Serves one store over TLS and also creates the folder such a server opens. The accept loop takes
 * a place for the peer, registers the socket with the hub and gives it to a detached thread, which
 * does the handshake and the conversation. The hub is the state they share: under one mutex it
 * keeps the counts, deadlines and duplicate descriptors through which the watchdog or a stop ends
 * a connection. Stopping closes the listener, lets running requests finish within a grace period,
 * then cuts the rest and waits for their threads.
 */
#include "core/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/health/health.h"
#include "core/net/address.h"
#include "core/protocol/auth.h"
#include "core/serve/schedule.h"
#include "core/store/store.h"
#include "engine/value/civil.h"
#include "engine/platform/aside.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"

namespace orvalin::server {

using error::Error;

namespace {

std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Error io(int err) { return Error::io_errno(err); }

// "host:port" or "[v6]:port" with a port from 0 to 65535.
Result<tls::HostPort> listen_address(std::string_view text) {
  std::optional<tls::HostPort> hp = tls::split_host_port(text);
  if (!hp) return fail(Error(orvdb::error::IoError::custom("invalid address (no port): " + std::string(text))));
  ORV_TRY(tls::check_port(text, hp->port, 0));
  return std::move(*hp);
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on. If
// none can, the error of the last attempt is returned; the starting value covers an empty list.
Result<tls::TcpStream> bind_listener(std::string_view text, const tls::HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which together with AI_PASSIVE gives the wildcard address.
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  const int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0)
    return fail(Error(orvdb::error::IoError::custom(std::string(text) + ": " + ::gai_strerror(rc))));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int last = EADDRNOTAVAIL;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    tls::TcpStream s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.valid()) {
      // errno is saved before the socket object goes out of scope, since closing it could change
      // the value.
      last = errno;
      continue;
    }
    // A new server on the same port must not wait for the old one's
    // connections in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.fd(), 128) != 0) {
      last = errno;
      continue;
    }
    return s;
  }
  return fail(io(last));
}

std::string addr_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // The brackets keep the colons of the address apart from the one before the port.
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(v6->sin6_port));
    return out;
  }
  return "?";
}

std::string peer_text(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  return addr_text(a);
}

// Clamps to 1 ms at least, because a zero receive timeout on a socket means waiting without end.
// Zero and negative durations therefore become the shortest wait, and very long ones stop at the
// 32-bit maximum.
uint32_t ms32(std::chrono::milliseconds d) {
  return static_cast<uint32_t>(std::clamp<int64_t>(d.count(), 1, int64_t{UINT32_MAX}));
}

// What a connection thread owns.
struct ConnArgs {
  tls::ServerConfig tls;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Hub> hub;
  tls::TcpStream socket;
  uint64_t id = 0;
  std::string key;  // its share of the places before login
};

void run_connection(ConnArgs& a) {
  Hub& hub = *a.hub;
  bool counted = true;
  // Gives back the place before login exactly once: at login if it comes to that, otherwise when
  // the connection ends. The flag keeps the second call from lowering the count again.
  const auto uncount = [&] {
    if (counted) hub.leave(a.key);
    counted = false;
  };
  const std::string peer = peer_text(a.socket.fd());
  // Taken now because the socket is moved into the stream below, while on_login still needs the
  // descriptor number.
  const int fd = a.socket.fd();
  const auto timed_out = [&] { return hub.expired(a.id); };
  {
    std::optional<tls::Stream> stream;
    Result<void> setup = a.socket.set_timeouts(ms32(hub.limits().login_window), 0);
    if (setup) setup = a.socket.set_nodelay();
    if (!setup) {
      ended(peer, setup.error());
    } else {
      auto accepted = tls::Stream::accept(a.tls, std::move(a.socket));
      if (!accepted) {
        // When the watchdog shuts the socket down, the handshake fails with whatever error that
        // causes; the log names the timeout instead.
        ended(peer, timed_out() ? io(ETIMEDOUT) : accepted.error());
      } else {
        stream.emplace(std::move(*accepted));
      }
    }
    if (stream) {
      Transport t;
      t.stream = &*stream;
      t.peer = peer;
      t.expired = timed_out;
      t.on_login = [&]() -> Result<void> {
        uncount();
        const uint32_t ms = ms32(hub.limits().idle);
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. From
        // login on, the idle limit replaces the login window as receive timeout.
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(io(errno));
        return {};
      };
      t.close_notify = [&] { stream->close_notify(); };
      // The watchdog's deadline covers the handshake and the first frame together. After that only
      // the socket's own timeout limits a read.
      t.first_frame = [&] { hub.disarm(a.id); };
      t.begin_request = [&] { return hub.begin_request(a.id); };
      t.end_request = [&] { hub.end_request(a.id); };
      converse(a.shared, hub, t);
    }
    // Comes after the conversation because timed_out looks the connection up by id and would
    // answer false once the entry is gone.
    hub.remove(a.id);
  }
  uncount();
}

void* connection_main(void* p) {
  pthread_setname_np(pthread_self(), "orvalin-conn");
  std::unique_ptr<ConnArgs> a(static_cast<ConnArgs*>(p));
  run_connection(*a);
  // Keeps the hub alive past the arguments. Once thread_ended has been called the server may drop
  // its own reference, so this one can be the last and the hub's destructor may then run on this
  // thread.
  std::shared_ptr<Hub> hub = std::move(a->hub);
  // The shared state goes before the hub hears of the end: a stop that
  // returns has every connection's hold on the store released.
  a.reset();
  tls::release_thread_state();
  hub->thread_ended();
  return nullptr;
}

bool spawn(std::unique_ptr<ConnArgs> args) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const bool ok = pthread_create(&t, &attr, &connection_main, args.get()) == 0;
  pthread_attr_destroy(&attr);
  // The new thread owns the arguments now and may already have freed them; release only forgets
  // the pointer. On failure they are freed here, which closes the socket.
  if (ok) (void)args.release();
  return ok;
}

}  // namespace

// ---- init and log ----

Result<std::string> init(const std::filesystem::path& dir, std::string_view admin, std::string_view password,
                         const std::vector<std::string>& names, std::string_view title,
                         std::vector<std::pair<std::string, std::string>>* set_aside) {
  // A bad title is refused before the costly password hash. The cleaned name is not needed here,
  // as init_hashed checks again and keeps it.
  ORV_TRY(model::check_server_name(title));
  ORV_ASSIGN(std::string hash, auth::hash_password(password));
  return init_hashed(dir, admin, hash, names, title, set_aside);
}

Result<std::string> init_hashed(const std::filesystem::path& dir, std::string_view admin, std::string_view hash,
                                const std::vector<std::string>& names, std::string_view title,
                                std::vector<std::pair<std::string, std::string>>* set_aside) {
  ORV_ASSIGN(std::string name, model::check_server_name(title));
  std::vector<std::string> hosts;
  for (const std::string& n : names) {
    // Blank names are dropped after trimming, so " a " and "" give just "a". If nothing is left,
    // the certificate is made for localhost.
    std::string t = trim(n);
    if (!t.empty()) hosts.push_back(std::move(t));
  }
  if (hosts.empty()) hosts.emplace_back("localhost");
  const std::filesystem::path db = store::Store::db_path(dir);
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the database's path counts as an
  // existing file and stops the init.
  if (orvdb::platform::fs().lstat(db.c_str(), &st) == 0) {
    return fail(Error::msg("INVALID.file_exists", {{"path", db.string()}}));
  }
  // TLS files without a database were left by an init cut short. They are
  // kept, as the database's side files are, under a name that says so.
  std::vector<std::pair<std::string, std::string>> moved;
  const std::string tls_folder = tls::tls_dir(dir).string();
  if (orvdb::platform::fs().lstat(tls_folder.c_str(), &st) == 0) {
    auto aside = orvdb::fileutil::move_aside(tls_folder, ".without-database");
    if (!aside) return fail(Error::from_engine_path(std::move(aside.error())));
    moved.emplace_back(tls_folder, std::move(*aside));
    // Makes the rename durable before new TLS files are written under the old name.
    auto synced = orvdb::fileutil::sync_dir(dir.string(), orvdb::platform::Durability::Fsync);
    if (!synced) return fail(Error::from_engine_path(std::move(synced.error())));
  }
  std::string fingerprint;
  // Runs while the store is being created. It also fills the fingerprint, which is therefore only
  // meaningful once create has succeeded.
  auto setup = [&](store::Store& s) -> Result<void> {
    ORV_TRY(s.add_user(admin, model::Role::admin, model::AccountKind::human, hash));
    ORV_TRY(s.set_server_name(name));
    ORV_ASSIGN(fingerprint, tls::init_server_tls(dir, hosts));
    return {};
  };
  ORV_ASSIGN(store::Store made, store::Store::create(dir, store::StoreRole::server, setup));
  for (const auto& m : made.db().set_aside) moved.push_back(m);
  ORV_TRY(std::move(made).close());
  // Written only when all went well; after an error the caller's list is unchanged.
  if (set_aside) *set_aside = std::move(moved);
  return fingerprint;
}

std::string log_line(uint64_t now_ms, std::string_view peer, std::string_view text) {
  std::string line = "[";
  line += orvdb::civil::utc_text(now_ms);
  line += "] ";
  line.append(peer);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  return line;
}

void log(std::string_view peer, std::string_view text) {
  const std::string line = log_line(model::now_ms(), peer, text);
  // One call per line: stdio's own lock keeps lines of threads apart.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ended(std::string_view peer, const Error& e) { log(peer, "connection ended: " + e.to_string()); }

// Builds the key under which a peer's connections before login are counted. An IPv4 address counts
// by itself, also when it arrives mapped into IPv6, so both forms share one count. For other IPv6
// addresses the last 8 of the 16 bytes are cleared, so a whole /64 network shares one count and
// changing the host part gains no further places.
std::string peer_key(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, host, sizeof host);
    return host;
  }
  if (a.ss_family == AF_INET6) {
    in6_addr net = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&net)) {
      ::inet_ntop(AF_INET, &net.s6_addr[12], host, sizeof host);
      return host;
    }
    std::memset(&net.s6_addr[8], 0, 8);
    ::inet_ntop(AF_INET6, &net, host, sizeof host);
    return std::string(host) + "/64";
  }
  return "?";
}

// ---- Hub ----

Hub::Hub(Limits limits)
    : limits_(std::move(limits)), frames_(limits_.frame_budget, limits_.frame_wait) {
  warm_stand_in_hash();
  // hardware_concurrency may return 0, so at least one verifier is made; with none, every call of
  // verify would wait forever.
  const unsigned n = limits_.verifiers != 0 ? limits_.verifiers : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    verifiers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "orvalin-verify");
      verifier();
    });
  }
}

Hub::~Hub() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  // The watchdog is joined first because it walks the connections; after that they can be closed
  // without the lock.
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& [id, c] : conns_) ::close(c.fd);
  {
    std::lock_guard<std::mutex> g(verify_mu_);
    quit_verifiers_ = true;
  }
  jobs_cv_.notify_all();
  for (std::thread& t : verifiers_) t.join();
}

bool Hub::verify(std::string_view password, std::string_view phc) {
  // The job lives on the caller's stack and only views its strings. That holds because the caller
  // does not return before the job is done.
  Job job{password, phc};
  {
    std::lock_guard<std::mutex> g(verify_mu_);
    jobs_.push_back(&job);
  }
  jobs_cv_.notify_one();
  std::unique_lock<std::mutex> g(verify_mu_);
  // All callers wait on the same condition variable, so the verifier wakes all of them and each
  // checks its own job.
  done_cv_.wait(g, [&] { return job.done; });
  return job.ok;
}

void Hub::verifier() {
  std::unique_lock<std::mutex> g(verify_mu_);
  for (;;) {
    jobs_cv_.wait(g, [&] { return quit_verifiers_ || !jobs_.empty(); });
    // Leaves only when the queue is empty, so jobs queued before the quit are still answered.
    if (jobs_.empty()) return;
    Job* job = jobs_.front();
    jobs_.pop_front();
    // The hash is computed without the lock, so several verifiers can work at once and callers can
    // go on queueing.
    g.unlock();
    const bool ok = limits_.verify ? limits_.verify(job->password, job->phc) : auth::verify_password(job->password, job->phc);
    g.lock();
    job->ok = ok;
    // Set under the mutex and followed by no further use of the job: once the lock is released,
    // the caller may return and the job is gone.
    job->done = true;
    done_cv_.notify_all();
  }
}

// Takes one place before login for the peer, limited per key and in total. Each success must be
// matched by one leave; a refusal changes neither count.
bool Hub::admit(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t& mine = per_peer_[key];
  if (mine >= kMaxBeforeLoginPerPeer) return false;
  // Connection threads lower the count without the lock: only room appears.
  uint32_t n = before_login_.load();
  for (;;) {
    if (n >= kMaxBeforeLogin) {
      // The lookup above created an entry at zero for a new peer. It is removed again, so refused
      // peers do not make the map grow.
      if (mine == 0) per_peer_.erase(key);
      return false;
    }
    // A failed exchange loads the current count into n, so the next turn checks the limit again.
    if (before_login_.compare_exchange_weak(n, n + 1)) break;
  }
  ++mine;
  return true;
}

void Hub::leave(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  before_login_.fetch_sub(1);
  if (auto it = per_peer_.find(key); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

// Registers the socket and starts its login deadline. Without a result nothing was registered, and
// the caller must give the admitted place back.
std::optional<uint64_t> Hub::add(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  // Checked under the mutex drain also takes: a connection is either registered in time to be shut
  // down there, or refused here.
  if (stopping_.load()) return std::nullopt;
  // A descriptor of its own: a stop or the watchdog can never shut down a
  // number that the connection closed and the system gave to another file.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  const uint64_t id = ++next_;
  conns_[id] = Conn{own, std::chrono::steady_clock::now() + limits_.login_window, false, false};
  // Wakes the watchdog, which may be waiting without a deadline or for a later one. Threads
  // waiting for the count share this condition variable, hence notify_all.
  cv_.notify_all();
  return id;
}

void Hub::disarm(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) it->second.deadline.reset();
}

bool Hub::expired(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.expired;
}

void Hub::remove(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) {
    ::close(it->second.fd);
    conns_.erase(it);
  }
}

bool Hub::begin_request(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  // drain sets the flag under the same mutex, so a request is either marked busy before the drain
  // looks, and spared, or not begun at all.
  if (stopping_.load()) return false;
  if (auto it = conns_.find(id); it != conns_.end()) it->second.busy = true;
  return true;
}

void Hub::end_request(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = conns_.find(id); it != conns_.end()) it->second.busy = false;
}

void Hub::thread_started() {
  std::lock_guard<std::mutex> g(mu_);
  ++threads_;
}

void Hub::thread_ended() {
  std::lock_guard<std::mutex> g(mu_);
  --threads_;
  cv_.notify_all();
}

void Hub::drain() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_.store(true);
    // A connection between two requests ends now; one handling a request
    // sends its reply and then ends by itself.
    for (auto& [id, c] : conns_)
      if (!c.busy) ::shutdown(c.fd, SHUT_RDWR);
  }
  // Only readers of frames wait for the budget, and none of them is
  // handling a request: they end too, without their wait.
  frames_.close();
}

// Cuts busy connections too. It only shuts the sockets down; the blocked reads and writes then
// fail and each thread closes its own descriptor.
void Hub::stop_all() {
  std::lock_guard<std::mutex> g(mu_);
  stopping_.store(true);
  for (auto& [id, c] : conns_) ::shutdown(c.fd, SHUT_RDWR);
}

void Hub::wait_threads() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return threads_ == 0; });
}

bool Hub::wait_threads_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, d, [&] { return threads_ == 0; });
}

void Hub::start_watchdog() {
  watchdog_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orvalin-login");
    watch();
  });
}

// One thread watches all login deadlines. It holds the mutex except while waiting, and after each
// wake it goes through the connections again, so an early or needless wake does no harm.
void Hub::watch() {
  std::unique_lock<std::mutex> g(mu_);
  while (!quit_) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [id, c] : conns_) {
      if (!c.deadline) continue;
      if (*c.deadline <= now) {
        // Ends the handshake or frame read in progress, however slowly the
        // peer dribbles its bytes.
        ::shutdown(c.fd, SHUT_RDWR);
        // Set before the mutex is released, so a connection thread woken by the shutdown finds
        // itself expired when it asks.
        c.expired = true;
        c.deadline.reset();
      } else if (!next || *c.deadline < *next) {
        // Keeps the earliest deadline still ahead: with 3 s and 7 s to go, the wait is 3 s.
        next = c.deadline;
      }
    }
    if (next) {
      cv_.wait_until(g, *next);
    } else {
      cv_.wait(g);
    }
  }
}

// ---- Server ----

Server::~Server() {
  // A server that was moved from has no hub and nothing to stop.
  if (!hub_) return;
  listener_.reset();
  hub_->drain();
  if (shared_) shared_->interrupt_waits();
  // Requests in progress get the grace period. After it every socket is shut down and the wait has
  // no limit, so no connection thread is left when the destructor returns.
  if (!hub_->wait_threads_for(hub_->limits().stop_grace)) {
    hub_->stop_all();
    hub_->wait_threads();
  }
}

Result<Server> Server::open(const std::filesystem::path& dir, std::string_view listen, Limits limits) {
  // A peer that closes must give a failed write, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);

  // A wrong address is refused before anything is opened.
  ORV_ASSIGN(tls::HostPort where, listen_address(listen));
  ORV_ASSIGN(store::Store st, store::Store::open(dir));
  if (st.role() != store::StoreRole::server) {
    (void)std::move(st).close();
    return fail(Error::msg("INVALID.not_server_db", {{"path", dir.string()}}));
  }
  ORV_ASSIGN(tls::ServerConfig config, tls::server_config(dir));
  ORV_ASSIGN(tls::TcpStream listener, bind_listener(listen, where));
  ORV_TRY(st.limiter_seed_all());
  health::start(store::Store::db_path(dir).string());
  Server s;
  s.tls_ = std::move(config);
  s.shared_ = Shared::create(std::move(st));
  Shared::watch_health(s.shared_);
  // The hub starts threads, so it is made after the last step that can return an error.
  s.hub_ = std::make_shared<Hub>(std::move(limits));
  s.hub_->start_watchdog();
  s.listener_ = std::move(listener);
  return s;
}

// Asks the socket instead of repeating the configured text: with port 0 the system has chosen the
// port, and only this tells which.
Result<std::string> Server::local_addr() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(io(errno));
  return addr_text(a);
}

// Takes the server by value, so every return runs its destructor and drains the connections. The
// schedule is declared later and so goes first: its cycle ends before the draining starts.
Result<void> Server::serve_until(Server server, std::shared_ptr<std::atomic<bool>> stop) {
  const int lfd = server.listener_.fd();
  const int flags = ::fcntl(lfd, F_GETFL);
  // A blocking accept would keep the loop from looking at the stop flag until the next connection
  // came.
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(io(errno));
  Hub& hub = *server.hub_;
  // Stopped (waiting for a cycle in progress) when serving ends.
  std::unique_ptr<BackupSchedule> schedule =
      BackupSchedule::start(server.shared_, ScheduleOptions{hub.limits().backup_every, {}});
  const int idle_ms = static_cast<int>(ms32(hub.limits().accept_idle));
  while (!stop->load()) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    tls::TcpStream sock(::accept4(lfd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC));
    if (!sock.valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        // Waiting in poll rather than sleeping takes a connection at once.
        pollfd p{lfd, POLLIN, 0};
        (void)::poll(&p, 1, idle_ms);
        continue;
      }
      const std::string line = std::string("accept: ") + std::strerror(err) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      // Out of descriptors and the like: going on at once would spin.
      std::this_thread::sleep_for(hub.limits().accept_idle);
      continue;
    }
    std::string key = peer_key(from);
    if (!hub.admit(key)) continue;  // closed at once
    const int sflags = ::fcntl(sock.fd(), F_GETFL);
    // Some systems hand the listener's nonblocking flag on to accepted sockets, while the
    // connection's timeouts need a blocking one.
    if (sflags < 0 || ::fcntl(sock.fd(), F_SETFL, sflags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      hub.leave(key);
      return fail(io(err));
    }
    const std::optional<uint64_t> id = hub.add(sock.fd());
    if (!id) {
      hub.leave(key);
      continue;
    }
    auto args = std::make_unique<ConnArgs>();
    args->tls = server.tls_;
    args->shared = server.shared_;
    args->hub = server.hub_;
    args->socket = std::move(sock);
    args->id = *id;
    args->key = key;
    // Counted before the thread exists; counting inside it would let a stop see zero while the
    // thread was just starting.
    hub.thread_started();
    if (!spawn(std::move(args))) {
      // Dropped with its arguments: the socket is closed and not counted.
      hub.remove(*id);
      hub.leave(key);
      hub.thread_ended();
    }
  }
  return {};
}

namespace {

// A stop signal that reached a thread which had not blocked it.
std::atomic<int> g_stray_signal{0};

// Only stores to an atomic integer, because little else is permitted inside a signal handler.
void note_stop_signal(int sig) { g_stray_signal.store(sig); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// To be called before other threads are started, since a new thread inherits the signal mask. The
// handlers are for threads that have the signals unblocked anyway: they note the signal where the
// default action would end the process.
void block_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<int> Server::run(Server server) {
  // A reference of its own, so the store can still be closed after the server has been dropped.
  std::shared_ptr<Shared> shared = server.shared_;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> caught{0};
  std::thread signals([&] {
    pthread_setname_np(pthread_self(), "orvalin-signals");
    const sigset_t set = stop_signals();
    const timespec tick{0, 50'000'000};
    while (!stop->load()) {
      int sig = ::sigtimedwait(&set, nullptr, &tick);
      // A timeout also gives a negative result. Each tick of 50 ms thus picks up a signal noted by
      // the handler and clears it.
      if (sig < 0) sig = g_stray_signal.exchange(0);
      if (sig > 0) {
        caught.store(sig);
        stop->store(true);
      }
    }
  });
  // The server is dropped inside: connections are drained before it returns.
  Result<void> served = serve_until(std::move(server), stop);
  // Serving may have ended by an error with no signal; without this the signal thread would go on
  // and the join would never return.
  stop->store(true);
  signals.join();
  if (!served) return fail(std::move(served.error()));
  {
    // The connection threads are finished by now, so the store can be closed and its error
    // reported.
    ORV_ASSIGN(Access<store::Store> st, shared->lock());
    ORV_TRY(std::move(*st).close());
  }
  // Serving ends without error only after the signal thread has set the flag, so this is the
  // number of the signal.
  return caught.load();
}

// ---- Running ----

Result<Running> Running::start(const std::filesystem::path& dir, std::optional<std::string_view> listen,
                               Limits limits) {
  std::string addr = listen ? trim(*listen) : std::string();
  // A missing address and a blank one both fall back to the default.
  if (addr.empty()) addr = std::string(kDefaultListen);
  ORV_ASSIGN(Server server, Server::open(dir, addr, std::move(limits)));
  // Read before the server is moved into the thread, after which it can no longer be asked.
  ORV_ASSIGN(std::string bound, server.local_addr());
  ORV_ASSIGN(tls::Der ca, tls::load_cert(tls::tls_dir(dir) / "ca.crt"));
  Running r;
  r.dir_ = dir;
  r.address_ = std::move(bound);
  r.fingerprint_ = tls::fingerprint(ca);
  r.shared_ = server.shared();
  r.stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    r.thread_.emplace([srv = std::move(server), stop = r.stop_]() mutable {
      pthread_setname_np(pthread_self(), "orvalin-server");
      Result<void> served = Server::serve_until(std::move(srv), std::move(stop));
      // The caller has long returned, so an error of the serving thread can only be printed.
      if (!served) {
        const std::string line = "server: " + served.error().to_string() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    });
  } catch (const std::system_error& e) {
    return fail(io(e.code().value()));
  }
  return r;
}

// Returns once the serving thread has drained its connections and ended, then lets go of the
// store. A second call finds no thread and does nothing more.
void Running::stop_now() {
  if (stop_) stop_->store(true);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  shared_.reset();
}

}  // namespace orvalin::server
