/*
 * Checks saving, reading and exporting of snapshots and outlines against a real store, first as a
 * local one and then turned into a mirror. Fx fills the store through a session, and a test hands
 * that session to the functions directly or wraps it in Counting when it matters how much was
 * asked of it. Exports write to a temporary file named after the whole target name plus ".part",
 * so tests look for that file and at the old target after both success and failure. For failing
 * disks a FaultFs is put in place around the export call alone, and the results are read back
 * after it is gone.
 */
#include "core/docs/views.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/docs/drafts_testutil.h"
#include "core/serve/session.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;

// The expected strings below rely on this being 100'000'000: `S + 9` prints as v100000009. The
// first snapshot saved in a store also gets this number, so some tests pass S without reading it
// from the reply.
constexpr uint64_t S = store::kAnchorStride;

using drafts_test::FakeDrafts;

// Members are destroyed in reverse order, so the session goes before the folder that holds its
// store.
struct Fx {
  orvtest::TempDir dir;
  // Optional because the session can only be made once the store exists, and because to_mirror()
  // replaces it.
  std::optional<session::Session> s;
  std::vector<Addr> anchors;  // NL versions of realm 5, u 1
  // `anchors[i]` belongs to `texts[i]`. The positions are taken from the replies and not computed.
  // Checks here are EXPECT_ because the ASSERT_ macros return from the function, which a
  // constructor does not allow.
  explicit Fx(const std::vector<std::string>& texts) {
    auto created = store::Store::create(dir / "store", store::StoreRole::local);
    EXPECT_TRUE(created && std::move(*created).close());
    auto opened = session::Session::open_local(dir / "store", "anna");
    EXPECT_TRUE(opened) << opened.error();
    s.emplace(std::move(*opened));
    EXPECT_TRUE(s->realm_create(5, "Notes"));
    for (const std::string& t : texts) {
      auto r = s->execute(protocol::req::AnchorCreate{.realm = 5, .u = 1, .text = t});
      EXPECT_TRUE(r) << r.error();
      anchors.push_back(Addr{5, 1, static_cast<uint64_t>(*r->get("v")->as_i64()), Lane::NL});
    }
  }
  std::string file(std::string_view name) { return orvtest::read_file(dir / name); }
  // The stream is a temporary that ends with the statement, so the data is flushed and the file
  // closed before the next line runs. Earlier content of the file is replaced.
  void write(std::string_view name, std::string_view data) { std::ofstream(dir / name) << data; }

  // Turns the store into a mirror, as a client's copy of a server's store
  // is one (the content stays, the role says "mirror"), and reopens the
  // session over it: its mode name is then "mirror".
  void to_mirror() {
    // The session has to release the store before it is opened directly below. Whatever a test
    // wants to write must come before this function, because the store refuses changes afterwards.
    ASSERT_TRUE(std::move(*s).close());
    s.reset();
    auto st = store::Store::open(dir / "store");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->commit_or_rollback(st->put_meta(store::meta::kRole, "role", "mirror")));
    ASSERT_TRUE(std::move(*st).close());
    auto opened = session::Session::open_local(dir / "store", "anna");
    ASSERT_TRUE(opened) << opened.error();
    s.emplace(std::move(*opened));
    ASSERT_EQ(s->mode_name(), "mirror");
  }
};

// The session front, counting what the views ask of it.
struct Counting : docs::Front {
  // Bound to the session inside Fx, which to_mirror() destroys and makes anew, so build the
  // counter after that call.
  session::Session& s;
  int executes = 0, reads = 0;
  explicit Counting(session::Session& session) : s(session) {}
  Result<orvdb::val::Val> execute(protocol::Request request) override {
    // Counted before forwarding, so a request that the store refuses still shows up.
    ++executes;
    return s.execute(std::move(request));
  }
  Result<std::optional<std::string>> get_text(const Addr& a) override {
    ++reads;
    return s.get_text(a);
  }
  Result<std::vector<std::pair<uint64_t, std::string>>> realms() override { return s.realms(); }
  std::string_view mode_name() const override { return s.mode_name(); }
};

