/*
 * Runs probing and trusting against a real server that the fixture starts, and the folder search
 * and the label rules without any server. The fixture names a base folder but leaves it uncreated,
 * so a test can tell a probe, which leaves the disk alone, from a trust, which makes folders.
 * Expected fingerprints come from the running server, and the results are then read back from disk
 * as names, modes and certificate contents.
 */
#include "core/client/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/net/client.h"
#include "core/serve/server_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::connect {
namespace {

namespace fs = std::filesystem;
using error_test::coded;
using server::testutil::kAdmin;
using server::testutil::kAdminPassword;

// Gives the permission bits alone. A path that cannot be read gives 0, which fails the comparison
// with 0700 without a separate check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sorted because directory iteration has no fixed order. With the error code an unreadable folder
// gives an empty list, not an exception.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Makes the parent folders first, because opening a stream does not create them.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class Trust : public server::testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    base_ = tmp_ / "data" / "verbindungen";
  }
  const std::string& fp() { return running_->fingerprint(); }
  // The first six characters of the fingerprint without colons, in lower case: "AB:CD:EF:01" gives
  // "abcdef". It is worked out here from the fingerprint so that folder names are checked against
  // a second calculation.
  std::string short_id() {
    std::string id;
    for (char c : fp()) {
      if (c != ':' && id.size() < 6) id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return id;
  }
  fs::path base_;
};

TEST_F(Trust, ConfirmedFingerprintMakesAPinnedFolder) {
  auto before = probe(addr(), base_);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->probe.fingerprint, fp());
  EXPECT_FALSE(before->dir);
  // Probing alone must not even create the base folder.
  EXPECT_FALSE(fs::exists(base_));

  auto dir = trust(addr(), base_, "  Büro Server 2  ", fp());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base_ / ("buero-server-2_" + short_id()));
  // Folders that will hold the mirror and the drafts are the user's alone.
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The base did not exist before the call, so its mode too was set by trust.
  EXPECT_EQ(mode_of(base_), 0700u);
  // The exact list also shows that no "ca.crt.part" stays behind after the rename.
  EXPECT_EQ(names_in(*dir), std::vector<std::string>{"ca.crt"});
  // Read back from the file, so this checks the stored certificate and not just the returned path.
  auto pinned = tls::ca_fingerprint(*dir / "ca.crt");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(*pinned, fp());

  // The stored file pins this server: a connection through it logs in.
  auto c = client::Client::connect_with(addr(), *dir / "ca.crt",
                                        protocol::req::PasswordLogin{std::string(kAdmin), std::string(kAdminPassword)},
                                        server::testutil::opts());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->user().name, kAdmin);

  auto after = probe(addr(), base_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->dir, *dir);
  // Another label finds the same folder and makes none.
  auto again = trust(addr(), base_, "Anders", fp());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(names_in(base_).size(), 1u);
}

TEST_F(Trust, AnotherFingerprintWritesNothing) {
  std::string lower = fp();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  // The lower-case spelling is a useful case only if the fingerprint holds at least one letter to
  // change.
  ASSERT_NE(lower, fp());
  // The right digits in the wrong case, a foreign value, and nothing at all: an empty confirmation
  // must not count as consent.
  for (const std::string& confirmed : {lower, std::string("00:11"), std::string()}) {
    SCOPED_TRACE(confirmed);
    auto r = trust(addr(), base_, "Büro", confirmed);
    EXPECT_EQ(coded(r), "CERT_CHANGED.fingerprint addr=" + addr() + " fingerprint=" + fp());
    // The fingerprint has to be compared before any folder is made, or the base would exist here.
    EXPECT_FALSE(fs::exists(base_));
  }
}

TEST_F(Trust, ANewCertificateAuthorityGetsItsOwnFolder) {
  auto first = trust(addr(), base_, "NAS", fp());
  ASSERT_TRUE(first) << first.error();

  // A second server: its own CA, its own fingerprint.
  const fs::path other = tmp_ / "srv2";
  ASSERT_TRUE(server::init(other, kAdmin, kAdminPassword, {"localhost", "127.0.0.1"}, "Other"));
  // Port 0 lets the system pick a free port, so both servers can run at once.
  auto running = server::Running::start(other, "127.0.0.1:0", limits());
  ASSERT_TRUE(running) << running.error();
  ASSERT_NE(running->fingerprint(), fp());
  auto probed = probe(running->address(), base_);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_FALSE(probed->dir);
  // The label is the same as for the first server on purpose: only the part taken from the
  // fingerprint keeps the two folder names apart.
  auto second = trust(running->address(), base_, "NAS", running->fingerprint());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(second->filename().string(), "nas_" + probed->probe.short_id());
  EXPECT_EQ(find_server_dir(base_, fp()), *first);
  EXPECT_EQ(find_server_dir(base_, running->fingerprint()), *second);
}

