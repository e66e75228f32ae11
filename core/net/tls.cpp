/*
 * Makes a private CA and a server certificate on disk, builds TLS 1.3 configurations from such
 * files and runs blocking TLS connections over an owned socket. The server sends its CA along with
 * its own certificate, which lets probe fetch the CA from a running server and save_ca store it
 * for client_config to trust. Certificates pass between these parts as DER bytes and reach the
 * disk as PEM. OpenSSL reports through a per-thread error queue and through errno, so the
 * connection code clears the queue before a handshake and reads errno right after a call;
 * take_errors turns the queue into the text of an error.
 */
#include "core/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/store/model.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/crypto.h"

namespace orvalin::tls {
namespace {

using error::Error;
namespace fu = orvdb::fileutil;

// PEM files read whole are small; a larger one is not ours.
constexpr uint64_t kMaxPemBytes = 1u << 20;

// Makes a stateless deleter out of a free function, so the owning pointers below need no function
// pointer of their own. unique_ptr calls it for non-null pointers only.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;


Der to_der(X509* x) {
  // The first call asks for the length, the second encodes. i2d_X509 moves the pointer it is given
  // past the output, so it gets a copy of the start. A failure gives an empty result.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  Der out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

X509Ptr from_der(std::span<const uint8_t> der) {
  // Null means failure, with the reason left on the OpenSSL queue for the caller's take_errors.
  // d2i_X509 moves p past what it parsed, which the check for trailing bytes relies on.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate mean it is not one certificate.
  if (x != nullptr && p != der.data() + der.size()) {
    X509_free(x);
    // The parse itself succeeded, so the queue has no reason to show; this entry gives take_errors
    // something to report.
    ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "trailing bytes after the certificate");
    return nullptr;
  }
  return X509Ptr(x);
}

// Days since the epoch of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and January and February belong to the
  // year before. For 1 January 2024, y becomes 2023, era 5, yoe 23, doy 306 and doe 8706: 730485 +
  // 8706 - 719468 = 19723 days.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is first lowered by 399 to get the floor;
  // yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Midnight UTC on 1 January: 2024 gives 19723 * 86400 = 1704067200.
time_t new_year(int year) { return static_cast<time_t>(days_from_civil(year, 1, 1) * 86400); }

bool is_ip(const std::string& s) {
  // 16 bytes hold either form, IPv6 being the larger. The test is on the text alone, without a
  // look-up; brackets or a port make it false.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Letters, digits, "-" and "_" in labels of 1 to 63 bytes, not beginning or
// ending with "-"; 253 bytes at most; one final dot allowed.
bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The loop runs while start equals the size too, so that an empty label after a last dot is
  // seen: "a.." loses one dot above, and "a." then gives "a" and an empty label, which is refused.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

Error generate_error(std::string_view what, std::string_view fallback = "failed") {
  // take_errors empties the queue, so these details cannot turn up again in a later, unrelated
  // error.
  return Error::msg("TLS_ERROR.generate", {{"what", std::string(what)}, {"detail", take_errors(fallback)}});
}

Result<void> add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value, std::string_view what) {
  // The context supplies the subject and issuer for values computed from them, such as "hash".
  // X509_add_ext stores a copy, so ext is freed here whether or not the adding worked.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return fail(generate_error(what));
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(generate_error(what));
  return {};
}

// Version 3, a random positive 128-bit serial, the validity and the key.
Result<X509Ptr> new_cert(EVP_PKEY* key, int year, int years, std::string_view what) {
  X509Ptr x(X509_new());
  // The version field counts from zero: 2 means version 3, the one that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return fail(generate_error(what));
  ORV_ASSIGN(auto serial, orvdb::crypto::random_bytes(16));
  // A clear top bit keeps the number positive, and a set low bit keeps the first byte from being
  // zero, so the serial keeps its full 16 bytes: 0x80 becomes 0x01 and 0xfe becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr)
    return fail(generate_error(what));
  // Validity runs from one new year to another: year 2023 with 10 years ends as 2033 begins.
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), new_year(year)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), new_year(year + years)) == nullptr ||
      X509_set_pubkey(x.get(), key) != 1)
    return fail(generate_error(what));
  return x;
}

Result<void> add_name(X509_NAME* name, const char* field, const std::string& value, std::string_view what) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return fail(generate_error(what));
  return {};
}