TEST(SnapshotViews, SaveGetAndTextExport) {
  Fx fx({"a", "b\n"});
  auto saved = snapshot::save(*fx.s, nullptr, 1, "two", std::nullopt, fx.anchors);
  ASSERT_TRUE(saved) << saved.error();
  const uint64_t v = static_cast<uint64_t>(*saved->get("v")->as_i64());
  auto got = snapshot::get(*fx.s, 1, v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "two");
  EXPECT_EQ(got->second, fx.anchors);

  // "list.part" is the name that replacing the extension of "list.md" would give. It must stay
  // untouched because the temporary file is "list.md.part".
  fx.write("list.part", "the user's own file");
  auto r = snapshot::export_snapshot(*fx.s, 1, v, fx.dir / "list.md", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries, 2u);
  // "a" gets a line end and "b\n" already has one, which makes 2 + 2 bytes.
  EXPECT_EQ(r->bytes, 4u);
  EXPECT_EQ(fx.file("list.md"), "a\nb\n");
  EXPECT_EQ(fx.file("list.part"), "the user's own file");  // an unrelated file survives
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "list.md.part"));
  // A stale temporary file of a failed run is replaced; durable works too.
  fx.write("out.md.part", "stale");
  ASSERT_TRUE(snapshot::export_snapshot(*fx.s, 1, v, fx.dir / "out.md", true));
  EXPECT_EQ(fx.file("out.md"), "a\nb\n");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "out.md.part"));
}

// A local session reads a snapshot without the operation's reply; it
// answers as the operation does, errors included.
TEST(SnapshotViews, DirectReadAnswersAsTheOperation) {
  Fx fx({"a", "b\n", "c"});
  std::vector<Addr> refs = fx.anchors;
  refs.push_back(Addr{5, 1, fx.anchors[1].v, Lane::NR});
  ASSERT_TRUE(fx.s->put_text(refs.back(), "side"));
  auto saved = snapshot::save(*fx.s, nullptr, 1, "named \xc3\xa4", std::nullopt, refs);
  ASSERT_TRUE(saved) << saved.error();
  const uint64_t v = static_cast<uint64_t>(*saved->get("v")->as_i64());
  Counting through_operation(*fx.s);
  // The first pair is the snapshot just saved; the others change the u or the number, zero
  // included. Whatever comes out, a value or a coded error, has to be the same by both ways.
  const std::pair<uint64_t, uint64_t> cases[] = {{1, v}, {1, v + 1}, {2, v}, {0, v}, {1, 0}, {1, 1}};
  for (const auto& [u, at] : cases) {
    SCOPED_TRACE(testing::Message() << "u " << u << " v " << at);
    // Shows that the session has a direct answer for this pair. Otherwise both calls would take
    // the same way and the comparison would prove nothing.
    ASSERT_TRUE(fx.s->snapshot_refs(u, at).has_value());
    auto direct = snapshot::get(*fx.s, u, at);
    const int before = through_operation.executes;
    auto asked = snapshot::get(through_operation, u, at);
    // Exactly one request per read proves that this call went through the operation.
    EXPECT_EQ(through_operation.executes, before + 1);
    ASSERT_EQ(direct.has_value(), asked.has_value());
    if (direct) {
      EXPECT_EQ(*direct, *asked);
    } else {
      EXPECT_EQ(coded(direct), coded(asked));
    }
  }
  auto got = snapshot::get(*fx.s, 1, v);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, "named \xc3\xa4");
  EXPECT_EQ(got->second, refs);
}

TEST(SnapshotViews, UnreadableReferencesLeaveTheTargetAlone) {
  Fx fx({"a"});
  // All but the first entry name the same right-hand cell, so one missing cell makes many
  // failures: they are counted per entry and not per address.
  std::vector<Addr> refs(25, Addr{5, 1, fx.anchors[0].v, Lane::NR});
  refs[0] = fx.anchors[0];
  // The cell exists while the snapshot is saved and is deleted afterwards, which leaves a stored
  // reference to an empty cell.
  ASSERT_TRUE(fx.s->put_text(refs[1], "side"));
  auto saved = snapshot::save(*fx.s, nullptr, 1, "", std::nullopt, {refs[0], refs[1]});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(fx.s->delete_(refs[1]));
  fx.write("t.md", "before");
  auto r = snapshot::export_snapshot(*fx.s, 1, S, fx.dir / "t.md", false);
  EXPECT_EQ(coded(r), "NOT_FOUND.export_unreadable count=1 list=2. R5 u1 v100000000 NR (empty)");
  EXPECT_EQ(fx.file("t.md"), "before");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "t.md.part"));
  // 25 failures: count 25, twenty lines listed.
  auto many = snapshot::export_(*fx.s, refs, fx.dir / "m", false, false,
                                [](size_t, std::string_view, const snapshot::Sink&) -> Result<void> { return {}; });
  ASSERT_FALSE(many);
  const auto* m = many.error().get_if<error::Error::Msg>();
  // `refs[0]` can still be read, so 24 of the 25 entries fail. The twenty that are listed are
  // joined by 19 semicolons.
  EXPECT_EQ(m->params[0].second, "24");
  EXPECT_EQ(std::count(m->params[1].second.begin(), m->params[1].second.end(), ';'), 19);
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "m"));
}

