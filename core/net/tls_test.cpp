#include "core/net/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/protocol/frame.h"
#include "core/net/tls_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::tls {
namespace {

namespace fs = std::filesystem;
using tls_test::Listener;

// Milliseconds of a UTC date.
uint64_t ms_of(int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return static_cast<uint64_t>(timegm(&t)) * 1000;
}

std::string key_of(const error::Error& e) {
  if (const auto* m = e.get_if<error::Error::Msg>()) return m->key;
  return e.code();
}
std::string param(const error::Error& e, std::string_view name) {
  if (const auto* m = e.get_if<error::Error::Msg>())
    for (const auto& [k, v] : m->params)
      if (k == name) return v;
  return "<none>";
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
Cert parse(const Der& der) {
  const unsigned char* p = der.data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}
Cert load(const fs::path& p) {
  auto der = load_cert(p);
  EXPECT_TRUE(der.has_value()) << p;
  return der ? parse(*der) : nullptr;
}

std::string name_entry(X509_NAME* n, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(n, nid, buf, sizeof buf);
  return buf;
}
std::string time_text(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
// "DNS:nas", "IP:192.168.1.20" in certificate order.
std::vector<std::string> sans(X509* x) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      char buf[64];
      const int len = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), buf, sizeof buf);
      out.push_back(std::string("IP:") + buf);
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TlsCertYear, DaysOverTheMeanYear) {
  struct Case {
    uint64_t ms;
    int year;
  } cases[] = {
      {0, 1970},
      {ms_of(2026, 1, 1), 2026},
      {ms_of(2026, 12, 31) + 86'399'999, 2026},
      {ms_of(2028, 1, 1), 2027},  // D = 21,184 lies just under 58 mean years
      {ms_of(2028, 1, 2), 2028},
      {ms_of(2024, 1, 1), 2023},
  };
  for (const Case& c : cases) EXPECT_EQ(cert_year(c.ms), c.year) << c.ms;
}