TEST_F(Trust, TakenNamesGetANumber) {
  const std::string name = "nas_" + short_id();
  struct Case {
    const char* label;
    std::vector<std::string> dirs;   // folders without a certificate of this server
    std::vector<std::string> files;  // plain files
    std::string want;
  };
  // Numbering starts at 2 and takes the first free name: with the plain name and "-2" both taken,
  // the folder ends in "-3". A plain file blocks a name just as a folder does.
  const std::vector<Case> cases = {
      {"a plain file of that name", {}, {name}, name + "-2"},
      {"a folder of another server", {name}, {}, name + "-2"},
      {"the name and -2 taken", {name, name + "-2"}, {}, name + "-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the folder made in the previous case would be found by its fingerprint and
    // returned, and no new name would be chosen.
    fs::remove_all(base_);
    // Three bytes in a PEM frame are enough for a readable file with a different fingerprint.
    for (const std::string& d : c.dirs) write_text(base_ / d / "ca.crt", tls::cert_pem(tls::Der{1, 2, 3}));
    for (const std::string& f : c.files) write_text(base_ / f, "x");
    auto dir = trust(addr(), base_, "NAS", fp());
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->filename().string(), c.want);
    EXPECT_EQ(find_server_dir(base_, fp()), *dir);
  }
}

// The entries that cannot match are set up first and must give no result. The matching folder is
// then added beside them, which shows that a bad entry is skipped and does not end the search.
TEST(FindServerDir, SkipsWhatItCannotRead) {
  orvtest::TempDir tmp;
  const fs::path base = tmp.path() / "base";
  const tls::Der der{9, 8, 7, 6};
  const std::string want = tls::fingerprint(der);
  EXPECT_FALSE(find_server_dir(base, want));  // no base folder

  write_text(base / "a-file", "x");
  fs::create_directories(base / "empty");
  write_text(base / "broken" / "ca.crt", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  write_text(base / "garbage" / "ca.crt", "not a certificate");
  // Here "ca.crt" exists but is a folder, so a check for existence alone would not be enough.
  fs::create_directories(base / "folder-named-ca" / "ca.crt");
  write_text(base / "other" / "ca.crt", tls::cert_pem(tls::Der{1, 2, 3}));
  EXPECT_FALSE(find_server_dir(base, want));

  write_text(base / "right" / "ca.crt", tls::cert_pem(der));
  EXPECT_EQ(find_server_dir(base, want), base / "right");
  // Byte for byte: no other spelling matches.
  std::string lower = want;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_FALSE(find_server_dir(base, lower));
  // A base that is a file is no base.
  EXPECT_FALSE(find_server_dir(base / "a-file", want));
}

TEST(Slug, Rules) {
  struct Case {
    std::string label;
    std::string want;
  };
  // The limit of 40 applies to the result: 39 letters and " b" would give 41 characters, and the
  // cut leaves the "-" at the end. Letters without a spelled-out form act as separators, so "Café
  // Zürich" loses its "é".
  const std::vector<Case> cases = {
      {"  Büro Server 2  ", "buero-server-2"},
      {"Ärger & Ölmühle!", "aerger-oelmuehle"},
      {"Straße", "strasse"},
      {"ÜBER", "ueber"},
      {"---A--B---", "a-b"},
      {"!?., ;", "server"},
      {"   ", "server"},
      {"", "server"},
      {"Café Zürich", "caf-zuerich"},
      {"日本 Server", "server"},
      {"Ωmega", "mega"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},
      {"TAB\tsep", "tab-sep"},
  };
  for (const Case& c : cases) EXPECT_EQ(slug(c.label), c.want) << c.label;
}

}  // namespace
}  // namespace orvalin::connect