// More references than one read batch, in any order and repeated: the
// bytes follow the list, and a failure is numbered by its place in it.
TEST(SnapshotViews, TextExportOverSeveralReadBatches) {
  Fx fx({"one", "two\n", "three", "four\n", "five", "six", "seven"});
  std::vector<Addr> refs;
  std::string want;
  for (size_t i = 0; i < 9000; ++i) {
    // Visits all seven anchors in each run of seven, in a mixed order that shifts from run to run:
    // i = 0 to 6 gives 0, 5, 3, 1, 6, 4, 2, and i = 7 starts the next run at 1.
    const size_t k = (i * 5 + i / 7) % fx.anchors.size();
    refs.push_back(fx.anchors[k]);
    const char* texts[] = {"one\n", "two\n", "three\n", "four\n", "five\n", "six\n", "seven\n"};
    want += texts[k];
  }
  // Adds a line end only where the text lacks one, which is why every string in the table above
  // ends in exactly one. ORV_TRY hands a failed write back to the export.
  auto hook = [](size_t, std::string_view text, const snapshot::Sink& sink) -> Result<void> {
    ORV_TRY(sink(text));
    if (!text.ends_with('\n')) ORV_TRY(sink("\n"));
    return {};
  };
  auto r = snapshot::export_(*fx.s, refs, fx.dir / "big.md", false, false, hook);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries, refs.size());
  EXPECT_EQ(r->bytes, want.size());
  EXPECT_EQ(fx.file("big.md"), want);

  // Index 6000 is entry 6001 in the message, since entries are numbered from 1 over the whole list
  // and not within a batch.
  refs[6000] = Addr{5, 1, fx.anchors[0].v, Lane::NR};
  auto failed = snapshot::export_(*fx.s, refs, fx.dir / "bad.md", false, false, hook);
  EXPECT_EQ(coded(failed), "NOT_FOUND.export_unreadable count=1 list=6001. R5 u1 v100000000 NR (empty)");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "bad.md"));
}

// Bytes that vary along the piece show a piece cut or joined out of order.
std::string piece(size_t entry, size_t n) {
  std::string out(n, '\0');
  // The letter changes every 4093 bytes, a length that does not divide a power of two, so the
  // changes drift against buffer borders. Entry 0 starts with 'a' and turns to 'b' at byte 4093;
  // entry 1 starts with 'h'.
  for (size_t j = 0; j < n; ++j) out[j] = static_cast<char>('a' + (entry * 7 + j / 4093) % 26);
  return out;
}

// Output far larger than the export's write buffers, in pieces just below,
// at and just above a whole number of buffers, and tiny ones: every byte
// arrives, in order.
TEST(SnapshotViews, TextExportOfManyMegabytesKeepsEveryByte) {
  Fx fx({"a", "b", "c", "d", "e", "f"});
  const size_t mib = size_t{1} << 20;
  // Each piece follows a text of one byte, which shifts it: the first entry is 1 + (1 MiB - 1)
  // bytes, exactly 1 MiB, and the second runs one byte over.
  const size_t sizes[] = {mib - 1, mib, 1, mib + 1, 3 * mib + 17, 5};
  std::string want;
  for (size_t i = 0; i < fx.anchors.size(); ++i) want += std::string(1, static_cast<char>('a' + i)) + piece(i, sizes[i]);
  auto hook = [&](size_t i, std::string_view text, const snapshot::Sink& sink) -> Result<void> {
    ORV_TRY(sink(text));
    return sink(piece(i, sizes[i]));
  };
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    fx.write("big.md", "old");
    auto r = snapshot::export_(*fx.s, fx.anchors, fx.dir / "big.md", durable, false, hook);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, want.size());
    // A plain comparison in EXPECT_TRUE keeps a failure from printing megabytes of text, as
    // EXPECT_EQ would.
    EXPECT_TRUE(fx.file("big.md") == want);
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "big.md.part"));
  }
}