Result<std::string> key_pem(EVP_PKEY* key, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the text is the key in the clear; callers store it
  // with write_private.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(generate_error(what));
  // data points into the buffer of the BIO, which is freed on return, hence the copy into a
  // string.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(n));
  return out;
}

// A public file (a certificate) written like a private one but readable by
// others: the default mode.
Result<void> write_public(const std::filesystem::path& path, std::string_view bytes) {
  const std::string target = path.string();
  const std::string part = target + ".part";
  // Clears away a part file left by a run that stopped midway; ENOENT, nothing to remove, is the
  // normal case.
  if (orvdb::platform::fs().unlink(part.c_str()) != 0 && errno != ENOENT)
    return fail(Error::from_engine_path(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(errno), part)));
  auto fd = fu::create_exclusive(part, 0644);
  if (!fd) return fail(Error::from_engine_path(std::move(fd.error())));
  // Each step runs only if the one before it succeeded, so step ends up holding the first error.
  // The bytes are synced before the rename, so that the final name does not come to stand for a
  // file whose content is not yet on disk.
  auto step = fu::write_all(fd->get(), bytes, part);
  if (step) step = fu::sync_file(fd->get(), orvdb::platform::Durability::Fsync);
  if (step) step = fd->close(part);
  if (step) step = fu::rename_file(part, target, false);
  if (!step) {
    // The result of this unlink is ignored, since the error worth reporting is the one already in
    // step.
    orvdb::platform::fs().unlink(part.c_str());
    return fail(Error::from_engine_path(std::move(step.error())));
  }
  // The rename is a change to the directory, so the directory is synced as well. When this fails
  // the error is returned although the file already has its final name.
  if (auto s = fu::sync_dir(fu::parent_dir(target), orvdb::platform::Durability::Fsync); !s)
    return fail(Error::from_engine_path(std::move(s.error())));
  return {};
}

// The subject alternative names, built as structures: a name never passes
// through the library's configuration-text parser.
Result<void> add_san(X509* x, const std::vector<std::string>& names) {
  // gens owns every name pushed onto it and frees them all on any return; a name not yet pushed
  // must be freed by hand.
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return fail(generate_error("server name"));
  for (const std::string& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) return fail(generate_error("server name"));
    if (is_ip(n)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
      if (ip == nullptr) {
        GENERAL_NAME_free(g);
        return fail(generate_error("server name"));
      }
      // set0 hands the value over to g, so from here freeing g frees it too. The same holds for
      // the DNS string below.
      GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (s == nullptr || ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(g);
        return fail(generate_error("server name"));
      }
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
    }
    if (sk_GENERAL_NAME_push(gens.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return fail(generate_error("server name"));
    }
  }
  // The names are encoded into the certificate, not handed over, so gens is still freed here. The
  // 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail(generate_error("server name"));
  return {};
}

// Accepts what the store accepts; a host-name objection never refuses (the
// server is reached by any of its addresses, the CA is what is pinned).
int pinned_verify(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this as it checks the chain, with ok telling its own verdict; returning 0 ends
  // the handshake.
  if (ok == 1) return 1;
  const int err = X509_STORE_CTX_get_error(ctx);
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // The stored error is cleared as well, because SSL_get_verify_result reports it later and
    // Stream::connect reads that.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return 0;
}

// Keeps the presented chain and accepts it.
int capture_verify(X509_STORE_CTX* ctx, void* arg) {
  // Stands in for the whole of OpenSSL's chain check during a probe. It judges nothing: probe
  // verifies the kept chain itself after the handshake. arg is the Capture of probe, which has to
  // outlive the connection.
  auto* cap = static_cast<Capture*>(arg);
  std::vector<Der> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf != nullptr) chain.push_back(to_der(leaf));
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* c = sk_X509_value(rest, i);
    // The untrusted stack normally begins with the leaf, which is already in chain; skipping it
    // puts the next certificate sent at index 1, where probe looks for the CA.
    if (i == 0 && leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
    chain.push_back(to_der(c));
  }
  // The chain is complete before the lock is taken, so the mutex covers just the assignment.
  std::lock_guard<std::mutex> lock(cap->mu);
  cap->chain = std::move(chain);
  return 1;
}

Result<CtxPtr> tls13_ctx(const SSL_METHOD* method) {
  // The same version as minimum and maximum leaves TLS 1.3 as the only one offered or accepted; an
  // older peer fails the handshake.
  CtxPtr ctx(SSL_CTX_new(method));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return fail(Error::tls(take_errors("cannot build the TLS configuration")));
  return ctx;
}

