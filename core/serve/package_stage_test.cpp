/*
 * Checks staging and import from the client's side, against a scripted peer that gives prepared
 * replies and records the requests it got. stage_against runs one upload and turns the recorded
 * requests into short strings, so a table can state exactly what was sent and from which offset.
 * Two further tests cover a local store, where no peer is involved, and the fields that import
 * sends and reads back.
 */
#include "core/serve/package_stage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/backup/package_inbox.h"
#include "core/net/peer_testutil.h"
#include "core/attach/attach.h"
#include "core/store/error_testutil.h"
#include "core/store/export_report.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::paket {
namespace {

namespace fsys = std::filesystem;
namespace req = protocol::req;
using client_test::Peer;
using client_test::reply;
using client_test::Step;
using error_test::coded;
using orvdb::val::Val;

const char* kLogin =
    R"({"ok":true,"user":"ann","role":"user","kind":"human","session_id":7,"protocol":2,"server_name":"NAS"})";

std::string sha_of(std::string_view s) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(s)); }

void write_bytes(const fsys::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string status_reply(bool present, uint64_t partial) {
  return std::string(R"({"ok":true,"present":)") + (present ? "true" : "false") +
         ",\"partial\":" + std::to_string(partial) + "}";
}
std::string upload_reply(bool complete) {
  return std::string(R"({"ok":true,"complete":)") + (complete ? "true" : "false") + "}";
}

class Staging : public ::testing::Test {
 protected:
  // The TLS material is made once and shared by the tests of the suite; SetUp stops a test at once
  // if making it failed.
  static void SetUpTestSuite() { tls_ = new client_test::PeerTls(); }
  static void TearDownTestSuite() { delete tls_; }
  void SetUp() override { ASSERT_TRUE(tls_->ok()); }

  // Stages `content` against a peer answering `steps`; the outcome and what
  // each request after the login was: "status" or "upload <offset> <bytes>".
  std::pair<Result<std::string>, std::vector<std::string>> stage_against(const std::string& content,
                                                                         std::vector<Step> steps) {
    write_bytes(dir_ / "p.orvp", content);
    // The login is the first request the peer sees, so its reply is put in front and the cases
    // list only what follows.
    steps.insert(steps.begin(), reply(kLogin));
    Peer p(tls_->config(), std::move(steps));
    auto c = client::Client::connect_with(p.addr(), tls_->ca(), req::TokenLogin{"t"}, {});
    EXPECT_TRUE(c) << c.error().to_string();
    // A Result needs some value before stage runs; this error is overwritten by the outcome.
    Result<std::string> out = fail(error::Error::msg("INTERNAL.none"));
    {
      // The session owns the client, and the inner block destroys both, so the connection is
      // closed before the test waits for the peer to finish.
      session::Session s = session::Session::remote(std::move(*c), "ann");
      out = stage(s, dir_ / "p.orvp");
    }
    p.join();
    std::vector<std::string> sent;
    // Request 0 is the login, so the record starts at 1.
    for (size_t i = 1; i < p.requests.size(); ++i) {
      const Val& r = p.requests[i];
      const std::string op = *r.get("op")->if_str();
      EXPECT_EQ(*r.get("sha256")->if_str(), sha_of(content));
      if (op == "package_upload") {
        const auto data = export_::b64_decode(*r.get("data")->if_str());
        EXPECT_EQ(r.get("size")->as_i64(), static_cast<int64_t>(content.size()));
        const uint64_t off = static_cast<uint64_t>(*r.get("offset")->as_i64());
        // substr throws when the start lies past the end, which happens in the case where the
        // server claims 12 bytes of a file of 10.
        if (off <= content.size()) {
          EXPECT_EQ(std::string(data->begin(), data->end()), content.substr(off, data->size()));
        }
        sent.push_back("upload " + std::to_string(off) + " " + std::to_string(data->size()));
      } else {
        // An operation nobody expected is recorded under its own name, so it shows up in the
        // failed comparison.
        sent.push_back(op == "package_status" ? "status" : op);
      }
    }
    return {std::move(out), std::move(sent)};
  }

  orvtest::TempDir dir_;
  static client_test::PeerTls* tls_;
};
client_test::PeerTls* Staging::tls_ = nullptr;

// Each case scripts the server's replies and expects an exact list of requests, so an upload too
// many fails as surely as a missing one.
TEST_F(Staging, RemoteStagingSendsOnlyWhatTheServerLacks) {
  const std::string small = "0123456789";
  const std::string four(kStageChunk, 'f');
  struct Case {
    const char* name;
    std::string content;
    std::vector<Step> steps;
    std::vector<std::string> want_sent;
    std::string want;  // "<ok>" or the error
  };
  // With 3 of 10 bytes held, the upload starts at offset 3 and carries 7. With 10 of 10 held, one
  // empty chunk at offset 10 asks for the completion. 4,194,304 bytes fit one chunk, and one byte
  // more makes a second chunk of 1 byte at offset 4,194,304. The text "3" is not taken as a
  // number, so that upload starts at 0.
  const std::vector<Case> cases = {
      {"held already", small, {reply(status_reply(true, 0))}, {"status"}, "<ok>"},
      {"resumes at the partial length", small, {reply(status_reply(false, 3)), reply(upload_reply(true))},
       {"status", "upload 3 7"}, "<ok>"},
      {"partial equal to the size sends one empty chunk", small,
       {reply(status_reply(false, 10)), reply(upload_reply(true))}, {"status", "upload 10 0"}, "<ok>"},
      {"exactly 4 MiB is one chunk", four, {reply(status_reply(false, 0)), reply(upload_reply(true))},
       {"status", "upload 0 4194304"}, "<ok>"},
      {"one byte more is two", four + "x",
       {reply(status_reply(false, 0)), reply(upload_reply(false)), reply(upload_reply(true))},
       {"status", "upload 0 4194304", "upload 4194304 1"}, "<ok>"},
      {"a partial that is no number starts at 0", small,
       {reply(R"({"ok":true,"present":false,"partial":"3"})"), reply(upload_reply(true))},
       {"status", "upload 0 10"}, "<ok>"},
      {"never complete", small, {reply(status_reply(false, 0)), reply(upload_reply(false))},
       {"status", "upload 0 10"}, "CONFLICT.package_source_changed"},
      {"partial beyond the file", small,
       {reply(status_reply(false, 12)),
        reply(R"({"ok":false,"code":"INVALID","key":"INVALID.chunk_beyond_size","params":{},"error":"x"})")},
       {"status", "upload 12 0"}, "INVALID.chunk_beyond_size"},
      {"refused by the server", small,
       {reply(status_reply(false, 0)),
        reply(R"({"ok":false,"code":"INVALID","key":"INVALID.package_too_large","params":{"max":"1"},"error":"x"})")},
       {"status", "upload 0 10"}, "INVALID.package_too_large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The steps are copied for each call, since stage_against changes its own list.
    auto [out, sent] = stage_against(k.content, k.steps);
    EXPECT_EQ(sent, k.want_sent);
    if (k.want == "<ok>") {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(*out, sha_of(k.content));
    } else {
      EXPECT_EQ(error_test::key_of(out), k.want);
    }
  }
}

TEST_F(Staging, LocalStagingCopiesIntoTheInboxAndRefusesNonFiles) {
  // The store has to exist on disk before a session can open it.
  ASSERT_TRUE(store::Store::create(dir_ / "store", store::StoreRole::local));
  auto s = session::Session::open_local(dir_ / "store", "ann");
  ASSERT_TRUE(s) << s.error().to_string();
  write_bytes(dir_ / "p.orvp", "package bytes");
  auto sha = stage(*s, dir_ / "p.orvp");
  ASSERT_TRUE(sha) << sha.error().to_string();
  EXPECT_EQ(*sha, sha_of("package bytes"));
  // local refers into the session, so s must live as long as the inbox is looked at through it.
  auto& local = std::get<session::Session::Local>(s->backend());
  EXPECT_TRUE(store::attach::Blobs(store::paket::package_inbox(local.store)).has(*sha));
  fsys::create_directory(dir_ / "folder");
  // A folder and a missing path give the same error with the path in it, because stage wants a
  // regular file and does not tell the two apart.
  EXPECT_EQ(coded(stage(*s, dir_ / "folder")), "NOT_FOUND.package_file path=" + (dir_ / "folder").string());
  EXPECT_EQ(coded(stage(*s, dir_ / "none")), "NOT_FOUND.package_file path=" + (dir_ / "none").string());
  // Not an archive: the import refuses it and keeps it staged.
  EXPECT_EQ(coded(import(*s, *sha, Target{}, true)), "INVALID.package_file detail=magic");
  EXPECT_TRUE(store::attach::Blobs(store::paket::package_inbox(local.store)).has(*sha));
}

TEST_F(Staging, ImportSendsTheTargetAndReadsThePlan) {
  const std::string plan = R"({"ok":true,"unit":"ubahn","source_realm":4,"source_u":2,"source_name":"S","realm":9,)"
                           R"("u":3,"name":"N","renamed":true,"create":true,"ubahns":1,"cells":5,"attachments":0,)"
                           R"("attachment_bytes":0,"first_seq":null,"last_seq":null,"records_refused":0})";
  // The peer has two replies, one for the login and one for the import, which matches the two
  // requests counted at the end.
  Peer p(tls_->config(), {reply(kLogin), reply(plan)});
  auto c = client::Client::connect_with(p.addr(), tls_->ca(), req::TokenLogin{"t"}, {});
  ASSERT_TRUE(c) << c.error().to_string();
  Result<Plan> got = fail(error::Error::msg("INTERNAL.none"));
  {
    session::Session s = session::Session::remote(std::move(*c), "ann");
    // Realm 9 with u 0 goes out as given; the plan that comes back names u 3, so the result must
    // be read from the reply and not taken from the target.
    got = import(s, std::string(64, 'a'), Target{"N", 9, 0}, true);
  }
  p.join();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->u, 3u);
  // The scripted plan has no journal field, and that must read as an empty value, not as an error.
  EXPECT_EQ(got->journal, std::nullopt);
  ASSERT_EQ(p.requests.size(), 2u);
  // Request 0 is the login again; this one must carry the target's fields unchanged and the
  // dry_run flag as true.
  const Val& r = p.requests[1];
  EXPECT_EQ(*r.get("op")->if_str(), "package_import");
  EXPECT_EQ(r.get("realm")->as_i64(), 9);
  EXPECT_EQ(r.get("u")->as_i64(), 0);
  EXPECT_EQ(*r.get("name")->if_str(), "N");
  EXPECT_EQ(*r.get("dry_run")->if_bool(), true);
}

}  // namespace
}  // namespace orvalin::paket