// A write, sync or rename that fails while the bytes go out, early, in the
// middle or at the very end: the export answers with the failure, the old
// target stays as it was and the temporary file is gone. A failed write
// ends the writing: nothing is written after it.
TEST(SnapshotViews, TextExportWriteFailuresLeaveTheTargetAlone) {
  using orvdb::platform::FaultFs;
  Fx fx({"a", "b", "c"});
  // 1.25 MiB for each entry, so the three entries together come to about 3.75 MiB and need several
  // writes.
  const size_t big = (size_t{1} << 20) + (size_t{1} << 18);
  auto hook = [&](size_t i, std::string_view text, const snapshot::Sink& sink) -> Result<void> {
    ORV_TRY(sink(text));
    return sink(piece(i, big));
  };
  // The number of writes a whole export makes.
  uint64_t writes = 0;
  {
    // Declared before the ScopedFs that refers to it, so it is destroyed after it. The other fault
    // blocks keep the same order.
    FaultFs faults;
    orvdb::platform::ScopedFs scoped(faults);
    ASSERT_TRUE(snapshot::export_(*fx.s, fx.anchors, fx.dir / "count.md", false, false, hook));
    // A complete run is counted first because the case for the last write needs its number.
    writes = faults.count(FaultFs::Op::Write);
  }
  // With fewer than three writes, the first, the second and the last would not be three different
  // cases.
  ASSERT_GE(writes, 3u);
  struct Case {
    const char* name;
    FaultFs::Op op;
    uint64_t nth;
    bool durable;
    int err;
  };
  const Case cases[] = {
      {"first write", FaultFs::Op::Write, 1, false, ENOSPC}, {"second write", FaultFs::Op::Write, 2, true, EIO},
      {"last write", FaultFs::Op::Write, writes, false, ENOSPC}, {"file sync", FaultFs::Op::Sync, 1, true, EIO},
      {"rename", FaultFs::Op::Rename, 1, false, EIO},
  };
  fx.write("list.part", "the user's own file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.write("list.md", "the old list");
    // Lives outside the block so that the result can be checked after the fault layer is gone. The
    // write count is copied out for the same reason.
    Result<snapshot::ExportResult> r;
    uint64_t tried = 0;
    {
      FaultFs faults;
      orvdb::platform::ScopedFs scoped(faults);
      faults.fail_nth(c.op, c.nth, c.err, true);
      r = snapshot::export_(*fx.s, fx.anchors, fx.dir / "list.md", c.durable, false, hook);
      tried = faults.count(FaultFs::Op::Write);
    }
    ASSERT_FALSE(r);
    if (c.op == FaultFs::Op::Write) {
      // The failing attempt is counted too, so a total equal to `nth` means that no write followed
      // it.
      EXPECT_EQ(tried, c.nth);
    }
    EXPECT_EQ(fx.file("list.md"), "the old list");
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "list.md.part"));
  }
  EXPECT_EQ(fx.file("list.part"), "the user's own file");
}