TEST(TlsInit, CertificatesCarryTheirParameters) {
  orvtest::TempDir dir;
  struct Case {
    uint64_t now;
    std::string from, ca_until, srv_until;
  } cases[] = {
      {ms_of(2026, 6, 15), "2026-01-01 00:00:00", "2046-01-01 00:00:00", "2036-01-01 00:00:00"},
      {ms_of(2028, 1, 1), "2027-01-01 00:00:00", "2047-01-01 00:00:00", "2037-01-01 00:00:00"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path server = dir / ("s" + std::to_string(n++));
    auto fp = init_server_tls(server, {"nas", "192.168.1.20"}, c.now);
    ASSERT_TRUE(fp.has_value()) << fp.error();
    Cert ca = load(tls_dir(server) / "ca.crt");
    Cert srv = load(tls_dir(server) / "server.crt");
    ASSERT_TRUE(ca && srv);
    EXPECT_EQ(*fp, fingerprint(*load_cert(tls_dir(server) / "ca.crt")));

    // CA: self-signed, "Orvalin CA " + 8 hex digits, CA with path length 0.
    const std::string cn = name_entry(X509_get_subject_name(ca.get()), NID_commonName);
    EXPECT_EQ(cn.size(), 19u);
    EXPECT_EQ(cn.substr(0, 11), "Orvalin CA ");
    EXPECT_EQ(cn.find_first_not_of("0123456789abcdef", 11), std::string::npos) << cn;
    EXPECT_EQ(name_entry(X509_get_subject_name(ca.get()), NID_organizationName), "Orvalin");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(ca.get())), 0);
    EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_ext_d2i(ca.get(), NID_ext_key_usage, nullptr, nullptr), nullptr);
    EXPECT_TRUE(sans(ca.get()).empty());
    EXPECT_EQ(time_text(X509_get0_notBefore(ca.get())), c.from);
    EXPECT_EQ(time_text(X509_get0_notAfter(ca.get())), c.ca_until);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca.get())), EVP_PKEY_EC);
    EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);

    // Server: signed by the CA, not a CA (the extension present), names.
    EXPECT_EQ(name_entry(X509_get_subject_name(srv.get()), NID_commonName), "nas");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(srv.get())), 0);
    EXPECT_EQ(X509_verify(srv.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_GE(X509_get_ext_by_NID(srv.get(), NID_basic_constraints, -1), 0);
    EXPECT_FALSE(X509_get_extension_flags(srv.get()) & EXFLAG_CA);
    EXPECT_EQ(X509_get_key_usage(srv.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(srv.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(sans(srv.get()), (std::vector<std::string>{"DNS:nas", "IP:192.168.1.20"}));
    EXPECT_EQ(time_text(X509_get0_notBefore(srv.get())), c.from);
    EXPECT_EQ(time_text(X509_get0_notAfter(srv.get())), c.srv_until);
  }
}

TEST(TlsInit, RefusalsWriteNothing) {
  orvtest::TempDir dir;
  auto none = init_server_tls(dir / "a", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(key_of(none.error()), "INVALID.server_name_needed");

  // A name a certificate cannot carry (and which would change the subject
  // if it went through a configuration text).
  for (std::string bad : {"a,DNS:evil", "host name", "", "na\ns"}) {
    auto r = init_server_tls(dir / "b", {"nas", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(key_of(r.error()), "TLS_ERROR.generate");
    EXPECT_EQ(param(r.error(), "what"), "server name");
  }
  EXPECT_FALSE(fs::exists(dir / "b"));

  fs::create_directories(tls_dir(dir / "c"));
  std::ofstream(tls_dir(dir / "c") / "ca.crt") << "old";
  auto exists = init_server_tls(dir / "c", {"nas"});
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(key_of(exists.error()), "INVALID.file_exists");
  EXPECT_EQ(param(exists.error(), "path"), (tls_dir(dir / "c") / "ca.crt").string());
  EXPECT_EQ(exists.error().message(), (tls_dir(dir / "c") / "ca.crt").string() + " already exists");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tls_dir(dir / "c"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"ca.crt"});
  EXPECT_EQ(orvtest::read_file(tls_dir(dir / "c") / "ca.crt"), "old");
}

TEST(TlsInit, KeysAreCreatedPrivateFromTheFirstByte) {
  orvtest::TempDir dir;
  orvdb::platform::FaultFs fault;
  tls_test::OpenRecorder rec(fault);
  {
    orvdb::platform::ScopedFs use(rec);
    ASSERT_TRUE(init_server_tls(dir / "srv", {"nas"}).has_value());
  }
  const fs::path t = tls_dir(dir / "srv");
  for (const char* key : {"ca.key", "server.key"}) {
    const std::string part = (t / key).string() + ".part";
    bool seen = false;
    for (const auto& o : rec.opens) {
      if (o.path != part || !(o.flags & O_CREAT)) continue;
      seen = true;
      EXPECT_TRUE(o.flags & O_EXCL) << key;
      EXPECT_TRUE(o.flags & O_NOFOLLOW) << key;
      EXPECT_EQ(o.mode, 0600u) << key;
    }
    EXPECT_TRUE(seen) << key;
    EXPECT_EQ(mode_of(t / key), 0600u) << key;
    EXPECT_FALSE(fs::exists(part));
  }
  // Each key reached its name by a rename of the synced part file.
  std::vector<std::string> renamed;
  for (const auto& e : fault.events())
    if (e.op == orvdb::platform::FaultFs::Op::Rename) renamed.push_back(fs::path(e.path).filename());
  EXPECT_EQ(renamed, (std::vector<std::string>{"ca.key.part", "ca.crt.part", "server.key.part", "server.crt.part"}));
  EXPECT_EQ(mode_of(t), 0700u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(t / "ca.crt"), 0644u & ~mask);
  // The key files hold PKCS #8 PEM.
  EXPECT_EQ(orvtest::read_file(t / "ca.key").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST(TlsInit, AFailingWriteIsAnIoError) {
  orvtest::TempDir dir;
  orvdb::platform::FaultFs fault;
  fault.fail_nth(orvdb::platform::FaultFs::Op::Write, 3, ENOSPC);  // the server key
  orvdb::platform::ScopedFs use(fault);
  auto r = init_server_tls(dir / "srv", {"nas"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "IO_ERROR") << r.error();
  EXPECT_NE(r.error().message().find("server.key"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::exists(tls_dir(dir / "srv") / "ca.crt"));
  EXPECT_FALSE(fs::exists(tls_dir(dir / "srv") / "server.key"));
  EXPECT_FALSE(fs::exists(tls_dir(dir / "srv") / "server.key.part"));
}

TEST(TlsServerName, Forms) {
  struct Case {
    std::string addr;
    std::optional<ServerName> want;
  } cases[] = {
      {"[fe80::1]:49494", ServerName{"fe80::1", true}},
      {"[fe80::1", ServerName{"fe80::1", true}},
      {"server1:49494", ServerName{"server1", false}},
      {"server1", ServerName{"server1", false}},
      {"127.0.0.1:8", ServerName{"127.0.0.1", true}},
      {"nas.example.org.:1", ServerName{"nas.example.org.", false}},
      {"name.invalid:1", ServerName{"name.invalid", false}},
      {"", std::nullopt},
      {":49494", std::nullopt},
      {"bad host:1", std::nullopt},
      {"-lead:1", std::nullopt},
      {"a..b:1", std::nullopt},
      {"fe80::1", std::nullopt},  // the last ":" cuts a port off "fe80:"
      {std::string("ho\0st:1", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = server_name(c.addr);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.addr << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.addr;
    } else {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(key_of(r.error()), "INVALID.server_name");
      EXPECT_EQ(param(r.error(), "addr"), c.addr);
    }
  }
}

TEST(TlsProvider, IsTheDefaultOne) {
  auto p = provider();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, provider());
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(p.get()), "default");
}

TEST(TlsFingerprint, FormAndShortId) {
  const std::string abc = "abc";
  const std::string fp = fingerprint(orvdb::crypto::as_bytes(abc));
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_EQ(fp.substr(0, 12), "BA:78:16:BF:");
  EXPECT_EQ(fp.substr(84), "F2:00:15:AD");
  Probe p{Der(abc.begin(), abc.end()), fp};
  EXPECT_EQ(p.short_id(), "ba7816");
}

TEST(TlsPem, SaveAndLoad) {
  orvtest::TempDir dir;
  Der der(1000);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  Probe p{der, fingerprint(der)};
  const fs::path file = dir / "conn" / "deep" / "ca.crt";
  ASSERT_TRUE(p.save_ca(file).has_value());
  const std::string text = orvtest::read_file(file);
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 27), "\n-----END CERTIFICATE-----\n");
  // Every Base64 line 64 characters, the last one shorter.
  std::vector<size_t> lens;
  size_t start = text.find('\n') + 1;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos && text[start] != '-'; start = nl + 1)
    lens.push_back(nl - start);
  ASSERT_EQ(lens.size(), 21u);  // 1000 bytes: 1336 characters
  for (size_t i = 0; i + 1 < lens.size(); ++i) EXPECT_EQ(lens[i], 64u);
  EXPECT_EQ(lens.back(), 1336u - 20 * 64);
  auto back = load_cert(file);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, der);

  // Other sections before the certificate are skipped; the first one wins.
  const std::string two = "junk line\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                          cert_pem(Der{1, 2, 3}) + cert_pem(Der{4, 5, 6});
  auto first = cert_from_pem(two, "x");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (Der{1, 2, 3}));

  struct Bad {
    std::string name, text;
  } bad[] = {
      {"empty", ""},
      {"no cert", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n"},
  };
  for (const Bad& b : bad) {
    std::ofstream(dir / b.name) << b.text;
    auto r = load_cert(dir / b.name);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(key_of(r.error()), "TLS_ERROR.file") << b.name;
    EXPECT_EQ(param(r.error(), "path"), (dir / b.name).string());
    EXPECT_FALSE(param(r.error(), "detail").empty());
  }
  auto missing = load_cert(dir / "missing.crt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(key_of(missing.error()), "TLS_ERROR.file");
  EXPECT_NE(param(missing.error(), "detail").find("No such file"), std::string::npos) << missing.error();

  // A parent that is a file cannot be created.
  std::ofstream(dir / "plain") << "x";
  auto blocked = p.save_ca(dir / "plain" / "ca.crt");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code(), "IO_ERROR");
}

// ---- Over loopback ----

struct Served {
  std::optional<Result<void>> handshake;  // the server's handshake result
  std::string received;                   // bytes read after it, to the end
};

// Accepts one connection, handshakes and reads to the end.
std::thread serve_one(const Listener& l, ServerConfig config, Served& out) {
  return std::thread([&l, config, &out] {
    auto s = Stream::accept(config, l.accept());
    if (!s) {
      out.handshake = fail(s.error());
      return;
    }
    out.handshake = Result<void>{};
    uint8_t b;
    while (true) {
      auto r = s->read_exact({&b, 1});
      if (!r || !*r) break;
      out.received.push_back(static_cast<char>(b));
    }
  });
}

// Runs a program with stdin from /dev/null; its exit status and output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TlsLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_test::ignore_sigpipe();
    dir_ = new orvtest::TempDir();
    // Named for another host: the pinned client reaches it by 127.0.0.1.
    ASSERT_TRUE(init_server_tls(*dir_ / "srv", {"elsewhere.example"}).has_value());
    ASSERT_TRUE(init_server_tls(*dir_ / "other", {"elsewhere.example"}).has_value());
    ASSERT_TRUE(init_server_tls(*dir_ / "old", {"elsewhere.example"}, ms_of(1990, 5, 1)).has_value());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path srv() { return *dir_ / "srv"; }
  static fs::path ca_file(const char* which) { return tls_dir(*dir_ / which) / "ca.crt"; }
  static orvtest::TempDir* dir_;
};
orvtest::TempDir* TlsLoopback::dir_ = nullptr;

TEST_F(TlsLoopback, OpensslClientGetsTls13OnlyAndSeesTheCa) {
  auto config = server_config(srv());
  ASSERT_TRUE(config.has_value()) << config.error();
  {
    Listener l;
    Served served;
    std::thread t = serve_one(l, *config, served);
    auto [rc, out] = run_capture({"openssl", "s_client", "-connect", l.addr(), "-tls1_2"});
    t.join();
    EXPECT_NE(rc, 0) << out;
    ASSERT_TRUE(served.handshake.has_value());
    ASSERT_FALSE(served.handshake->has_value());
    EXPECT_EQ(served.handshake->error().code(), "TLS_ERROR");
    EXPECT_NE(served.handshake->error().message().find("protocol"), std::string::npos) << served.handshake->error();
  }
  {
    Listener l;
    Served served;
    std::thread t = serve_one(l, *config, served);
    auto [rc, out] = run_capture({"openssl", "s_client", "-connect", l.addr(), "-tls1_3", "-showcerts", "-CAfile",
                                  ca_file("srv").string(), "-verify_return_error"});
    t.join();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 s:CN = elsewhere.example"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1 s:CN = Orvalin CA "), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    ASSERT_TRUE(served.handshake.has_value());
    EXPECT_TRUE(served.handshake->has_value());
  }
}

TEST_F(TlsLoopback, PinnedClientConnectsByAddressAndCarriesFrames) {
  auto config = server_config(srv());
  ASSERT_TRUE(config.has_value()) << config.error();
  auto client = client_config(ca_file("srv"));
  ASSERT_TRUE(client.has_value()) << client.error();
  Listener l;
  Served served;
  std::thread t = serve_one(l, *config, served);
  {
    auto name = server_name(l.addr());
    ASSERT_TRUE(name.has_value());
    auto s = Stream::connect(*client, l.addr(), *name, tls_test::connect_to(l.port()));
    ASSERT_TRUE(s.has_value()) << s.error();
    auto chain = s->peer_chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], *load_cert(ca_file("srv")));
    ASSERT_TRUE(protocol::write_msg(*s, protocol::map({{"op", "status"}})).has_value());
    // Larger than what the stream gathers before it writes on its own.
    ASSERT_TRUE(protocol::write_msg(*s, protocol::map({{"text", std::string(100000, 'x')}})).has_value());
  }  // dropped: close notification, the server reads a clean end
  t.join();
  ASSERT_TRUE(served.handshake.has_value());
  EXPECT_TRUE(served.handshake->has_value());
  const std::string first = R"({"op":"status"})";
  ASSERT_EQ(served.received.size(), 4 + first.size() + 4 + 100011);
  EXPECT_EQ(served.received.substr(4, first.size()), first);
  EXPECT_EQ(served.received.substr(4 + first.size() + 4, 9), R"({"text":")");
}

