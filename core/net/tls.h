// TLS of client and server: the server directory's own small certificate
// authority, the configurations of both ends, the pinned-CA and capturing
// verifiers, probing a server for its CA, and the TLS byte stream that
// frames travel on. OpenSSL 3 underneath.
//
// Every server directory carries a "tls" folder (0700) with "ca.key",
// "ca.crt", "server.key" and "server.crt". Keys are PKCS #8 PEM written 0600
// from the first byte ("<name>.part" created exclusively without following
// links, synced, renamed, folder synced); certificates are written the same
// way with the default mode. A client trusts exactly one CA: the chain must
// lead to it, the server's name is not checked (servers are reached by any
// of their addresses), every other objection refuses the connection.
//
// Both ends speak TLS 1.3 only; no client certificates; the server name
// indication is sent for DNS names, never for IP literals.
//
// Failures of the library (its error queue, verification results) become
// `Error::tls` with the library's text, or the coded TLS_ERROR keys listed at
// each call; the library's error queue is emptied after each failure.
//
// Configurations are immutable once built and shared between threads; a
// `Stream` is used by one thread at a time. The library writes to the socket
// with write(2): the program ignores SIGPIPE at start, so a closed peer gives
// an error value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/frame.h"
#include "core/net/socket.h"
#include "core/store/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;
struct ossl_provider_st;

namespace orvalin::tls {

using Der = std::vector<uint8_t>;

// The "tls" folder of a server directory.
std::filesystem::path tls_dir(const std::filesystem::path& server_dir);

// Creates the CA and the server certificate for `names` (host names or IP
// addresses, at least one) and returns the CA's fingerprint. The validity
// starts on 1 January of the year derived from `now_ms` (see `cert_year`).
// INVALID.server_name_needed; INVALID.file_exists {path} when "ca.crt" exists
// (nothing is written then); TLS_ERROR.generate {what, detail}; I/O errors of
// the writes (files written before a failure stay).
Result<std::string> init_server_tls(const std::filesystem::path& server_dir, const std::vector<std::string>& names);
Result<std::string> init_server_tls(const std::filesystem::path& server_dir, const std::vector<std::string>& names,
                                    uint64_t now_ms);

// 1970 + whole(D / 365.2425) for the whole days D since the epoch: the
// current year except on 1 January of some leap years.
int cert_year(uint64_t now_ms);

// A built configuration, shared by handle.
struct ServerConfig {
  std::shared_ptr<ssl_ctx_st> ctx;
};
struct ClientConfig {
  std::shared_ptr<ssl_ctx_st> ctx;
};

// Chain [server.crt, ca.crt] with server.key. TLS_ERROR.file,
// TLS_ERROR.server_key {detail}, library errors.
Result<ServerConfig> server_config(const std::filesystem::path& server_dir);
// Trusts only the first certificate of `ca_file` (verifier `PinnedCa`).
// TLS_ERROR.file, TLS_ERROR.trust_anchor {detail}, library errors.
Result<ClientConfig> client_config(const std::filesystem::path& ca_file);

// The pinned-CA verifier: a certificate store holding only the CA, purpose
// TLS server, no host check.
struct PinnedCa {
  std::shared_ptr<x509_store_st> inner;
  std::string debug() const;
};

// The capturing verifier of a probe: keeps the chain the server presented
// last (end-entity first, DER each) and accepts it. The library still checks
// the handshake signature, so the server proves it holds the end-entity key.
struct Capture {
  std::mutex mu;
  std::vector<Der> chain;
  std::string debug();
};

// The TLS server name of "host:port", "[v6]:port" or "host".
struct ServerName {
  std::string host;
  bool is_ip = false;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};
// INVALID.server_name {addr} when the host is neither a DNS name nor an IP
// address.
Result<ServerName> server_name(std::string_view addr);

// The probed CA of a server.
struct Probe {
  Der ca;
  std::string fingerprint;

  // Writes the CA as PEM (parent folders created); I/O errors.
  Result<void> save_ca(const std::filesystem::path& path) const;
  // The fingerprint's first 6 hex digits, lower case.
  std::string short_id() const;
};

// Handshakes over the connected `stream` with the capturing verifier,
// closes it, and checks that the first certificate leads to the second.
// INVALID.server_name, TLS_ERROR.connect {addr, detail}, TLS_ERROR.no_ca
// {addr}, TLS_ERROR.ca {detail}, TLS_ERROR.chain_invalid {addr, detail}.
Result<Probe> probe(std::string_view addr, TcpStream stream);

// SHA-256 of the DER bytes as 32 upper-case hex pairs joined by ":".
std::string fingerprint(std::span<const uint8_t> der);

// The DER bytes of the first certificate of a PEM file; sections before it
// are skipped. TLS_ERROR.file {path, detail}.
Result<Der> load_cert(const std::filesystem::path& path);
// The fingerprint of the certificate in a PEM file (load_cert's errors).
Result<std::string> ca_fingerprint(const std::filesystem::path& path);
// The same over PEM text in memory (`path` only names it in errors).
Result<Der> cert_from_pem(std::string_view pem, const std::string& path);
// The PEM text of a certificate: 64-character Base64 lines, final line feed.
std::string cert_pem(std::span<const uint8_t> der);
// Base64 of the bytes in lines of 64 characters joined by line feeds.
std::string base64_lines(std::span<const uint8_t> bytes);

// Writes a secret: "<path>.part" created exclusively with mode 0600 without
// following links, synced, renamed over `path`, folder synced. I/O errors.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// One TLS connection over a TCP socket, as a frame stream. Dropping it sends
// the close notification once (failures ignored) and closes the socket.
class Stream final : public protocol::ByteStream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // Handshakes as a client; a DNS name is sent as server name indication.
  // TLS errors of the library for the setup; TLS_ERROR.connect {addr,
  // detail} for the handshake (a refused certificate included).
  static Result<Stream> connect(const ClientConfig& config, std::string_view addr, const ServerName& name,
                                TcpStream socket);
  // Handshakes as a server. A failing handshake is a TLS error.
  static Result<Stream> accept(const ServerConfig& config, TcpStream socket);

  // false at a clean close and at an unclean end alike; a socket time-out
  // is the I/O error.
  Result<bool> read_exact(std::span<uint8_t> out) override;
  // Bytes wait in the stream until flush (or until 16 KiB are waiting); a
  // failed flush drops what waited.
  Result<void> write_all(std::span<const uint8_t> data) override;
  Result<void> flush() override;

  // The certificates the peer presented, end-entity first.
  std::vector<Der> peer_chain() const;
  // Sends the close notification (once; failures ignored).
  void close_notify() noexcept;

 private:
  Stream(ssl_st* ssl, TcpStream socket) noexcept;
  ssl_st* ssl_ = nullptr;
  TcpStream socket_;
  bool closed_ = false;
  std::vector<uint8_t> out_;
  static constexpr size_t kWriteBuffer = 16 * 1024;
};

// The library's default cryptographic provider, loaded once for the process.
std::shared_ptr<ossl_provider_st> provider();

// Frees what the TLS library keeps for the calling thread (its error queue,
// its random generators). A thread that signals its end to others calls it
// first: otherwise that memory is freed only after the signal, and a process
// that exits in between loses it.
void release_thread_state();

// The library's error queue as one text ("; " between entries), emptied;
// `fallback` when it was empty.
std::string take_errors(std::string_view fallback);

}  // namespace orvalin::tls