// A durable export syncs as it goes. A sync that fails along the way fails
// the export and ends the writing, even though the syncs after it succeed:
// the file may lack what that sync was to make durable.
TEST(SnapshotViews, DurableExportFailsOnAnEarlySyncThatFailed) {
  using orvdb::platform::FaultFs;
  Fx fx({"a", "b", "c", "d", "e"});
  const size_t big = (size_t{1} << 20) + (size_t{1} << 18);
  // The first text alone is more than a sync's step: the hook waits after
  // it until the first sync was made, so that the sync comes while the
  // other texts are still to be written.
  FaultFs* faults = nullptr;
  auto hook = [&](size_t i, std::string_view text, const snapshot::Sink& sink) -> Result<void> {
    ORV_TRY(sink(text));
    ORV_TRY(sink(piece(i, big)));
    // Only the first entry waits, at most 2000 * 5 ms = 10 seconds, so a sync that does not come
    // fails a check instead of hanging the test. The hook blocks its caller meanwhile, so the
    // awaited sync has to come from another thread.
    for (int k = 0; i == 0 && k < 2000 && faults->count(FaultFs::Op::Sync) == 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
  uint64_t syncs = 0, writes = 0;
  {
    FaultFs counting;
    orvdb::platform::ScopedFs scoped(counting);
    // The hook captures the pointer by reference, so one hook serves both runs and watches
    // whichever FaultFs is set here. It must be set before the export starts.
    faults = &counting;
    auto r = snapshot::export_(*fx.s, fx.anchors, fx.dir / "count.md", true, false, hook);
    ASSERT_TRUE(r) << r.error();
    syncs = counting.count(FaultFs::Op::Sync);
    writes = counting.count(FaultFs::Op::Write);
  }
  // Syncs along the way, then the file's last and the folder's.
  ASSERT_GE(syncs, 3u);
  fx.write("list.md", "the old list");
  Result<snapshot::ExportResult> r;
  uint64_t tried = 0;
  {
    FaultFs failing;
    orvdb::platform::ScopedFs scoped(failing);
    faults = &failing;
    failing.fail_nth(FaultFs::Op::Sync, 1, EIO, false);
    r = snapshot::export_(*fx.s, fx.anchors, fx.dir / "list.md", true, false, hook);
    tried = failing.count(FaultFs::Op::Write);
  }
  ASSERT_FALSE(r);
  // Only an upper bound: how many writes get out before the failed sync is noticed depends on
  // timing. Fewer than in the complete run still proves that the writing stopped early.
  EXPECT_LT(tried, writes);
  EXPECT_EQ(fx.file("list.md"), "the old list");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "list.md.part"));
}

TEST(SnapshotViews, IndexExport) {
  Fx fx({"# Title one\nbody", "two"});
  std::vector<Addr> refs{fx.anchors[0], Addr{5, 1, fx.anchors[1].v, Lane::NR}};
  ASSERT_TRUE(fx.s->put_text(refs[1], "side"));
  auto saved = snapshot::save(*fx.s, nullptr, 1, "", std::nullopt, refs);
  ASSERT_TRUE(saved) << saved.error();
  fx.write("list.part", "keep");
  auto r = snapshot::export_snapshot_index(*fx.s, 1, S, fx.dir / "list.csv", index::Format::csv, 1, false);
  ASSERT_TRUE(r) << r.error();
  // The same choice of columns as the mask 1 passed to the export above.
  const index::Columns cols{true, false, false};
  std::string want = index::header(index::Format::csv, cols);
  want += *index::line(index::Format::csv, cols, index::Row::build(refs[0], "Notes", "", cols, {}, "# Title one\nbody"), true);
  // The second reference is the right-hand cell, whose text is "side", but its row is built from
  // "two": the index takes the text of the left-hand cell at the same v.
  want += *index::line(index::Format::csv, cols, index::Row::build(refs[1], "Notes", "", cols, {}, "two"), false);
  EXPECT_EQ(fx.file("list.csv"), want);
  EXPECT_EQ(r->bytes, want.size());
  EXPECT_EQ(fx.file("list.part"), "keep");
  ASSERT_TRUE(snapshot::export_snapshot_index(*fx.s, 1, S, fx.dir / "list.json", index::Format::json, 0, false));
  // The last object is followed directly by the closing bracket, without a separator.
  EXPECT_TRUE(fx.file("list.json").ends_with("}\n]\n"));
  ASSERT_TRUE(snapshot::export_snapshot_index(*fx.s, 1, S, fx.dir / "list.md", index::Format::md, 1 << 16, false));
  EXPECT_TRUE(fx.file("list.md").starts_with("|"));
}

TEST(SnapshotViews, DraftsGuardTheSave) {
  Fx fx({"a", "b"});
  FakeDrafts drafts;
  // Twelve drafts at S to S + 11, most of them at positions where the store has no cell. The
  // refusal names the drafts, so they are checked before the cells are.
  for (uint64_t i = 0; i < 12; ++i) drafts.pending[Addr{5, 1, S + i, Lane::NL}] = "x";
  std::vector<Addr> refs;
  for (uint64_t i = 0; i < 12; ++i) refs.push_back(Addr{5, 1, S + i, Lane::NL});
  // The repeated reference does not raise the count, which stays at 12: drafts are counted once
  // per address.
  refs.push_back(refs[0]);
  auto r = snapshot::save(*fx.s, &drafts, 1, "", std::nullopt, refs);
  const auto* m = r.error().get_if<error::Error::Msg>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->key, "CONFLICT.sync_first");
  EXPECT_EQ(m->params[0].second, "12");
  // S + 9 is the tenth address, so the list stops after ten while the count tells the full number.
  EXPECT_TRUE(m->params[1].second.ends_with("R5 u1 v100000009 NL"));
  // The snapshot realm is subscribed only once the drafts let the save through, as the successful
  // save below shows.
  EXPECT_TRUE(drafts.subscribed.empty());
  drafts.pending.clear();
  ASSERT_TRUE(snapshot::save(*fx.s, &drafts, 1, "", std::nullopt, {fx.anchors[0]}));
  EXPECT_EQ(drafts.subscribed, std::vector<uint64_t>{store::kSnapshotRealm});
  EXPECT_EQ(coded(snapshot::save(*fx.s, &drafts, 1, "", std::nullopt, {})), "INVALID.snapshot_empty");
}