TEST_F(TlsLoopback, ASilentPeerEndsAReadWithTheTimeOut) {
  auto config = server_config(srv());
  auto client = client_config(ca_file("srv"));
  ASSERT_TRUE(config.has_value() && client.has_value());
  Listener l;
  Served served;
  std::thread t = serve_one(l, *config, served);
  {
    TcpStream sock = tls_test::connect_to(l.port());
    ASSERT_TRUE(sock.set_timeouts(200, 200).has_value());
    auto s = Stream::connect(*client, l.addr(), *server_name(l.addr()), std::move(sock));
    ASSERT_TRUE(s.has_value()) << s.error();
    uint8_t b[4];
    auto r = s->read_exact(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "IO_ERROR") << r.error();
  }
  t.join();
}

TEST_F(TlsLoopback, RefusedChainsGiveConnectErrors) {
  struct Case {
    const char* server;
    const char* pinned;
    const char* detail;
  } cases[] = {
      {"other", "srv", "self-signed certificate in certificate chain"},
      {"old", "old", "certificate has expired"},
  };
  for (const Case& c : cases) {
    auto config = server_config(*dir_ / c.server);
    ASSERT_TRUE(config.has_value()) << config.error();
    auto client = client_config(ca_file(c.pinned));
    ASSERT_TRUE(client.has_value()) << client.error();
    Listener l;
    Served served;
    std::thread t = serve_one(l, *config, served);
    auto s = Stream::connect(*client, l.addr(), *server_name(l.addr()), tls_test::connect_to(l.port()));
    ASSERT_FALSE(s.has_value()) << c.server;
    t.join();
    EXPECT_EQ(key_of(s.error()), "TLS_ERROR.connect");
    EXPECT_EQ(param(s.error(), "addr"), l.addr());
    EXPECT_NE(param(s.error(), "detail").find(c.detail), std::string::npos) << s.error();
    EXPECT_TRUE(served.received.empty());
    EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is emptied after a failure
  }
}