// A store whose only trust anchor is the CA, checking for TLS servers.
Result<StorePtr> anchor_store(X509* ca, const char* key) {
  // The store takes a reference of its own to ca, so the caller still frees its own. key names the
  // error message to use, as client_config and probe report this failure differently.
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), ca) != 1 ||
      X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_SERVER) != 1)
    return fail(Error::msg(key, {{"detail", take_errors("cannot build the certificate store")}}));
  return store;
}

// release gives up ownership without freeing; from then on the last shared_ptr copy calls
// SSL_CTX_free.
std::shared_ptr<SSL_CTX> share(CtxPtr ctx) { return std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free); }

// Whether a call failed only because a signal interrupted the socket call
// under it: then it is made again. A time-out (EAGAIN) is not this.
bool interrupted(SSL* ssl, int ret, int saved_errno) {
  // saved_errno has to be read right after the failed call and errno set to 0 before it; otherwise
  // an old EINTR could cause a retry.
  if (saved_errno != EINTR) return false;
  const int e = SSL_get_error(ssl, ret);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_SYSCALL) return false;
  ERR_clear_error();
  return true;
}

Error stream_error(SSL* ssl, int ret, std::string_view what) {
  // errno is taken first, before another call can change it, so callers must bring it here as the
  // failed call left it. SSL_get_error also needs the error queue still untouched.
  const int saved = errno;
  const int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_SYSCALL && saved != 0) {
    ERR_clear_error();
    return Error::io_errno(saved);
  }
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // A blocking socket asks to retry only when its time-out ran out.
    ERR_clear_error();
    return Error::io_errno(saved != 0 ? saved : ETIMEDOUT);
  }
  return Error::tls(take_errors(what));
}

}  // namespace

// Frees what OpenSSL keeps for the calling thread, such as its error queue; other threads are not
// affected.
void release_thread_state() { OPENSSL_thread_stop(); }