// ---- Mirror mode: a local session over a mirror store ----

TEST(MirrorViews, SaveWithDraftsRefusesBeforeAskingAnything) {
  Fx fx({"a", "b"});
  fx.to_mirror();
  FakeDrafts drafts;
  drafts.pending[fx.anchors[0]] = "x";  // would be a CONFLICT.sync_first when asked
  Counting front(*fx.s);
  EXPECT_EQ(coded(snapshot::save(front, &drafts, 1, "n", std::nullopt, fx.anchors)), "NOT_CONNECTED.snapshot_save");
  // An empty list would be INVALID.snapshot_empty on a local store. Getting the same answer as
  // above means that the mode is checked first.
  EXPECT_EQ(coded(snapshot::save(front, &drafts, 1, "n", std::nullopt, {})), "NOT_CONNECTED.snapshot_save");
  // The refusal comes from the mode name alone: no draft was read, no realm subscribed and no
  // request sent.
  EXPECT_EQ(drafts.gets, 0);
  EXPECT_TRUE(drafts.subscribed.empty());
  EXPECT_EQ(front.executes, 0);
  EXPECT_EQ(snapshot::save(front, &drafts, 1, "", std::nullopt, fx.anchors).error().message(),
            "Saving a snapshot requires a connection to the server.");
  // Without a drafts database the request goes to the store, which refuses
  // to change a mirror; nothing was saved.
  EXPECT_EQ(coded(snapshot::save(front, nullptr, 1, "n", std::nullopt, fx.anchors)), "READ_ONLY.mirror");
  EXPECT_EQ(front.executes, 1);
  EXPECT_EQ(coded(fx.s->execute(protocol::req::SnapshotInit{})), "READ_ONLY.mirror");
  auto listed = fx.s->execute(protocol::req::SnapshotList{.u = 1});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->get("snapshots")->if_list()->empty());
}

TEST(MirrorViews, TextExportNamesCellsAbsentFromTheMirror) {
  Fx fx({"a", "b\n", "c"});
  const Addr side1{5, 1, fx.anchors[0].v, Lane::NR}, side2{5, 1, fx.anchors[1].v, Lane::NR};
  ASSERT_TRUE(fx.s->put_text(side1, "one"));
  ASSERT_TRUE(fx.s->put_text(side2, "two"));
  auto whole = snapshot::save(*fx.s, nullptr, 1, "whole", std::nullopt, {fx.anchors[0], fx.anchors[1]});
  ASSERT_TRUE(whole) << whole.error();
  // The two side cells stand at places 2 and 4, which are the numbers used in the messages below.
  // Both snapshots are saved while the store still accepts changes.
  auto gappy = snapshot::save(*fx.s, nullptr, 1, "gappy", std::nullopt, {fx.anchors[0], side1, fx.anchors[2], side2});
  ASSERT_TRUE(gappy) << gappy.error();
  const uint64_t v_whole = static_cast<uint64_t>(*whole->get("v")->as_i64());
  const uint64_t v_gappy = static_cast<uint64_t>(*gappy->get("v")->as_i64());
  ASSERT_TRUE(fx.s->delete_(side1));       // absent from then on
  ASSERT_TRUE(fx.s->put_text(side2, ""));  // present, but empty
  const std::string line2 = "2. R5 u1 v" + std::to_string(side1.v) + " NR";
  const std::string line4 = "4. R5 u1 v" + std::to_string(side2.v) + " NR (empty)";
  // A single-user session reports the absent cell as empty ...
  EXPECT_EQ(coded(snapshot::export_snapshot(*fx.s, 1, v_gappy, fx.dir / "t.md", false)),
            "NOT_FOUND.export_unreadable count=2 list=" + line2 + " (empty); " + line4);

  fx.to_mirror();
  // ... a mirror as one it does not hold; an empty text stays empty there.
  fx.write("t.md", "before");
  auto r = snapshot::export_snapshot(*fx.s, 1, v_gappy, fx.dir / "t.md", false);
  EXPECT_EQ(coded(r),
            "NOT_FOUND.export_unreadable count=2 list=" + line2 + " (Not in the mirror (realm subscribed?)); " + line4);
  EXPECT_EQ(r.error().message(),
            "Export aborted – 2 entries not readable: " + line2 + " (Not in the mirror (realm subscribed?)); " + line4);
  EXPECT_EQ(fx.file("t.md"), "before");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "t.md.part"));

  // What the mirror holds exports as anywhere else.
  auto got = snapshot::get(*fx.s, 1, v_whole);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, "whole");
  auto ok = snapshot::export_snapshot(*fx.s, 1, v_whole, fx.dir / "w.md", true);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->entries, 2u);
  EXPECT_EQ(ok->bytes, 4u);
  EXPECT_EQ(fx.file("w.md"), "a\nb\n");

  // The index export has no mirror message: an absent cell is empty.
  EXPECT_EQ(
      coded(snapshot::export_snapshot_index(*fx.s, 1, v_gappy, fx.dir / "i.csv", index::Format::csv, 1u << 8, false)),
      "NOT_FOUND.export_unreadable count=1 list=" + line2 + " (empty)");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "i.csv"));
  auto listed = snapshot::export_snapshot_index(*fx.s, 1, v_whole, fx.dir / "i.md", index::Format::md, 1, false);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->entries, 2u);
}

