/*
 * Runs the attachment operations against a real store in a temporary directory, partly as direct
 * requests and partly through upload, download and the upload queue. Direct requests go to
 * execute_on_store; the transfer functions reach the same dispatch through DispatchFront, which
 * can drop a request on demand. Content has to be in the blob store, put there by stored or by an
 * upload, before a record may name it by digest. The fixture builds a fresh store for each test
 * with realms 5 and 6, so expected record ids follow from the order of adds within a test.
 * Outcomes are compared as text through coded, with "<ok>" for success.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/docs/front.h"
#include "core/ops/dispatch.h"
#include "core/attach/attach_ops.h"
#include "core/serve/attach_transfer.h"
#include "core/store/error_testutil.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

namespace attach = store::attach;
namespace fsys = std::filesystem;
namespace req = protocol::req;
using error_test::coded;
using model::AccountKind;
using model::Role;
using orvdb::val::Val;
using Bytes = std::vector<uint8_t>;

// The same seed yields the same bytes on every platform, so digests are stable from run to run.
// Contents that must differ get different seeds.
Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
std::string sha_of(const Bytes& b) { return orvdb::crypto::sha256_hex(b); }

// Replaces a file that exists, which lets a test reuse one path or overwrite a stored file with
// damaged text. The folder has to exist already, since a stream creates none.
void write_file(const fsys::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// A missing file reads as an empty vector, because the iterator of an unopened stream is at its
// end from the start.
Bytes read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A session whose other side is the store's dispatch under one account;
// it can be told to fail the n-th request (a dropped connection).
class DispatchFront final : public docs::Front {
 public:
  // Holds the store by reference, so the store must outlive the session. The account is fixed for
  // the session's whole life.
  DispatchFront(store::Store& s, Ctx ctx) : s_(s), ctx_(std::move(ctx)) {}
  // Counts first and then compares, so fail_at is 1-based: with 4, requests 1 to 3 reach the store
  // and the fourth is lost before it does. The lost request is not listed in sent.
  Result<Val> execute(protocol::Request request) override {
    ++calls;
    if (fail_at && calls == *fail_at) return fail(error::Error::msg("CONNECTION.lost"));
    // The operation's name has to be taken here, before the request is moved into the dispatch. A
    // request the store then refuses is listed as well.
    sent.push_back(std::string(request.op()));
    ORV_ASSIGN(Outcome out, execute_on_store(s_, ctx_, std::move(request), std::nullopt));
    return std::move(out.reply);
  }
  Result<std::optional<std::string>> get_text(const model::Addr&) override { return std::optional<std::string>(); }
  Result<std::vector<std::pair<uint64_t, std::string>>> realms() override { return s_.realms(); }
  std::string_view mode_name() const override { return "remote"; }

  // Counts lost requests too and is not reset between transfers, so fail_at refers to the number
  // since the session was built.
  uint64_t calls = 0;
  std::optional<uint64_t> fail_at;
  std::vector<std::string> sent;

 private:
  store::Store& s_;
  Ctx ctx_;
};

class AttachOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    // Two realms let a test give an account rights on one and none on the other. Each gets u 1 for
    // records to hang on; u 9 is left out and serves as the missing one.
    for (uint64_t realm : {5, 6}) {
      ASSERT_TRUE(s_().create_realm_owned(realm, "r" + std::to_string(realm), "", "anna", std::nullopt));
      ASSERT_TRUE(s_().anchor_create(realm, 1, "# Head\ntext", "anna"));
    }
  }
  store::Store& s_() { return *store_; }
  // Keeps the whole outcome, including the changed flag, which DispatchFront drops because a
  // session passes on only the reply.
  Result<Outcome> run(const Ctx& ctx, protocol::Request r) { return execute_on_store(s_(), ctx, std::move(r), std::nullopt); }
  // Adds a stored user and returns a context marked remote, as the server's request loop builds
  // it. The account starts without grants; a test gives them with grant. The password hash is only
  // a filler, since no test here logs in.
  Ctx account(std::string name, Role role = Role::user, AccountKind kind = AccountKind::human) {
    auto u = s_().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    Ctx c;
    c.user = *u;
    c.remote = true;
    return c;
  }
  void grant(const Ctx& c, uint64_t realm, bool read, bool write) {
    ASSERT_TRUE(s_().set_grant(model::Grant{c.user.id, realm, read, write}));
  }
  // Puts content straight into the store's blob store.
  std::string stored(const Bytes& content) {
    // Part of the digest goes into the file name so that different contents get different source
    // files. The returned string is the blob's digest, or empty when the import failed.
    const fsys::path src = tmp / ("src-" + sha_of(content).substr(0, 8));
    write_file(src, content);
    auto blobs = attach::store_blobs(s_());
    auto r = blobs.import_file(src);
    EXPECT_TRUE(r) << r.error();
    return r ? r->first : std::string();
  }
  // Digest and size are computed from the content, but the bytes themselves are not sent: the add
  // succeeds only if the blob is in the store already.
  Result<Outcome> add(const Ctx& c, uint64_t realm, std::string name, const Bytes& content,
                      std::optional<uint64_t> anchor = std::nullopt) {
    return run(c, req::AttachAdd{realm, 1, anchor, std::move(name), sha_of(content), content.size()});
  }

  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

// A failed result becomes 0. Expected ids start at 1, so a failure cannot pass for one of them.
uint64_t id_of(const Result<Outcome>& r) { return r ? static_cast<uint64_t>(*r->reply.get("id")->as_i64()) : 0; }
// A failed result also reads as false, so a false flag proves something only beside a check that
// the request succeeded. The key has to be in a successful reply.
bool flag(const Result<Outcome>& r, const char* key) { return r && *r->reply.get(key)->if_bool(); }

TEST_F(AttachOpsTest, RecordsAddRules) {
  const Ctx local = Ctx::local("anna");
  const Bytes a = random_bytes(100, 1), b = random_bytes(120, 2);
  // The record is refused while its blob is missing; the same add passes once the content is
  // stored.
  EXPECT_EQ(coded(add(local, 5, "Bericht.pdf", a)), "NOT_FOUND.attachment_upload_first");
  stored(a);
  stored(b);

  auto first = add(local, 5, "Bericht.pdf", a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(id_of(first), 1u);
  EXPECT_FALSE(flag(first, "existing"));
  EXPECT_TRUE(first->changed);
  // The first record is also read back raw, from position 1'000'001 of u 1, to pin down where and
  // in what form it is kept.
  auto cell = s_().read_raw(model::Addr{5, 1, 1'000'001, model::Lane::NL});
  ASSERT_TRUE(cell && *cell);
  EXPECT_NE((*cell)->find("\"f\":\"orvalin-attach-1\""), std::string::npos);

  // Name without regard to case and outer spaces, digest and anchor together decide whether a
  // record exists already: this add matches on all three, returns id 1 and changes nothing. A
  // different anchor makes id 2; other content under the same name makes id 3 and reports that it
  // replaces an older one.
  auto again = add(local, 5, " bericht.PDF ", a);
  EXPECT_EQ(id_of(again), 1u);
  EXPECT_TRUE(flag(again, "existing"));
  EXPECT_FALSE(again->changed);
  auto anchored = add(local, 5, "Bericht.pdf", a, 1);
  EXPECT_EQ(id_of(anchored), 2u);
  auto newer = add(local, 5, "BERICHT.pdf", b);
  EXPECT_EQ(id_of(newer), 3u);
  EXPECT_TRUE(flag(newer, "replaces_older"));

  auto list = run(local, req::AttachList{5, 1});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->reply.get("items")->if_list()->size(), 3u);
  // All three records match this name; the lookup has to return the newest, id 3.
  auto by_name = attach::attach_by_name(s_(), 5, 1, "  bericht.pdf");
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ((*by_name)->id, 3u);

  // Ids after a delete of the newest: its tombstone keeps the number.
  auto del = run(local, req::AttachDelete{5, 1, 3});
  ASSERT_TRUE(del) << del.error();
  // The delete's reply carries the journal position of its own change, which is the head as long
  // as nothing else has written.
  EXPECT_EQ(static_cast<uint64_t>(*del->reply.get("seq")->as_i64()), s_().journal_head());
  EXPECT_EQ(id_of(add(local, 5, "other.txt", b)), 4u);
  EXPECT_EQ(coded(run(local, req::AttachDelete{5, 1, 3})), "NOT_FOUND.attachment id=3 realm=5 u=1");
  EXPECT_TRUE(attach::store_blobs(s_()).has(sha_of(b)));  // the blob stays

  struct Case {
    req::AttachAdd r;
    const char* want;
  };
  // The first two rows claim 101 and 0 bytes for a stored blob of 100: the claimed size must equal
  // the real one. The others name a missing u, a malformed digest, a name that is a path step and
  // a reserved realm.
  const Case cases[] = {
      {{5, 1, std::nullopt, "claim.txt", sha_of(a), a.size() + 1}, "CONFLICT.checksum"},
      {{5, 1, std::nullopt, "claim.txt", sha_of(a), 0}, "CONFLICT.checksum"},
      {{5, 9, std::nullopt, "x.txt", sha_of(a), a.size()}, "NOT_FOUND.ubahn_r realm=5 u=9"},
      {{5, 1, std::nullopt, "x.txt", "ABC", 1}, "INVALID.sha256"},
      {{5, 1, std::nullopt, "..", sha_of(a), a.size()}, "INVALID.file_name name=.."},
      {{44450, 1, std::nullopt, "x.txt", sha_of(a), a.size()}, "RESERVED.realm realm=44450"},
  };
  for (const Case& c : cases) EXPECT_EQ(coded(run(local, c.r)), c.want);
}

TEST_F(AttachOpsTest, SizeLimit) {
  const Ctx local = Ctx::local("anna");
  auto settings = s_().settings();
  ASSERT_TRUE(settings);
  // The limit is in MiB and inclusive: 1 allows 1'048'576 bytes and refuses 1'048'577.
  settings->attach_max_mb = 1;
  ASSERT_TRUE(s_().set_settings(*settings));
  const Bytes fits = random_bytes(1'048'576, 3), over = random_bytes(1'048'577, 4);
  // Importing straight into the blob store is not bound by the limit, so the refusals below come
  // from the operations and not from a missing blob.
  stored(fits);
  stored(over);
  EXPECT_EQ(coded(add(local, 5, "fits.bin", fits)), "<ok>");
  EXPECT_EQ(coded(add(local, 5, "over.bin", over)), "INVALID.attachment_too_large max=1");
  // The claimed size alone is enough for the refusal; the chunk carries no data.
  EXPECT_EQ(coded(run(local, req::AttachUpload{sha_of(over), over.size(), 0, ""})),
            "INVALID.attachment_too_large max=1");
  // 5'600'000 Base64 characters stand for 4'200'000 bytes, just above the 4 MiB (4'194'304) a
  // chunk may hold. The claimed size of 10 keeps the size limit out of the way.
  EXPECT_EQ(coded(run(local, req::AttachUpload{sha_of(over), 10, 0, std::string(5'600'000, 'A')})),
            "INVALID.chunk_too_large");
  // Base64 text comes in groups of four characters, so three are refused.
  EXPECT_EQ(coded(run(local, req::AttachUpload{sha_of(over), 10, 0, "abc"})), "INVALID.base64_length");
}

// 10 MiB in chunks, interrupted and resumed; downloaded into a client's
// blob store, with a damaged transfer starting over.
TEST_F(AttachOpsTest, UploadAndDownloadResume) {
  const Ctx local = Ctx::local("anna");
  // The odd 5 bytes make the last chunk a partial one: 10'485'765 bytes go as 4'194'304, 4'194'304
  // and 2'097'157.
  const Bytes content = random_bytes(10 * 1'048'576 + 5, 5);
  const std::string sha = sha_of(content);
  attach::Blobs client(tmp / "client" / "anhaenge");
  write_file(tmp / "big.bin", content);
  ASSERT_TRUE(client.import_file(tmp / "big.bin"));

  DispatchFront front(s_(), local);
  front.fail_at = 4;  // status, two chunks, then the line drops
  EXPECT_EQ(coded(attach::upload(front, client, sha, content.size())), "CONNECTION.lost");
  // The two chunks that arrived before the drop are kept, and the next upload learns of them from
  // attach_status.
  EXPECT_EQ(attach::store_blobs(s_()).partial(sha), 2 * attach::kChunkMax);
  front.fail_at.reset();
  front.sent.clear();
  ASSERT_EQ(coded(attach::upload(front, client, sha, content.size())), "<ok>");
  EXPECT_EQ(front.sent, (std::vector<std::string>{"attach_status", "attach_upload"}));  // resumed at 8 MiB
  ASSERT_TRUE(attach::store_blobs(s_()).has(sha));
  front.sent.clear();
  // With the whole blob on the other side, the status request is the only one sent.
  ASSERT_EQ(coded(attach::upload(front, client, sha, content.size())), "<ok>");
  EXPECT_EQ(front.sent, (std::vector<std::string>{"attach_status"}));
  // A download is requested through a record and not by digest, so the uploaded blob needs one
  // first.
  auto added = add(local, 5, "big.bin", content);
  ASSERT_TRUE(added) << added.error();

  attach::Blobs other(tmp / "other" / "anhaenge");
  auto rec = attach::attach_get(s_(), 5, 1, id_of(added));
  ASSERT_TRUE(rec);
  // A partial download of the first chunk, then the rest.
  ASSERT_TRUE(other.write_chunk(sha, content.size(), 0, std::span<const uint8_t>(content.data(), 1000)));
  front.sent.clear();
  ASSERT_EQ(coded(attach::download(front, other, 5, 1, *rec)), "<ok>");
  EXPECT_EQ(read_file(*other.content(sha)), content);
  // 10'485'765 less the 1000 bytes held locally leaves 10'484'765, which is two full chunks and
  // one of 2'096'157.
  EXPECT_EQ(front.sent.size(), 3u);  // from byte 1000: 4 MiB, 4 MiB, the rest

  // A corrupt local beginning: the checksum fails and the next try starts at 0.
  attach::Blobs third(tmp / "third" / "anhaenge");
  Bytes wrong(1000, 0);
  // The wrong beginning is accepted, since a digest can be checked only once all bytes are there.
  ASSERT_TRUE(third.write_chunk(sha, content.size(), 0, wrong));
  EXPECT_EQ(coded(attach::download(front, third, 5, 1, *rec)), "CONFLICT.checksum");
  // The failed partial has to be gone: kept, it would be resumed and fail the same way on every
  // try.
  EXPECT_EQ(third.partial(sha), 0u);
  ASSERT_EQ(coded(attach::download(front, third, 5, 1, *rec)), "<ok>");
  EXPECT_TRUE(third.has(sha));

  // A zero-byte file: one empty chunk.
  const Bytes empty;
  attach::Blobs with_empty(tmp / "e" / "anhaenge");
  // With size 0 the empty chunk at offset 0 already completes the blob.
  ASSERT_TRUE(with_empty.write_chunk(sha_of(empty), 0, 0, empty));
  front.sent.clear();
  ASSERT_EQ(coded(attach::upload(front, with_empty, sha_of(empty), 0)), "<ok>");
  // An upload request is sent although there are no bytes left to send; without it the blob would
  // never come to exist on the other side.
  EXPECT_EQ(front.sent, (std::vector<std::string>{"attach_status", "attach_upload"}));
  EXPECT_TRUE(attach::store_blobs(s_()).has(sha_of(empty)));
}

TEST_F(AttachOpsTest, QueueFlush) {
  const Ctx local = Ctx::local("anna");
  attach::Blobs client(tmp / "client" / "anhaenge");
  attach::Pending queue(tmp / "conn" / "anhaenge-ausstehend.json");
  fsys::create_directories(tmp / "conn");
  // Damaged JSON reads as an empty queue, and the first push below then replaces it with a proper
  // file.
  write_file(queue.file(), {'{', 'x'});
  EXPECT_TRUE(queue.list().empty());

  std::vector<attach::PendingAttach> entries;
  // Length and seed both change with i, so the three contents have different digests and none
  // counts as a duplicate.
  for (uint64_t i = 0; i < 3; ++i) {
    const Bytes content = random_bytes(2000 + i, 10 + i);
    write_file(tmp / "f", content);
    auto imported = client.import_file(tmp / "f");
    ASSERT_TRUE(imported);
    // The second entry names a u-Bahn that does not exist: its add fails.
    entries.push_back({5, i == 1 ? 9u : 1u, std::nullopt, "f" + std::to_string(i) + ".txt", imported->first,
                       content.size(), 1});
    auto pushed = queue.push(entries.back());
    ASSERT_TRUE(pushed && !*pushed);
  }
  const Bytes before = read_file(queue.file());
  // Equal to the first entry although it looks different: anchor 0 means none, the name differs
  // only in case and an outer space, and size and time are not compared. The queued entry comes
  // back and the file stays byte for byte the same.
  auto dup = queue.push({5, 1, 0, " F0.TXT", entries[0].sha256, 1, 99});
  ASSERT_TRUE(dup && *dup);
  EXPECT_EQ(**dup, entries[0]);
  EXPECT_EQ(read_file(queue.file()), before);
  EXPECT_EQ(queue.list(), entries);

  DispatchFront front(s_(), local);
  // The failing middle entry must not stop the one after it: entries 0 and 2 go out and leave the
  // queue, entry 1 stays with its error reported.
  attach::Flushed f = queue.flush(front, client);
  EXPECT_EQ(f.sent, 2u);
  EXPECT_TRUE(f.existing.empty());
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0].error.key, "NOT_FOUND.ubahn_r");
  EXPECT_EQ(f.errors[0].u, 9u);
  EXPECT_EQ(queue.list(), std::vector<attach::PendingAttach>{entries[1]});
  // A leftover here would mean that a save ended without its rename.
  EXPECT_FALSE(fsys::exists(tmp / "conn" / "anhaenge-ausstehend.part"));
}

// Each row's right over roles and account kinds.
TEST_F(AttachOpsTest, Rights) {
  const Bytes content = random_bytes(50, 7);
  stored(content);
  ASSERT_TRUE(add(Ctx::local("anna"), 5, "a.txt", content));
  // The three accounts differ in their grant on realm 5: read only, read and write, and none at
  // all.
  const Ctx reader = account("reader", Role::user, AccountKind::ai);
  grant(reader, 5, true, false);
  const Ctx writer = account("writer", Role::user, AccountKind::automation);
  grant(writer, 5, true, true);
  const Ctx nobody = account("nobody", Role::user, AccountKind::ai);
  const Ctx admin = account("boss", Role::admin);
  const std::string sha = sha_of(content);
  struct Row {
    const char* what;
    protocol::Request r;
    const char* reader;
    const char* writer;
    const char* nobody;
  };
  // The order matters, as the rows share record 1. The add repeats that record's name and content,
  // so it creates nothing, and the delete comes last because the download needs the record. Status
  // and upload name no realm, so they ask for a write right as such, which the reader lacks.
  const Row rows[] = {
      {"list", req::AttachList{5, 1}, "<ok>", "<ok>", "PERMISSION_DENIED.no_read realm=5"},
      {"status", req::AttachStatus{sha}, "PERMISSION_DENIED.no_write_attachments", "<ok>",
       "PERMISSION_DENIED.no_write_attachments"},
      {"upload", req::AttachUpload{sha, content.size(), 0, ""}, "PERMISSION_DENIED.no_write_attachments", "<ok>",
       "PERMISSION_DENIED.no_write_attachments"},
      {"download", req::AttachDownload{5, 1, 1, 0, 0}, "<ok>", "<ok>", "PERMISSION_DENIED.no_read realm=5"},
      {"add", req::AttachAdd{5, 1, std::nullopt, "a.txt", sha, content.size()}, "PERMISSION_DENIED.no_write realm=5",
       "<ok>", "PERMISSION_DENIED.no_write realm=5"},
      {"delete", req::AttachDelete{5, 1, 1}, "PERMISSION_DENIED.no_write realm=5", "<ok>",
       "PERMISSION_DENIED.no_write realm=5"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(coded(run(reader, row.r)), row.reader) << row.what;
    EXPECT_EQ(coded(run(nobody, row.r)), row.nobody) << row.what;
    // Admins pass everywhere; the writer's delete takes the record first.
    if (std::string_view(row.what) != "delete") {
      EXPECT_EQ(coded(run(admin, row.r)), "<ok>") << row.what;
    }
    // The writer goes last in each row, so the refusals above are tested while the record still
    // exists.
    EXPECT_EQ(coded(run(writer, row.r)), row.writer) << row.what;
  }
  // Deleted numbers are not given out again: this record is 2, and the next add after its delete
  // is 3, the one downloaded below.
  ASSERT_TRUE(add(Ctx::local("anna"), 5, "b.txt", content));
  EXPECT_EQ(coded(run(admin, req::AttachDelete{5, 1, 2})), "<ok>");
  // A download's length: 0 counts as 1, more than 4 MiB as 4 MiB.
  ASSERT_TRUE(add(Ctx::local("anna"), 5, "a.txt", content));
  auto one = run(reader, req::AttachDownload{5, 1, 3, 0, 0});
  ASSERT_TRUE(one) << one.error();
  // The reply's size is that of the whole attachment, not of the piece sent.
  EXPECT_EQ(*one->reply.get("size")->as_i64(), 50);
  EXPECT_EQ(one->reply.get("data")->if_str()->size(), 4u);  // one byte in Base64
}

// An account without read on realm 5 neither learns of nor obtains realm
// 5's attachment by its digest; uploading the same bytes proves it holds
// them, and they are stored once.
TEST_F(AttachOpsTest, DigestKnownOnlyThroughReadableRecords) {
  const Bytes secret = random_bytes(3000, 8);
  const std::string sha = sha_of(secret);
  stored(secret);
  ASSERT_TRUE(add(Ctx::local("anna"), 5, "secret.pdf", secret));
  const Ctx other = account("other", Role::user, AccountKind::ai);
  // The write right on realm 6 gets this account past the permission check for status and upload,
  // so the answers below show what it is told and not a plain refusal.
  grant(other, 6, true, true);

  auto status = run(other, req::AttachStatus{sha});
  ASSERT_TRUE(status);
  // The store does hold the blob, but the only record naming it is in a realm this account cannot
  // read.
  EXPECT_FALSE(*status->reply.get("present")->if_bool());
  EXPECT_EQ(coded(run(other, req::AttachAdd{6, 1, std::nullopt, "mine.pdf", sha, secret.size()})),
            "NOT_FOUND.attachment_upload_first");
  // Claiming possession with other bytes fails the digest check.
  const Bytes fake = random_bytes(3000, 9);
  // The false bytes have the right length, so the single chunk completes the upload and the digest
  // is what decides. The add after it shows that a failed upload gives no claim to the blob.
  EXPECT_EQ(coded(run(other, req::AttachUpload{sha, fake.size(), 0, export_::b64_encode(fake)})),
            "CONFLICT.checksum");
  EXPECT_EQ(coded(run(other, req::AttachAdd{6, 1, std::nullopt, "mine.pdf", sha, secret.size()})),
            "NOT_FOUND.attachment_upload_first");

  DispatchFront front(s_(), other);
  attach::Blobs client(tmp / "c2" / "anhaenge");
  write_file(tmp / "mine", secret);
  ASSERT_TRUE(client.import_file(tmp / "mine"));
  // Sends the real bytes although the store has them, because status answered that they are not
  // present. After that the add is accepted.
  ASSERT_EQ(coded(attach::upload(front, client, sha, secret.size())), "<ok>");
  auto added = run(other, req::AttachAdd{6, 1, std::nullopt, "mine.pdf", sha, secret.size()});
  ASSERT_TRUE(added) << added.error();
  const fsys::path root = attach::store_blobs(s_()).root();
  // The second upload must leave no partial data behind, and the count below must find one stored
  // content for the records of both realms.
  EXPECT_TRUE(fsys::is_empty(root / "_teile"));
  size_t contents = 0;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.path().filename() == "_inhalt") ++contents;
  EXPECT_EQ(contents, 1u);

  // The derived list: deleted, it is rebuilt; damaged, refused and rebuilt.
  const fsys::path list = root / "_realms" / sha;
  ASSERT_TRUE(fsys::exists(list));
  auto naming = attach::naming_realms(s_(), sha);
  ASSERT_TRUE(naming);
  EXPECT_EQ(*naming, (std::vector<uint64_t>{5, 6}));
  fsys::remove(list);
  EXPECT_EQ(*attach::naming_realms(s_(), sha), (std::vector<uint64_t>{5, 6}));
  // Cut-off JSON: the list is not believed but built again from the records, with the same result
  // as when the file was missing.
  write_file(list, {'[', '"', 'x'});
  EXPECT_EQ(*attach::naming_realms(s_(), sha), (std::vector<uint64_t>{5, 6}));
  // A delete takes the realm out once no record of it names the blob.
  ASSERT_TRUE(run(other, req::AttachDelete{6, 1, 1}));
  EXPECT_EQ(*attach::naming_realms(s_(), sha), (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace orvalin::ops