std::string take_errors(std::string_view fallback) {
  // Takes entries oldest first and joins them with "; ". The queue is empty afterwards; with no
  // entry at all, the fallback is the text.
  std::string out;
  char buf[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

std::shared_ptr<OSSL_PROVIDER> provider() {
  // Loaded once, on the first call, and shared from then on; initialization of a local static is
  // thread-safe. If loading fails, the pointer is null for good, and the deleter still runs for
  // it, hence the null check.
  static const std::shared_ptr<OSSL_PROVIDER> p(OSSL_PROVIDER_load(nullptr, "default"), [](OSSL_PROVIDER* x) {
    if (x != nullptr) OSSL_PROVIDER_unload(x);
  });
  return p;
}

std::filesystem::path tls_dir(const std::filesystem::path& server_dir) { return server_dir / "tls"; }

int cert_year(uint64_t now_ms) {
  // Divides by the mean year of 365.2425 days in whole numbers: day 19675 gives 196750000 /
  // 3652425 = 53, so 2023. On New Year's Day it can still give the old year, as day 19723, 1
  // January 2024, does; the start of validity then lies further back, not in the future.
  const uint64_t days = now_ms / 86'400'000;
  return 1970 + static_cast<int>(days * 10000 / 3'652'425);
}

Result<std::string> init_server_tls(const std::filesystem::path& server_dir, const std::vector<std::string>& names) {
  // Takes the current time; the overload below lets the caller choose it.
  return init_server_tls(server_dir, names, model::now_ms());
}

Result<std::string> init_server_tls(const std::filesystem::path& server_dir, const std::vector<std::string>& names,
                                    uint64_t now_ms) {
  if (names.empty()) return fail(Error::msg("INVALID.server_name_needed"));
  const std::filesystem::path dir = tls_dir(server_dir);
  const std::filesystem::path ca_crt = dir / "ca.crt";
  struct stat st;
  // An existing CA is never replaced here, since clients that trust it would refuse a server
  // certificate from a new one. lstat also counts a symbolic link whose target is gone as
  // existing.
  if (orvdb::platform::fs().lstat(ca_crt.c_str(), &st) == 0)
    return fail(Error::msg("INVALID.file_exists", {{"path", ca_crt.string()}}));
  // A name that is neither an address nor a host name has no place in a
  // certificate (nor a comma or a control character in its subject).
  for (const std::string& n : names)
    if (!is_ip(n) && !is_dns_name(n))
      return fail(Error::msg("TLS_ERROR.generate", {{"what", "server name"}, {"detail", "invalid name '" + n + "'"}}));
  // Reached only after all names were checked, so a bad name leaves nothing on disk.
  if (auto made = fu::create_dirs(dir.string(), 0700); !made) return fail(Error::from_engine_path(std::move(made.error())));
  const int year = cert_year(now_ms);

  KeyPtr ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return fail(generate_error("CA key"));
  ORV_ASSIGN(X509Ptr ca, new_cert(ca_key.get(), year, 20, "CA parameters"));
  // The random suffix in the name tells CAs made at different times apart.
  ORV_ASSIGN(auto suffix, orvdb::crypto::random_bytes(4));
  // ca_name is borrowed from ca and stays valid as long as ca does; it also becomes the issuer of
  // the server certificate further down.
  X509_NAME* ca_name = X509_get_subject_name(ca.get());
  ORV_TRY(add_name(ca_name, "CN", "Orvalin CA " + orvdb::crypto::hex(suffix), "CA parameters"));
  ORV_TRY(add_name(ca_name, "O", "Orvalin", "CA parameters"));
  // Subject and issuer are the same: this certificate signs itself. The name is copied, so both
  // parts must be added before this line.
  if (X509_set_issuer_name(ca.get(), ca_name) != 1) return fail(generate_error("CA parameters"));
  X509V3_CTX ext;
  X509V3_set_ctx_nodb(&ext);
  // The CA is both issuer and subject here. "hash" below is computed from the subject's public
  // key, which new_cert has already set.
  X509V3_set_ctx(&ext, ca.get(), ca.get(), nullptr, nullptr, 0);
  // pathlen:0 lets the CA sign end certificates but no further CAs.
  ORV_TRY(add_ext(ca.get(), &ext, NID_basic_constraints, "critical,CA:TRUE,pathlen:0", "CA parameters"));
  ORV_TRY(add_ext(ca.get(), &ext, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature", "CA parameters"));
  ORV_TRY(add_ext(ca.get(), &ext, NID_subject_key_identifier, "hash", "CA parameters"));
  // The signature covers names, validity and extensions, so nothing in the certificate may change
  // after it.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) return fail(generate_error("CA certificate"));
  const Der ca_der = to_der(ca.get());
  ORV_ASSIGN(std::string ca_key_pem, key_pem(ca_key.get(), "CA key"));
  ORV_TRY(write_private(dir / "ca.key", ca_key_pem));
  ORV_TRY(write_public(ca_crt, cert_pem(ca_der)));

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(generate_error("server key"));
  // With 10 years against the CA's 20 from the same new year, the server certificate runs out
  // before its issuer.
  ORV_ASSIGN(X509Ptr srv, new_cert(key.get(), year, 10, "server certificate"));
  ORV_TRY(add_name(X509_get_subject_name(srv.get()), "CN", names.front(), "server name"));
  if (X509_set_issuer_name(srv.get(), ca_name) != 1) return fail(generate_error("server certificate"));
  // Now the issuer is the CA and the subject the server, so the key identifiers that follow are
  // taken from the right certificates.
  X509V3_set_ctx(&ext, ca.get(), srv.get(), nullptr, nullptr, 0);
  ORV_TRY(add_ext(srv.get(), &ext, NID_basic_constraints, "critical,CA:FALSE", "server certificate"));
  ORV_TRY(add_ext(srv.get(), &ext, NID_key_usage, "critical,digitalSignature", "server certificate"));
  ORV_TRY(add_ext(srv.get(), &ext, NID_ext_key_usage, "serverAuth", "server certificate"));
  ORV_TRY(add_ext(srv.get(), &ext, NID_subject_key_identifier, "hash", "server certificate"));
  // Copies the subject key identifier of the CA, so the CA must already carry that extension;
  // "always" makes a missing one an error.
  ORV_TRY(add_ext(srv.get(), &ext, NID_authority_key_identifier, "keyid:always", "server certificate"));
  ORV_TRY(add_san(srv.get(), names));
  if (X509_sign(srv.get(), ca_key.get(), EVP_sha256()) <= 0) return fail(generate_error("server certificate"));
  ORV_ASSIGN(std::string srv_key_pem, key_pem(key.get(), "server key"));
  ORV_TRY(write_private(dir / "server.key", srv_key_pem));
  ORV_TRY(write_public(dir / "server.crt", cert_pem(to_der(srv.get()))));
  // The fingerprint is that of the CA, the same text that probe and ca_fingerprint compute from
  // its DER bytes.
  return fingerprint(ca_der);
}

Result<ServerConfig> server_config(const std::filesystem::path& server_dir) {
  const std::filesystem::path dir = tls_dir(server_dir);
  ORV_ASSIGN(Der srv_der, load_cert(dir / "server.crt"));
  ORV_ASSIGN(Der ca_der, load_cert(dir / "ca.crt"));
  auto key_text = fu::read_file((dir / "server.key").string(), kMaxPemBytes);
  if (!key_text) return fail(Error::msg("TLS_ERROR.server_key", {{"detail", key_text.error().to_string()}}));
  // The BIO reads key_text in place, so the text has to outlive it. The size limit of the read
  // keeps the cast to int in range.
  BioPtr bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(Error::msg("TLS_ERROR.server_key", {{"detail", take_errors("no private key found")}}));
  X509Ptr srv = from_der(srv_der);
  X509Ptr ca = from_der(ca_der);
  if (!srv || !ca) return fail(Error::tls(take_errors("certificate not readable")));
  ORV_ASSIGN(CtxPtr ctx, tls13_ctx(TLS_server_method()));
  // The server asks clients for no certificate; who they are is not settled at the TLS level.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Clients keep no sessions to resume. A ticket the client never read
  // would also turn its close into a reset that destroys the last data it
  // sent before the server has read it.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // The order matters: the chain is attached to the certificate set just before it, and the key is
  // matched against that certificate. The CA is sent although a client that trusts it has no need
  // of it, because probe reads it from the chain. The context keeps its own references to all
  // three.
  if (SSL_CTX_use_certificate(ctx.get(), srv.get()) != 1 || SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return fail(Error::tls(take_errors("server certificate refused")));
  return ServerConfig{share(std::move(ctx))};
}

Result<ClientConfig> client_config(const std::filesystem::path& ca_file) {
  ORV_ASSIGN(Der der, load_cert(ca_file));
  X509Ptr ca = from_der(der);
  if (!ca) return fail(Error::tls(take_errors("CA certificate not readable")));
  ORV_ASSIGN(StorePtr store, anchor_store(ca.get(), "TLS_ERROR.trust_anchor"));
  PinnedCa pinned{std::shared_ptr<X509_STORE>(store.release(), X509_STORE_free)};
  ORV_ASSIGN(CtxPtr ctx, tls13_ctx(TLS_client_method()));
  // The context takes a reference of its own; the verifier keeps its own.
  if (X509_STORE_up_ref(pinned.inner.get()) != 1) return fail(Error::tls(take_errors("certificate store")));
  SSL_CTX_set_cert_store(ctx.get(), pinned.inner.get());
  // The store holds nothing but the given CA, so system roots play no part in the check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, pinned_verify);
  return ClientConfig{share(std::move(ctx))};
}

std::string PinnedCa::debug() const {
  int n = 0;
  // An empty PinnedCa is allowed and shows 0 anchors.
  if (inner) {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(inner.get());
    n = objs ? sk_X509_OBJECT_num(objs) : 0;
  }
  return "PinnedCa { inner: store of " + std::to_string(n) + " trust anchor(s), purpose server, no host check }";
}

std::string Capture::debug() {
  // Takes the same mutex as capture_verify, so it must not be called by a thread that already
  // holds it.
  std::lock_guard<std::mutex> lock(mu);
  std::string s = "Capture { algs: library default, chain: [";
  for (size_t i = 0; i < chain.size(); ++i) s += (i ? ", " : "") + std::to_string(chain[i].size()) + " bytes";
  return s + "] }";
}

Result<ServerName> server_name(std::string_view addr) {
  // Splits off the port: "[::1]:7000" gives "::1" and "nas:7000" gives "nas". An IPv6 address
  // needs its brackets, because without them its last group is taken for a port: "::1" would leave
  // ":", which is refused below.
  std::string_view host;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    host = addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    const size_t colon = addr.rfind(':');
    host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  }
  ServerName out{std::string(host), false};
  if (host.find('\0') == std::string_view::npos && is_ip(out.host)) {
    out.is_ip = true;
    return out;
  }
  if (is_dns_name(host)) return out;
  return fail(Error::msg("INVALID.server_name", {{"addr", std::string(addr)}}));
}

Result<void> Probe::save_ca(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    std::error_code ec;
    // Directories that already exist are not an error, so ec alone decides.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error(orvdb::error::IoError{ec.value(), path.parent_path().string() + ": " + ec.message()}));
  }
  return write_public(path, cert_pem(ca));
}

std::string Probe::short_id() const {
  // The first six hex digits, without colons and in lower case: "AB:CD:EF:01" gives "abcdef". A
  // shorter fingerprint gives a shorter id.
  std::string id;
  for (char c : fingerprint) {
    if (c == ':') continue;
    id.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    if (id.size() == 6) break;
  }
  return id;
}

Result<Probe> probe(std::string_view addr, TcpStream stream) {
  ORV_ASSIGN(ServerName name, server_name(addr));
  // Declared before the context that holds a pointer to it, so it is destroyed after it.
  Capture capture;
  ORV_ASSIGN(CtxPtr ctx, tls13_ctx(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), capture_verify, &capture);
  ClientConfig config{share(std::move(ctx))};
  {
    // The handshake alone fills capture; no application data is exchanged. The block ends the
    // connection before the chain is read.
    ORV_ASSIGN(Stream tls, Stream::connect(config, addr, name, std::move(stream)));
    tls.close_notify();
  }
  std::vector<Der> chain;
  {
    std::lock_guard<std::mutex> lock(capture.mu);
    chain = capture.chain;
  }
  // Index 0 is the leaf and index 1 is taken as the CA, so a server that sends only its own
  // certificate cannot be probed.
  if (chain.size() < 2) return fail(Error::msg("TLS_ERROR.no_ca", {{"addr", std::string(addr)}}));
  X509Ptr ca = from_der(chain[1]);
  X509Ptr leaf = from_der(chain[0]);
  if (!ca || !leaf) return fail(Error::tls(take_errors("certificate not readable")));
  // The presented CA is the only trust anchor for the check that follows. It shows that the leaf
  // was signed by the CA sent with it; whether that CA is the expected one is for the fingerprint
  // to tell.
  ORV_ASSIGN(StorePtr store, anchor_store(ca.get(), "TLS_ERROR.ca"));
  StoreCtxPtr sctx(X509_STORE_CTX_new());
  if (!sctx || X509_STORE_CTX_init(sctx.get(), store.get(), leaf.get(), nullptr) != 1)
    return fail(Error::msg("TLS_ERROR.ca", {{"detail", take_errors("cannot build the verifier")}}));
  if (X509_verify_cert(sctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(sctx.get());
    // The reason is taken from the verifier, so what is on the queue is dropped before it can show
    // up in a later error.
    ERR_clear_error();
    if (err != X509_V_ERR_HOSTNAME_MISMATCH && err != X509_V_ERR_IP_ADDRESS_MISMATCH)
      return fail(Error::msg("TLS_ERROR.chain_invalid",
                             {{"addr", std::string(addr)}, {"detail", X509_verify_cert_error_string(err)}}));
  }
  // Must come before the return, which moves chain[1] away.
  std::string fp = fingerprint(chain[1]);
  return Probe{std::move(chain[1]), std::move(fp)};
}

std::string fingerprint(std::span<const uint8_t> der) {
  // SHA-256 over the DER bytes, as upper-case hex pairs with colons: bytes 0x0f 0xa0 begin
  // "0F:A0". 32 bytes make 64 digits and 31 colons, 95 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<std::string> ca_fingerprint(const std::filesystem::path& path) {
  ORV_ASSIGN(Der der, load_cert(path));
  return fingerprint(der);
}

Result<Der> load_cert(const std::filesystem::path& path) {
  // The limit stops a wrong path to a huge file from being read whole into memory.
  auto text = fu::read_file(path.string(), kMaxPemBytes);
  if (!text)
    return fail(Error::msg("TLS_ERROR.file", {{"path", path.string()}, {"detail", text.error().to_string()}}));
  return cert_from_pem(*text, path.string());
}

Result<Der> cert_from_pem(std::string_view pem, const std::string& path) {
  // Text can also come here without load_cert, so the limit is tested again; it keeps the cast to
  // int below in range.
  if (pem.size() > kMaxPemBytes)
    return fail(Error::msg("TLS_ERROR.file", {{"path", path}, {"detail", fu::too_large_text(pem.size(), kMaxPemBytes)}}));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(Error::msg("TLS_ERROR.file", {{"path", path}, {"detail", take_errors("out of memory")}}));
  // Old entries must go, as the end of the input is recognized below by the last error on the
  // queue.
  ERR_clear_error();
  // Returns the first CERTIFICATE block and passes over others, such as a key placed before it.
  // The loop ends by itself, since each round uses up input and the end of it is a failed read.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of blocks is reported as a missing start line, which gets a plain message of
      // its own; a damaged block keeps OpenSSL's text.
      const bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      std::string detail = at_end ? (ERR_clear_error(), std::string("no certificate found")) : take_errors("PEM error");
      return fail(Error::msg("TLS_ERROR.file", {{"path", path}, {"detail", std::move(detail)}}));
    }
    const bool cert = std::strcmp(name, "CERTIFICATE") == 0;
    Der der;
    // Copied before data is freed. The bytes are not parsed as a certificate here; from_der does
    // that.
    if (cert) der.assign(data, data + len);
    // PEM_read_bio allocates all three for the caller, so they are freed on each round, also for
    // blocks passed over.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (cert) return der;
  }
}

std::string base64_lines(std::span<const uint8_t> bytes) {
  const std::string b64 = orvdb::crypto::b64encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 1);
  // Newlines stand between lines, not after the last: 48 bytes give 64 characters on one line, 49
  // give 68, on lines of 64 and 4. append stops at the end of the text by itself.
  for (size_t i = 0; i < b64.size(); i += 64) {
    if (i) out.push_back('\n');
    out.append(b64, i, 64);
  }
  return out;
}

std::string cert_pem(std::span<const uint8_t> der) {
  return "-----BEGIN CERTIFICATE-----\n" + base64_lines(der) + "\n-----END CERTIFICATE-----\n";
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  if (auto w = fu::write_file_durable(path.string(), bytes, false); !w) return fail(Error::from_engine_path(std::move(w.error())));
  return {};
}

// ---- Stream ----

Stream::Stream(SSL* ssl, TcpStream socket) noexcept : ssl_(ssl), socket_(std::move(socket)) {}

// The source is left with a null ssl_, so its destructor neither sends a close notification nor
// frees the session.
Stream::Stream(Stream&& o) noexcept
    : ssl_(std::exchange(o.ssl_, nullptr)), socket_(std::move(o.socket_)), closed_(o.closed_), out_(std::move(o.out_)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // The old session is ended while the old socket is still open, because the close notification
    // is written to it; only then is socket_ replaced.
    if (ssl_ != nullptr) {
      close_notify();
      SSL_free(ssl_);
    }
    ssl_ = std::exchange(o.ssl_, nullptr);
    socket_ = std::move(o.socket_);
    closed_ = o.closed_;
    out_ = std::move(o.out_);
  }
  return *this;
}