TEST(MirrorViews, OutlinesReadButDoNotChange) {
  Fx fx({"# One\ntext", "no heading", "## Three"});
  // Each pair is the place of an anchor and its level: the first two anchors go to level 2 and the
  // third to level 3. This outline and its export are made before the switch, as the standard for
  // the mirror's results.
  ASSERT_TRUE(outline::save(*fx.s, 5, 1, {{1, 2}, {2, 2}, {3, 3}}, std::nullopt));
  auto single = outline::export_ubahn(*fx.s, 5, 1, fx.dir / "single.md", false);
  ASSERT_TRUE(single) << single.error();
  auto before = outline::get(*fx.s, 5, 1, 1);
  ASSERT_TRUE(before) << before.error();

  fx.to_mirror();
  Counting front(*fx.s);
  EXPECT_EQ(coded(outline::save(front, 5, 1, {{1, 1}}, before->expect)), "NOT_CONNECTED.outline_set");
  EXPECT_EQ(outline::save(front, 5, 1, {}, std::nullopt).error().message(),
            "Changing the outline requires a connection to the server.");
  // Neither a request nor a read reached the session, so the refusal rests on the mode name alone,
  // for an empty outline as well.
  EXPECT_EQ(front.executes, 0);
  EXPECT_EQ(front.reads, 0);
  // The operation itself is refused by the store as well.
  EXPECT_EQ(
      coded(fx.s->execute(protocol::req::OutlineSet{.realm = 5, .u = 1, .entries = {{1, 1}}, .expect = std::nullopt})),
      "READ_ONLY.mirror");

  auto view = outline::get(*fx.s, 5, 1, 1);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->stored);
  // The expectation is the same after the switch, so the stored outline did not change with the
  // role.
  EXPECT_EQ(view->expect, before->expect);
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_EQ(view->rows[0].level, 2u);
  auto mirrored = outline::export_ubahn(*fx.s, 5, 1, fx.dir / "mirror.md", false);
  ASSERT_TRUE(mirrored) << mirrored.error();
  EXPECT_EQ(fx.file("mirror.md"), fx.file("single.md"));
  EXPECT_EQ(mirrored->adjusted, single->adjusted);
  EXPECT_EQ(mirrored->entries, 3u);
}

TEST(MirrorViews, OutlineExportCountsAnEmptyTextAsEmpty) {
  Fx fx({"# One", "two"});
  // Writing an empty text leaves the cell in place. The mirror therefore holds it, and the message
  // says empty and not that the mirror lacks it.
  ASSERT_TRUE(fx.s->put_text(fx.anchors[1], ""));
  fx.to_mirror();
  fx.write("book.md", "before");
  EXPECT_EQ(coded(outline::export_ubahn(*fx.s, 5, 1, fx.dir / "book.md", false)),
            "NOT_FOUND.export_unreadable count=1 list=2. R5 u1 v" + std::to_string(fx.anchors[1].v) + " NL (empty)");
  EXPECT_EQ(fx.file("book.md"), "before");
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "book.md.part"));
}