TEST_F(TlsLoopback, ProbeReturnsThePresentedCa) {
  auto config = server_config(srv());
  ASSERT_TRUE(config.has_value());
  Listener l;
  Served served;
  std::thread t = serve_one(l, *config, served);
  auto p = probe(l.addr(), tls_test::connect_to(l.port()));
  t.join();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->ca, *load_cert(ca_file("srv")));
  EXPECT_EQ(p->fingerprint, fingerprint(p->ca));
  EXPECT_EQ(p->short_id().size(), 6u);
}

// A server context built by hand: the leaf of one directory, optionally a
// chain certificate of another.
ServerConfig custom_server(const fs::path& leaf_dir, const fs::path* chain_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, (tls_dir(leaf_dir) / "server.crt").c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (tls_dir(leaf_dir) / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
  if (chain_ca != nullptr) {
    Cert ca = load(*chain_ca);
    EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx, ca.get()), 1);
  }
  return ServerConfig{std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free)};
}

TEST_F(TlsLoopback, ProbeRefusesMissingOrForeignCa) {
  const fs::path foreign = ca_file("other");
  struct Case {
    const fs::path* chain;
    const char* key;
  } cases[] = {{nullptr, "TLS_ERROR.no_ca"}, {&foreign, "TLS_ERROR.chain_invalid"}};
  for (const Case& c : cases) {
    Listener l;
    Served served;
    std::thread t = serve_one(l, custom_server(srv(), c.chain), served);
    auto p = probe(l.addr(), tls_test::connect_to(l.port()));
    t.join();
    ASSERT_FALSE(p.has_value()) << c.key;
    EXPECT_EQ(key_of(p.error()), c.key);
    EXPECT_EQ(param(p.error(), "addr"), l.addr());
  }
}

TEST_F(TlsLoopback, ConfigurationErrors) {
  orvtest::TempDir d;
  auto missing = server_config(d.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(key_of(missing.error()), "TLS_ERROR.file");

  fs::create_directories(tls_dir(d.path()));
  fs::copy_file(tls_dir(srv()) / "server.crt", tls_dir(d.path()) / "server.crt");
  fs::copy_file(tls_dir(srv()) / "ca.crt", tls_dir(d.path()) / "ca.crt");
  auto no_key = server_config(d.path());
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(key_of(no_key.error()), "TLS_ERROR.server_key");
  // A key that does not belong to the certificate: the library refuses.
  fs::copy_file(tls_dir(*dir_ / "other") / "server.key", tls_dir(d.path()) / "server.key");
  auto wrong = server_config(d.path());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<error::Error::Tls>()) << wrong.error();

  // A CA file whose PEM holds no certificate structure.
  std::ofstream(d / "junk.crt") << cert_pem(Der{1, 2, 3});
  auto junk = client_config(d / "junk.crt");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().is<error::Error::Tls>()) << junk.error();
  EXPECT_FALSE(junk.error().message().empty());
}

}  // namespace
}  // namespace orvalin::tls