Stream::~Stream() {
  // A moved-from stream has nothing to do here. SSL_free does not close the descriptor; socket_
  // does so afterwards, as it is destroyed after this body.
  if (ssl_ == nullptr) return;
  close_notify();
  SSL_free(ssl_);
  ssl_ = nullptr;
}

void Stream::close_notify() noexcept {
  // Sends at most one notification per session, so an explicit call and the destructor do not
  // clash. Data still in out_ is not sent; flush must come first.
  if (closed_ || ssl_ == nullptr) return;
  closed_ = true;
  // A single call sends the notification without waiting for the peer's. A failure is ignored, and
  // its queue entries are cleared so that the next TLS call on this thread is not blamed for them.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

Result<Stream> Stream::connect(const ClientConfig& config, std::string_view addr, const ServerName& name,
                               TcpStream socket) {
  // SSL_get_error looks at the whole queue, so leftovers of earlier calls could make this
  // handshake seem to fail for another reason.
  ERR_clear_error();
  SSL* ssl = SSL_new(config.ctx.get());
  if (ssl == nullptr) return fail(Error::tls(take_errors("cannot start the TLS connection")));
  // From here s owns both the session and the socket, so every return below frees them.
  Stream s(ssl, std::move(socket));
  // The server name extension carries host names only, so it is left out for an IP address.
  if (SSL_set_fd(ssl, s.socket_.fd()) != 1 ||
      (!name.is_ip && SSL_set_tlsext_host_name(ssl, name.host.c_str()) != 1))
    return fail(Error::tls(take_errors("cannot start the TLS connection")));
  int r;
  do {
    errno = 0;
    r = SSL_connect(ssl);
  } while (r != 1 && interrupted(ssl, r, errno));
  if (r != 1) {
    const int saved = errno;
    const long verify = SSL_get_verify_result(ssl);
    std::string detail;
    // A verification failure says more than the general handshake error it also causes, so it is
    // reported first.
    if (verify != X509_V_OK) {
      detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else {
      detail = stream_error(ssl, r, "handshake failed").message();
      if (detail.empty()) detail = saved != 0 ? std::strerror(saved) : "connection closed during the handshake";
    }
    s.closed_ = true;  // nothing to close politely
    return fail(Error::msg("TLS_ERROR.connect", {{"addr", std::string(addr)}, {"detail", std::move(detail)}}));
  }
  return s;
}

Result<Stream> Stream::accept(const ServerConfig& config, TcpStream socket) {
  ERR_clear_error();
  SSL* ssl = SSL_new(config.ctx.get());
  if (ssl == nullptr) return fail(Error::tls(take_errors("cannot start the TLS connection")));
  Stream s(ssl, std::move(socket));
  if (SSL_set_fd(ssl, s.socket_.fd()) != 1) return fail(Error::tls(take_errors("cannot start the TLS connection")));
  int r;
  do {
    errno = 0;
    r = SSL_accept(ssl);
  } while (r != 1 && interrupted(ssl, r, errno));
  if (r != 1) {
    // After a failed handshake SSL_shutdown must not be called; this flag keeps the destructor
    // from doing so.
    s.closed_ = true;
    return fail(stream_error(ssl, r, "handshake failed"));
  }
  return s;
}

Result<bool> Stream::read_exact(std::span<uint8_t> out) {
  // True means that out was filled; an empty out gives true without a read. False means the peer
  // ended the stream first, possibly after part of out was written, so its content is then not to
  // be used.
  size_t done = 0;
  while (done < out.size()) {
    size_t got = 0;
    errno = 0;
    const int r = SSL_read_ex(ssl_, out.data() + done, out.size() - done, &got);
    if (r == 1) {
      done += got;
      continue;
    }
    const int saved = errno;
    // A signal does not lose data: done stands as it was and the same read is made again.
    if (interrupted(ssl_, r, saved)) continue;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return false;
    }
    // The peer's socket closed without a close notification: an end, too.
    const unsigned long top = ERR_peek_error();
    // OpenSSL can report a bare end of the socket in two ways: as an unexpected-end error of its
    // own, or as a system error with neither errno nor a queue entry set.
    if ((e == SSL_ERROR_SSL && ERR_GET_REASON(top) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (e == SSL_ERROR_SYSCALL && saved == 0 && top == 0)) {
      ERR_clear_error();
      // The peer is gone, so no close notification is sent to it later.
      closed_ = true;
      return false;
    }
    // The calls since the read may have changed errno, which stream_error reads.
    errno = saved;
    return fail(stream_error(ssl_, r, "read failed"));
  }
  return true;
}

// Writes gather until flush, so that a frame's length and payload travel in
// one record (one segment with no-delay on) instead of two.
Result<void> Stream::write_all(std::span<const uint8_t> data) {
  // Success means the bytes were taken in, not that they were sent: below kWriteBuffer they wait
  // for the next flush, so a caller awaiting an answer must flush first.
  out_.insert(out_.end(), data.begin(), data.end());
  if (out_.size() >= kWriteBuffer) return flush();
  return {};
}

Result<void> Stream::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    size_t put = 0;
    errno = 0;
    const int r = SSL_write_ex(ssl_, out_.data() + done, out_.size() - done, &put);
    // The retry repeats the write with the same pointer and length, as OpenSSL requires; out_ must
    // not change in between.
    if (r != 1 && interrupted(ssl_, r, errno)) continue;
    if (r != 1) {
      // What was not sent is dropped, so a later flush cannot send the rest of a broken frame.
      out_.clear();
      return fail(stream_error(ssl_, r, "write failed"));
    }
    done += put;
  }
  out_.clear();
  return {};
}

std::vector<Der> Stream::peer_chain() const {
  std::vector<Der> out;
  // The chain is borrowed from the session and not freed here; each certificate is copied out as
  // DER. It is null when the peer sent none, which gives an empty list.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) out.push_back(to_der(sk_X509_value(chain, i)));
  return out;
}

}  // namespace orvalin::tls