TEST(OutlineViews, NumberingAndRelevel) {
  outline::Numbering n;
  std::vector<std::string> got;
  // Level 3 directly after level 1 skips level 2, so there is no parent to number it under and
  // next() gives nothing.
  for (uint8_t l : {1, 2, 2, 1, 3}) got.push_back(n.next(l).value_or("none"));
  EXPECT_EQ(got, (std::vector<std::string>{"1", "1.1", "1.2", "2", "none"}));

  const std::string fenced = "## A\n```\n### in fence\n```\n### B\n";
  // The first heading sets the shift: from level 2 to 1 is one less, which takes "### B" to "##
  // B". The line inside the fence only looks like a heading and stays.
  EXPECT_EQ(outline::relevel(fenced, 1, std::nullopt), "# A\n```\n### in fence\n```\n## B\n");
  // Going from 2 to 6 adds four, which would put "### B" at level 7, beyond the deepest heading
  // level. Then nothing is changed at all, not even the first heading.
  EXPECT_EQ(outline::relevel(fenced, 6, std::nullopt), std::nullopt);
  EXPECT_EQ(outline::relevel("## 1.2 Title\n", 3, "2.1.1"), "### 2.1.1 Title\n");
  EXPECT_EQ(outline::relevel("## 1.2. Title", 3, "2.1.1"), "### 2.1.1. Title");
  // A single number without a dot is taken as part of the title and kept. Only a dotted number
  // such as "1.2", with or without a final dot, is replaced; a heading without one gets none.
  EXPECT_EQ(outline::relevel("## 1 Title", 3, "2.1.1"), "### 1 Title");
  EXPECT_EQ(outline::relevel("## Title", 3, "2.1.1"), "### Title");
  // nullopt also means that there is nothing to do: the level and number are already right here,
  // and the next text has no heading.
  EXPECT_EQ(outline::relevel("### 2.1.1 Title", 3, "2.1.1"), std::nullopt);
  EXPECT_EQ(outline::relevel("plain", 3, std::nullopt), std::nullopt);
}

TEST(OutlineViews, GetSaveAndExport) {
  Fx fx({"# One\ntext", "no heading", "## Three\n### deeper"});
  auto view = outline::get(*fx.s, 5, 1, 1);
  ASSERT_TRUE(view) << view.error();
  // Without a saved outline the view still has a row for each anchor, and `stored` tells the two
  // situations apart.
  EXPECT_FALSE(view->stored);
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_EQ(view->rows[0].excerpt, std::vector<std::string>{"# One"});
  // Passing on the expectation from the view ties the save to the state that was read; here, that
  // no outline was stored yet.
  ASSERT_TRUE(outline::save(*fx.s, 5, 1, {{1, 2}, {2, 2}, {3, 3}}, view->expect));
  auto r = outline::export_ubahn(*fx.s, 5, 1, fx.dir / "book.md", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fx.file("book.md"), "## One\ntext\nno heading\n### Three\n#### deeper\n");
  // The first and third texts were shifted by one level each. The text without a heading counts
  // neither as adjusted nor as kept.
  EXPECT_EQ(r->adjusted, 2u);
  EXPECT_EQ(r->kept, 0u);
  EXPECT_EQ(r->entries, 3u);
  // A level-1 text with a level-3 heading below cannot go to level 5: kept.
  Fx deep({"# Top\n### low"});
  ASSERT_TRUE(outline::save(*deep.s, 5, 1, {{1, 5}}, std::nullopt));
  auto k = outline::export_ubahn(*deep.s, 5, 1, deep.dir / "d.md", false);
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->kept, 1u);
  EXPECT_EQ(deep.file("d.md"), "# Top\n### low\n");
  // The store has a single u with anchors, so exporting u 2 is an error and not an empty file.
  EXPECT_EQ(coded(outline::export_ubahn(*deep.s, 5, 2, deep.dir / "x.md", false)), "NOT_FOUND.no_anchors realm=5 u=2");
}

}  // namespace
}  // namespace orvalin
