/*
 * Runs the hand-over of offline work against a test server and checks what arrives there and what
 * stays behind. Tests store drafts or offline realms, sometimes let a second client write to the
 * server first, then call sync() through SyncFx and compare four things: the requests the tap
 * recorded, the SyncResult, the drafts still stored and the server's texts. The tap can also cut
 * the connection before or after a chosen request, to show that a run can be repeated without
 * losing or doubling work. Realms go first, then new anchors, new versions and finally edits, and
 * the expected counts depend on that order. Tests clear tap->requests between setup and run where
 * the setup itself sends requests.
 */
#include "core/client/sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/client/client_testutil.h"
#include "core/client/pull.h"
#include "core/store/error_testutil.h"
#include "engine/value/crypto.h"

namespace orvalin::drafts {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
using testutil::A;
using testutil::ClientFx;
using testutil::is_op;
using testutil::u64_of;

// Hex digest of the raw bytes. The edit tests put "sha256:" before it to build the expectation a
// write should carry for the text it replaces.
std::string sha(std::string_view t) {
  return orvdb::crypto::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

// One flag per transfer, in the order sent, so a test can compare the whole sequence at once. A
// request without a "create" field counts as false, the same as one that sets it to false.
std::vector<bool> creates(const std::vector<Val>& transfers) {
  std::vector<bool> out;
  for (const Val& t : transfers) out.push_back(t.get("create") != nullptr && t.get("create")->is_truthy());
  return out;
}
// Gives 0 both for an empty list and for a missing or non-list "cells" field, so a 0 here does not
// tell these apart.
size_t cell_count(const Val& transfer) {
  const Val* c = transfer.get("cells");
  return c != nullptr && c->if_list() != nullptr ? c->if_list()->size() : 0;
}

// ---- Chunking ----

TEST(TransferChunks, CutByEncodedSize) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, char>> cells;  // (length, filler byte)
    std::vector<size_t> chunk_sizes;
  };
  const size_t MiB = 1 << 20;
  // Sizes sit close to the limit on purpose. Two texts of 4 MiB - 64 bytes still share a chunk,
  // and one more byte parts them. In the last case the raw texts total 6 MiB and would fit
  // together, but each character is escaped to two bytes, which makes 6 MiB per cell and 12 MiB
  // for both.
  const Case cases[] = {
      {"no cells: one empty chunk", {}, {0}},
      {"small cells share a chunk", {{10, 'a'}, {20, 'b'}, {30, 'c'}}, {3}},
      {"three 5 MiB cells go alone", {{5 * MiB, 'a'}, {5 * MiB, 'b'}, {5 * MiB, 'c'}}, {1, 1, 1}},
      {"exactly the budget fits", {{4 * MiB - 64, 'a'}, {4 * MiB - 64, 'b'}, {1, 'c'}}, {2, 1}},
      {"one byte over starts anew", {{4 * MiB - 64, 'a'}, {4 * MiB - 63, 'b'}}, {1, 1}},
      {"a cell over the budget travels alone", {{1, 'a'}, {9 * MiB, 'b'}, {1, 'c'}}, {1, 1, 1}},
      // A control byte is written as a six-byte escape: 1.3 MiB of them is
      // about 7.8 MiB in the frame, so each such cell needs a chunk.
      {"escaped texts count as encoded", {{1363148, '\x01'}, {1363148, '\x02'}, {1363148, '\x03'}}, {1, 1, 1}},
      {"quotes and backslashes count twice", {{3 * MiB, '"'}, {3 * MiB, '\\'}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::TransferCell> cells;
    // Each cell gets the next v from A on, which makes v a serial number: the check below can read
    // the input order back from the chunks.
    uint64_t v = A;
    for (const auto& [len, fill] : c.cells) cells.push_back(store::TransferCell{2, v++, Lane::NL, std::string(len, fill)});
    auto chunks = transfer_chunks(cells);
    std::vector<size_t> sizes;
    std::vector<uint64_t> order;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      for (const auto& cell : ch) order.push_back(cell.v);
    }
    EXPECT_EQ(sizes, c.chunk_sizes);
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < c.cells.size(); ++i) expected.push_back(A + i);
    // Joined end to end, the chunks must give the input again, so a cell that was lost, doubled or
    // moved shows up here even when the sizes are right.
    EXPECT_EQ(order, expected);
  }
}

// Adds sync-specific helpers to the client fixture. They read session, drafts and tap at the time
// of the call, so they keep working after a test has replaced the drafts database.
struct SyncFx : ClientFx {
  Result<SyncResult> run() { return sync(*session, *drafts); }
  // Trouble with a single realm or draft is reported inside the SyncResult and still counts as a
  // successful run; a lost connection is reported that way too. When the run itself fails, the
  // test is marked failed but goes on with an empty result, so expect follow-up failures in the
  // checks after it.
  SyncResult run_ok() {
    auto r = run();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : SyncResult{};
  }
  // An offline realm whose only drafts are `cells` (the u-Bahn head draft
  // that creation writes is taken away).
  LocalRealm offline(uint64_t realm, std::string_view name, const std::vector<std::pair<Addr, std::string>>& cells) {
    // The returned record is a copy taken at creation. Tests use its transfer id for comparison,
    // or change it and store it again with save_realm.
    auto r = drafts->create_local_realm(realm, name, {});
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(drafts->remove(Addr{realm, 1, 2, Lane::NL}));
    // These drafts carry no base, because no server text exists yet that they could have been
    // written against.
    for (const auto& [a, t] : cells) EXPECT_TRUE(drafts->save(a, t, std::nullopt));
    return r ? *r : LocalRealm{};
  }
  // Looks only at requests the tap has recorded since its list was last emptied. A request cut by
  // cut_before is not among them, which the counts in the tests rely on.
  std::vector<Val> transfers_of(uint64_t realm) {
    std::vector<Val> out;
    for (const Val& t : tap->of("realm_transfer"))
      if (u64_of(t, "realm") == realm) out.push_back(t);
    return out;
  }
  // An empty result means there is no draft at the address. A read error also gives an empty
  // result, but marks the test as failed first.
  std::optional<Draft> draft_at(const Addr& a) {
    auto d = drafts->get(a);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : std::nullopt;
  }
};

// ---- Realms created offline ----

TEST_F(SyncFx, BigRealmGoesInChunksAndResumesUnderItsTransferId) {
  // Two texts of 5 MiB do not fit one chunk, so three cells mean three requests. The letter added
  // to each text below tells them apart on the server.
  const std::string five(5 << 20, 'x');
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut before the second chunk" : "one run");
    // Each round takes its own number and name, since the realm from the first round already
    // exists on the server.
    const uint64_t realm = cut ? 8 : 7;
    const LocalRealm made = offline(realm, cut ? "acht" : "sieben",
                                    {{Addr{realm, 2, A, Lane::NL}, five + "a"},
                                     {Addr{realm, 2, 2 * A, Lane::NL}, five + "b"},
                                     {Addr{realm, 3, A, Lane::NR}, five + "c"}});
    int transfers = 0;
    // Fires at the second transfer only. The counter then stands at 2 and moves on to 3 and above,
    // so the hook stays quiet when the run is repeated.
    tap->cut_before = [&](const Val& req) { return cut && is_op(req, "realm_transfer") && ++transfers == 2; };
    SyncResult r = run_ok();
    if (cut) {
      ASSERT_EQ(r.realms_failed.size(), 1u);
      EXPECT_EQ(r.realms_failed[0].first, realm);
      EXPECT_EQ(r.realms_failed[0].second.code, "IO_ERROR");
      EXPECT_TRUE(r.realms_sent.empty());
      // One entry, not two: the first chunk went out, and the second was cut before it was
      // recorded.
      ASSERT_EQ(creates(transfers_of(realm)), std::vector<bool>{true});
      auto rec = drafts->local_realm(realm).value();
      ASSERT_TRUE(rec);
      // This mark is what makes the next run send create=false from its first request. Without it
      // the client would ask to create a realm that its own earlier chunk has already created.
      EXPECT_TRUE(rec->started);
      EXPECT_EQ(rec->state, LocalState::pending);
      EXPECT_EQ(rec->message_info().value().code, "IO_ERROR");
      // The transfer id must survive the failure unchanged, because it is how the server
      // recognises the later chunks as belonging to the same hand-over.
      EXPECT_EQ(rec->transfer, made.transfer);
      // The next run continues the same transfer.
      ASSERT_NO_FATAL_FAILURE(reconnect());
      r = run_ok();
      // Three entries although one chunk had arrived before the cut: reconnecting starts a fresh
      // record, and the resumed run sends the chunks again from the first one.
      EXPECT_EQ(creates(transfers_of(realm)), (std::vector<bool>{false, false, false}));
      for (const Val& t : transfers_of(realm)) {
        EXPECT_EQ(*t.get("transfer")->if_str(), made.transfer);
      }
    } else {
      const auto ts = transfers_of(realm);
      EXPECT_EQ(creates(ts), (std::vector<bool>{true, false, false}));
      for (const Val& t : ts) EXPECT_EQ(cell_count(t), 1u);
    }
    EXPECT_EQ(r.realms_sent, (std::vector<std::pair<uint64_t, std::string>>{{realm, made.name}}));
    EXPECT_EQ(server_text(Addr{realm, 2, A, Lane::NL}), five + "a");
    EXPECT_EQ(server_text(Addr{realm, 2, 2 * A, Lane::NL}), five + "b");
    EXPECT_EQ(server_text(Addr{realm, 3, A, Lane::NR}), five + "c");
    // Once the server has everything, the local record and its drafts are gone but the
    // subscription stays, so that a later pull fetches the realm like any other.
    EXPECT_FALSE(drafts->local_realm(realm).value().has_value());
    EXPECT_TRUE(drafts->realm_cells(realm).value().empty());
    EXPECT_TRUE(drafts->is_subscribed(realm).value());
    // The hook holds references to variables of this round, so it has to go before they do.
    tap->cut_before = nullptr;
    tap->requests.clear();
  }
}

TEST_F(SyncFx, RealmOfControlCharactersFitsTheFrames) {
  // Raw bytes would put all three in one 24 MiB frame, over the limit.
  std::vector<std::pair<Addr, std::string>> cells;
  // Three times 1,363,148 bytes is 4,089,444 raw, little enough for one chunk by plain length. At
  // six bytes per escape it becomes 24,536,664, so only a count of encoded size splits it into
  // three requests.
  for (uint64_t i = 0; i < 3; ++i) cells.emplace_back(Addr{7, 2, (i + 1) * A, Lane::NL}, std::string(1363148, '\x01'));
  offline(7, "steuer", cells);
  SyncResult r = run_ok();
  EXPECT_TRUE(r.realms_failed.empty()) << (r.realms_failed.empty() ? "" : r.realms_failed[0].second.to_json());
  EXPECT_EQ(transfers_of(7).size(), 3u);
  // Comparing the server's texts also shows that the escapes were turned back into the original
  // bytes.
  for (const auto& [a, t] : cells) EXPECT_EQ(server_text(a), t);
}

TEST_F(SyncFx, EmptyOfflineRealmIsCreatedByOneRequest) {
  offline(7, "leer", {});
  SyncResult r = run_ok();
  EXPECT_EQ(r.realms_sent, (std::vector<std::pair<uint64_t, std::string>>{{7, "leer"}}));
  const auto ts = transfers_of(7);
  ASSERT_EQ(ts.size(), 1u);
  // The request goes out even with nothing to carry, because the creation itself travels in the
  // transfer.
  EXPECT_EQ(cell_count(ts[0]), 0u);
  EXPECT_EQ(creates(ts), std::vector<bool>{true});
  bool listed = false;
  const auto realms = session->realms().value();
  for (const auto& [n, name] : realms) listed |= n == 7 && name == "leer";
  EXPECT_TRUE(listed);
  EXPECT_FALSE(drafts->local_realm(7).value().has_value());
}

TEST_F(SyncFx, TakenRealmsBecomeProposalsOrFailures) {
  struct Case {
    const char* name;
    uint64_t realm;
    const char* realm_name;
    bool started;
    int setup;  // 0 our own earlier create, 1 created by someone else
    std::vector<bool> creates;
    const char* outcome;  // "sent", "proposal", "failed"
    const char* code;     // of the stored message
  };
  // The flags show the path taken. When the number is taken, the client asks once more with
  // create=false: that succeeds if its own transfer id made the realm, and otherwise leads to a
  // proposal. A name in use ends after one request. A realm already started never asks to create,
  // and a refusal leaves it pending instead of proposing a new number.
  const Case cases[] = {
      {"own earlier create continues", 7, "sieben", false, 0, {true, false}, "sent", ""},
      {"someone else's number", 8, "acht", false, 1, {true, false}, "proposal", "REALM_TAKEN"},
      {"name in use", 9, "drei", false, 2, {true}, "proposal", "NAME_TAKEN"},
      {"started realm refused", 10, "zehn", true, 1, {false}, "failed", "PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRealm rec = offline(c.realm, c.realm_name, {{Addr{c.realm, 2, A, Lane::NL}, "inhalt"}});
    if (c.started) {
      rec.started = true;
      ASSERT_TRUE(drafts->save_realm(rec));
    }
    // Setup 0 creates the realm under the record's own transfer id, as an interrupted run would
    // have. Setup 1 takes only the number, since the other name, such as "fremd8", does not clash.
    // Setup 2 does nothing here: the name "drei" is already in use on the test server.
    if (c.setup == 0) {
      ASSERT_TRUE(session->transfer_realm(c.realm, c.realm_name, rec.transfer, true, {}));
    } else if (c.setup == 1) {
      local(protocol::req::RealmCreate{.realm = c.realm, .name = "fremd" + std::to_string(c.realm), .long_ = ""});
    }
    // Setup 0 sends its transfer through the same session, so it must be dropped from the record
    // before the run is counted.
    tap->requests.clear();
    SyncResult r = run_ok();
    EXPECT_EQ(creates(transfers_of(c.realm)), c.creates);
    auto now = drafts->local_realm(c.realm).value();
    const std::string outcome = c.outcome;
    if (outcome == "sent") {
      EXPECT_EQ(r.realms_sent.size(), 1u);
      EXPECT_FALSE(now.has_value());
      EXPECT_EQ(server_text(Addr{c.realm, 2, A, Lane::NL}), std::optional<std::string>("inhalt"));
      continue;
    }
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->message_info().value().code, c.code);
    if (outcome == "proposal") {
      ASSERT_EQ(r.realms_proposed.size(), 1u);
      // The result and the stored record must be the same, so a caller can show the proposal from
      // either one.
      EXPECT_EQ(r.realms_proposed[0], *now);
      EXPECT_EQ(now->state, LocalState::proposal);
      auto check = session->realm_check(c.realm, c.realm_name);
      ASSERT_TRUE(check);
      // The suggestions are compared with a second check made now. Nothing changed on the server
      // in between, so both answers must agree.
      EXPECT_EQ(now->suggest_realm, check->suggest_realm);
      EXPECT_EQ(now->suggest_name, check->suggest_name);
      EXPECT_NE(now->suggest_realm, 0u);
      EXPECT_EQ(tap->of("realm_check").size(), 2u);  // the run's and ours
      EXPECT_TRUE(r.realms_failed.empty());
    } else {
      ASSERT_EQ(r.realms_failed.size(), 1u);
      EXPECT_EQ(r.realms_failed[0].second.code, c.code);
      EXPECT_EQ(now->state, LocalState::pending);
      EXPECT_TRUE(r.realms_proposed.empty());
      EXPECT_TRUE(tap->of("realm_check").empty());
    }
    // A realm left offline keeps its drafts and is skipped afterwards.
    EXPECT_EQ(drafts->realm_cells(c.realm).value().size(), 1u);
    // Clears the way for the next case. A realm left pending would be tried again by the next run
    // and upset its counts.
    ASSERT_TRUE(drafts->drop_local_realm(c.realm));
  }
}

// ---- New anchors and versions ----

TEST_F(SyncFx, NewAnchorsAndVersionsTakeTheServersNumbers) {
  // R3 u2 has anchors 1..3 on the server; offline: anchors 4 and 5, each
  // with an NR text, and a new version of 5 with its own NR text.
  for (int i = 1; i <= 3; ++i) server_anchor(3, 2, "alt" + std::to_string(i));
  for (bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "another anchor created meanwhile" : "numbers as predicted");
    // With anchors 1 to 3 present, the first round predicts 4 and 5. Those then exist, so the
    // second round predicts 6 and 7; the other client takes 6, and the drafts end up on 7 and 8.
    const uint64_t base = meanwhile ? 6 : 4;  // prediction: next free anchor
    ASSERT_TRUE(drafts->save_pending(Addr{3, 2, base * A, Lane::NL}, "neu-a", DraftKind::NewAnchor));
    ASSERT_TRUE(drafts->save(Addr{3, 2, base * A, Lane::NR}, "neu-a-nr", std::nullopt));
    ASSERT_TRUE(drafts->save_pending(Addr{3, 2, (base + 1) * A, Lane::NL}, "neu-b", DraftKind::NewAnchor));
    ASSERT_TRUE(drafts->save(Addr{3, 2, (base + 1) * A, Lane::NR}, "neu-b-nr", std::nullopt));
    // An address holds the anchor number times A plus the version's offset. With base 4 the second
    // anchor is 500000000 and its new version 500000001.
    ASSERT_TRUE(drafts->save_pending(Addr{3, 2, (base + 1) * A + 1, Lane::NL}, "neu-b2", DraftKind::NewVersion));
    ASSERT_TRUE(drafts->save(Addr{3, 2, (base + 1) * A + 1, Lane::NR}, "neu-b2-nr", std::nullopt));
    uint64_t other = 0;
    // The helper returns the full v; dividing by A gives the bare anchor number.
    if (meanwhile) other = server_anchor(3, 2, "fremd") / A;
    const uint64_t first = meanwhile ? base + 1 : base;
    tap->requests.clear();
    SyncResult r = run_ok();
    EXPECT_TRUE(r.failed.empty()) << (r.failed.empty() ? "" : r.failed[0].second.to_json());
    EXPECT_TRUE(r.conflicts.empty());

    // Anchors in order of v, then the version on the anchor the server gave.
    std::vector<std::string> order;
    for (const Val& q : tap->requests) {
      if (is_op(q, "anchor_create")) order.push_back("anchor " + *q.get("text")->if_str());
      if (is_op(q, "version_create"))
        order.push_back("version " + std::to_string(u64_of(q, "anchor")) + " " + *q.get("text")->if_str());
    }
    // The version request must name the anchor number the server returned, not the predicted one.
    // In the second round that is 8, although the draft was saved under 7.
    EXPECT_EQ(order, (std::vector<std::string>{"anchor neu-a", "anchor neu-b",
                                               "version " + std::to_string(first + 1) + " neu-b2"}));
    EXPECT_EQ(server_text(Addr{3, 2, first * A, Lane::NL}), std::optional<std::string>("neu-a"));
    EXPECT_EQ(server_text(Addr{3, 2, first * A, Lane::NR}), std::optional<std::string>("neu-a-nr"));
    EXPECT_EQ(server_text(Addr{3, 2, (first + 1) * A, Lane::NL}), std::optional<std::string>("neu-b"));
    EXPECT_EQ(server_text(Addr{3, 2, (first + 1) * A, Lane::NR}), std::optional<std::string>("neu-b-nr"));
    EXPECT_EQ(server_text(Addr{3, 2, (first + 1) * A + 1, Lane::NL}), std::optional<std::string>("neu-b2"));
    EXPECT_EQ(server_text(Addr{3, 2, (first + 1) * A + 1, Lane::NR}), std::optional<std::string>("neu-b2-nr"));
    if (meanwhile) {
      EXPECT_EQ(server_text(Addr{3, 2, other * A, Lane::NL}), std::optional<std::string>("fremd"));
      EXPECT_EQ(server_text(Addr{3, 2, other * A, Lane::NR}), std::nullopt);
    }
    ASSERT_EQ(r.sent.size(), 6u);
    // Sent entries carry the final address, not the one the draft was saved under. The anchors
    // take places 0 and 1, the version place 2, and the NR texts follow. The second number is 0
    // for anchors and versions, while a written edit has a positive one.
    EXPECT_EQ(r.sent[0], std::make_pair(Addr{3, 2, first * A, Lane::NL}, uint64_t{0}));
    EXPECT_EQ(r.sent[2], std::make_pair(Addr{3, 2, (first + 1) * A + 1, Lane::NL}, uint64_t{0}));
    EXPECT_TRUE(entries().empty());
  }
}

// Offline: a new anchor with an NR text and a new version of it; the other
// client creates an anchor in the same u-Bahn meanwhile.
TEST_F(SyncFx, DraftsFollowTheirAnchorAlsoAcrossTwoRuns) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut after the anchors and versions" : "one run");
    const uint64_t u = cut ? 5 : 4;
    server_anchor(3, u, "eins");
    ASSERT_TRUE(drafts->save_pending(Addr{3, u, 2 * A, Lane::NL}, "mein", DraftKind::NewAnchor));
    ASSERT_TRUE(drafts->save(Addr{3, u, 2 * A, Lane::NR}, "mein-nr", std::nullopt));
    ASSERT_TRUE(drafts->save_pending(Addr{3, u, 2 * A + 1, Lane::NL}, "mein-v2", DraftKind::NewVersion));
    ASSERT_TRUE(drafts->save(Addr{3, u, 2 * A + 1, Lane::NR}, "mein-v2-nr", std::nullopt));
    // The other client takes anchor 2, the number predicted for the draft, so the client's own
    // anchor becomes 3 and both NR drafts have to move with it.
    const uint64_t other = server_anchor(3, u, "fremd");
    ASSERT_EQ(other, 2 * A);

    // Anchors and versions are sent before the first put, so this cut falls exactly between
    // creating them and sending their NR texts.
    tap->cut_before = [&](const Val& q) { return cut && is_op(q, "put"); };
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    if (cut) {
      // Phase 3 found the connection gone: the NR drafts wait, readdressed.
      ASSERT_EQ(r->failed.size(), 1u);
      // The new addresses are already stored when the connection breaks. If they were kept only in
      // memory, the next run would write these texts to anchor 2, which belongs to the other
      // client.
      EXPECT_EQ(draft_at(Addr{3, u, 3 * A, Lane::NR}).value().text, "mein-nr");
      EXPECT_EQ(draft_at(Addr{3, u, 3 * A + 1, Lane::NR}).value().text, "mein-v2-nr");
      EXPECT_FALSE(draft_at(Addr{3, u, 2 * A, Lane::NR}).has_value());
      tap->cut_before = nullptr;
      ASSERT_NO_FATAL_FAILURE(reconnect());
      r = run();
      ASSERT_TRUE(r) << r.error();
      // The anchor draft was settled in the first run, so repeating the run must not create a
      // second anchor.
      EXPECT_TRUE(tap->of("anchor_create").empty());
    }
    EXPECT_TRUE(r->failed.empty());
    EXPECT_TRUE(r->conflicts.empty());
    EXPECT_EQ(server_text(Addr{3, u, 3 * A, Lane::NL}), std::optional<std::string>("mein"));
    EXPECT_EQ(server_text(Addr{3, u, 3 * A, Lane::NR}), std::optional<std::string>("mein-nr"));
    EXPECT_EQ(server_text(Addr{3, u, 3 * A + 1, Lane::NL}), std::optional<std::string>("mein-v2"));
    EXPECT_EQ(server_text(Addr{3, u, 3 * A + 1, Lane::NR}), std::optional<std::string>("mein-v2-nr"));
    // Nothing landed on the other client's anchor.
    EXPECT_EQ(server_text(Addr{3, u, 2 * A, Lane::NL}), std::optional<std::string>("fremd"));
    EXPECT_EQ(server_text(Addr{3, u, 2 * A, Lane::NR}), std::nullopt);
    EXPECT_EQ(server_text(Addr{3, u, 2 * A + 1, Lane::NL}), std::nullopt);
    EXPECT_EQ(server_text(Addr{3, u, 2 * A + 1, Lane::NR}), std::nullopt);
    EXPECT_TRUE(entries().empty());
    tap->requests.clear();
  }
}

TEST_F(SyncFx, DraftInTheWayKeepsTheFollowerAsLocalConflict) {
  server_anchor(3, 6, "eins");
  ASSERT_TRUE(drafts->save_pending(Addr{3, 6, 2 * A, Lane::NL}, "mein", DraftKind::NewAnchor));
  ASSERT_TRUE(drafts->save(Addr{3, 6, 2 * A, Lane::NR}, "mein-nr", std::nullopt));
  // An edit already sits where the anchor's NR text would have to go.
  ASSERT_TRUE(drafts->save(Addr{3, 6, 3 * A, Lane::NR}, "schon-da", std::nullopt));
  server_anchor(3, 6, "fremd");

  SyncResult r = run_ok();
  auto stuck = draft_at(Addr{3, 6, 2 * A, Lane::NR});
  ASSERT_TRUE(stuck.has_value());
  // Moving the NR text from anchor 2 to anchor 3 would overwrite the edit waiting there. The draft
  // therefore stays at its old address, marked as a conflict.
  EXPECT_TRUE(stuck->conflict);
  EXPECT_EQ(stuck->error_info().value().key, "NOT_FREE.local_change");
  // The address named is the occupied target, 3 * A, not the place where the stuck draft still
  // lies.
  EXPECT_EQ(stuck->error_info().value().params, (error::Params{{"addr", "R3 u6 v300000000 NR"}}));
  EXPECT_EQ(server_text(Addr{3, 6, 3 * A, Lane::NL}), std::optional<std::string>("mein"));
  // The edit that was in the way is not held back; it goes out in the same run as an ordinary put.
  EXPECT_EQ(server_text(Addr{3, 6, 3 * A, Lane::NR}), std::optional<std::string>("schon-da"));
  EXPECT_EQ(server_text(Addr{3, 6, 2 * A, Lane::NR}), std::nullopt);
  // It is not sent, now or in a later run, until the user settles it.
  tap->requests.clear();
  SyncResult again = run_ok();
  EXPECT_TRUE(tap->requests.empty());
  EXPECT_TRUE(draft_at(Addr{3, 6, 2 * A, Lane::NR}).has_value());
}

TEST_F(SyncFx, VersionOfAnAnchorNotCreatedWaits) {
  // The anchor is refused (empty text); its version and NR text wait.
  ASSERT_TRUE(drafts->save_pending(Addr{3, 7, A, Lane::NL}, "", DraftKind::NewAnchor));
  ASSERT_TRUE(drafts->save_pending(Addr{3, 7, A + 1, Lane::NL}, "v2", DraftKind::NewVersion));
  ASSERT_TRUE(drafts->save(Addr{3, 7, A + 1, Lane::NR}, "v2-nr", std::nullopt));
  SyncResult r = run_ok();
  // Only the refused anchor is reported. The drafts that depend on it are neither sent nor listed
  // as failures, and all three remain for a later run.
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, (Addr{3, 7, A, Lane::NL}));
  EXPECT_EQ(r.failed[0].second.key, "INVALID.anchor_text");
  EXPECT_EQ(draft_at(Addr{3, 7, A, Lane::NL}).value().error_info().value().key, "INVALID.anchor_text");
  EXPECT_TRUE(tap->of("version_create").empty());
  EXPECT_TRUE(tap->of("put").empty());
  EXPECT_EQ(entries().size(), 3u);
}

// ---- Edits ----

TEST_F(SyncFx, EditFormsAndTheirExpectations) {
  struct Case {
    const char* name;
    uint64_t v;
    std::optional<std::string> server;  // before the run
    std::optional<std::string> base;
    std::string text;
    const char* op;  // request sent, "" for none
    std::optional<std::string> expect;
    std::optional<std::string> after;
  };
  // The base decides the expectation: with one, the write requires the server's text to have that
  // hash; without one, it requires the cell to be absent. An empty text with no base has nothing
  // to write or delete, so it is settled without a request.
  const Case cases[] = {
      {"changed text: put against the base", 1, "alt", "alt", "neu", "put", "sha256:" + sha("alt"), "neu"},
      {"emptied: delete against the base", 2, "alt", "alt", "", "delete", "sha256:" + sha("alt"), std::nullopt},
      {"new and empty: nothing sent", 3, std::nullopt, std::nullopt, "", "", std::nullopt, std::nullopt},
      {"new text: put expecting absence", 4, std::nullopt, std::nullopt, "frisch", "put", "absent", "frisch"},
  };
  for (const Case& c : cases) {
    if (c.server) server_put(Addr{3, 8, c.v * A, Lane::NL}, *c.server);
    ASSERT_TRUE(drafts->save(Addr{3, 8, c.v * A, Lane::NL}, c.text, c.base));
  }
  tap->requests.clear();
  SyncResult r = run_ok();
  ASSERT_EQ(r.sent.size(), 4u);
  std::vector<Val> writes;
  for (const Val& q : tap->requests)
    if (is_op(q, "put") || is_op(q, "delete")) writes.push_back(q);
  // Counts writes separately from cases, because the third case sends none: four cases give three
  // writes.
  size_t w = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.sent[i].first, (Addr{3, 8, c.v * A, Lane::NL}));
    EXPECT_EQ(server_text(Addr{3, 8, c.v * A, Lane::NL}), c.after);
    EXPECT_FALSE(draft_at(Addr{3, 8, c.v * A, Lane::NL}).has_value());
    if (std::string(c.op).empty()) {
      // The draft is still listed as sent and removed, with 0 in place of the positive number a
      // real write brings.
      EXPECT_EQ(r.sent[i].second, 0u);
      continue;
    }
    EXPECT_GT(r.sent[i].second, 0u);
    ASSERT_LT(w, writes.size());
    const Val& q = writes[w++];
    EXPECT_TRUE(is_op(q, c.op));
    EXPECT_EQ(*q.get("expect")->if_str(), *c.expect);
  }
  EXPECT_EQ(w, writes.size());
}

TEST_F(SyncFx, RefusedEditsAreConflictsOrFailures) {
  struct Case {
    const char* name;
    Addr addr;
    const char* key;
    bool conflict;
  };
  const uint64_t anchor = server_anchor(3, 9, "erste");
  // The request wants the bare anchor number, hence the division. The new version makes the
  // address in `anchor` an older one, which is what the second case needs.
  auto v2 = session->execute(protocol::req::VersionCreate{.realm = 3, .u = 9, .anchor = anchor / A, .text = "zweite"});
  ASSERT_TRUE(v2) << v2.error();
  server_put(Addr{3, 10, A, Lane::NL}, "geaendert");
  server_put(Addr{4, 2, A, Lane::NL}, "nur lesen");
  const Case cases[] = {
      {"cell changed meanwhile", Addr{3, 10, A, Lane::NL}, "CONFLICT.cell_changed", true},
      {"older version", Addr{3, 9, anchor, Lane::NL}, "OLD_VERSION.not_newest", true},
      {"no write right", Addr{4, 2, A, Lane::NL}, "PERMISSION_DENIED.no_write", false},
  };
  // Only the first draft has a base that differs from the server's text. The other two match it,
  // so their refusals must come from the version's age and the missing write right.
  ASSERT_TRUE(drafts->save(cases[0].addr, "meins", std::string("vorher")));
  ASSERT_TRUE(drafts->save(cases[1].addr, "meins", std::string("erste")));
  ASSERT_TRUE(drafts->save(cases[2].addr, "meins", std::string("nur lesen")));
  SyncResult r = run_ok();
  EXPECT_TRUE(r.sent.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = draft_at(c.addr);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->conflict, c.conflict);
    EXPECT_EQ(d->error_info().value().key, c.key);
    EXPECT_EQ(d->text, "meins");
    // A conflict needs a decision from the user, so it is listed apart from plain failures. Either
    // way the draft keeps its text.
    const auto& list = c.conflict ? r.conflicts : r.failed;
    bool listed = false;
    for (const auto& [a, info] : list) listed |= a == c.addr && info.key == c.key;
    EXPECT_TRUE(listed);
  }
  EXPECT_EQ(r.conflicts.size(), 2u);
  EXPECT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(server_text(cases[0].addr), std::optional<std::string>("geaendert"));
}

// The connection is cut after each write in turn has reached the server,
// before its reply: the server commits, the client never hears of it, and
// the client starts again. The next run finds the server holding the edit
// and counts it as sent, writing nothing twice; a cell someone else changed
// stays a conflict.
TEST_F(SyncFx, CutAfterTheServersCommitLeavesNoFalseConflict) {
  struct Edit {
    const char* name;
    std::optional<std::string> server;  // before the run
    std::optional<std::string> base;
    std::string text;
  };
  const Edit edits[] = {
      {"changed text", "alt", "alt", "neu"},
      {"emptied", "alt", "alt", ""},
      {"new text", std::nullopt, std::nullopt, "frisch"},
  };
  const size_t kWrites = std::size(edits);
  for (size_t cut = 1; cut <= kWrites; ++cut) {
    SCOPED_TRACE("cut after write " + std::to_string(cut));
    // Every round works in its own u-Bahn, 41 to 43, so texts written in an earlier round cannot
    // satisfy the checks of a later one.
    const uint64_t u = 40 + cut;
    auto at = [u](size_t i) { return Addr{3, u, (i + 1) * A, Lane::NL}; };
    for (size_t i = 0; i < kWrites; ++i) {
      if (edits[i].server) server_put(at(i), *edits[i].server);
      ASSERT_TRUE(drafts->save(at(i), edits[i].text, edits[i].base));
    }
    // Someone else changed this one after the client read it.
    const Addr theirs{3, u, (kWrites + 1) * A, Lane::NL};
    // This cell has the highest address of the round, after the three edits, so the first run is
    // cut before reaching it and the conflict first appears in the second run.
    server_put(theirs, "fremd");
    ASSERT_TRUE(drafts->save(theirs, "meins", std::string("vorher")));

    // Taken after the setup writes, so that growth of the head from here on counts only what the
    // sync runs write.
    const uint64_t head = server_head();
    size_t writes = 0;
    tap->cut_after = [&](const Val& q) { return (is_op(q, "put") || is_op(q, "delete")) && ++writes == cut; };
    SyncResult first = run_ok();
    EXPECT_EQ(first.sent.size(), cut - 1);
    ASSERT_EQ(first.failed.size(), 1u);
    EXPECT_EQ(first.failed[0].first, at(cut - 1));
    // The server carries out the write the client gave up on.
    for (int i = 0; i < 1000 && server_head() < head + cut; ++i) ::usleep(10000);
    // The commit happens without the client waiting for it, hence the polling above, which gives
    // up after 1000 steps of 10 ms, about 10 seconds. With cut = 2 the head must have grown by
    // exactly 2.
    ASSERT_EQ(server_head(), head + cut);

    // The client starts again: a fresh connection and drafts database.
    drafts.reset();
    // Opening the database again from disk makes sure the second run relies on stored state alone,
    // as after a restart.
    auto reopened = Drafts::open(tmp_ / "client");
    ASSERT_TRUE(reopened) << reopened.error();
    drafts.emplace(std::move(*reopened));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    SyncResult second = run_ok();
    EXPECT_TRUE(second.failed.empty());
    ASSERT_EQ(second.conflicts.size(), 1u);
    EXPECT_EQ(second.conflicts[0].first, theirs);
    EXPECT_EQ(second.conflicts[0].second.key, "CONFLICT.cell_changed");
    // The edit whose reply was lost plus those not yet tried. With cut = 2 that is 3 - 2 + 1 = 2
    // entries.
    ASSERT_EQ(second.sent.size(), kWrites - cut + 1);
    // The 0 shows that this edit was recognised as already in place rather than written again.
    EXPECT_EQ(second.sent[0], std::make_pair(at(cut - 1), uint64_t{0}));
    for (size_t i = 0; i < kWrites; ++i) {
      SCOPED_TRACE(edits[i].name);
      const std::optional<std::string> want =
          edits[i].text.empty() ? std::nullopt : std::optional<std::string>(edits[i].text);
      EXPECT_EQ(server_text(at(i)), want);
      EXPECT_FALSE(draft_at(at(i)).has_value());
    }
    EXPECT_EQ(server_text(theirs), std::optional<std::string>("fremd"));
    ASSERT_TRUE(draft_at(theirs).has_value());
    EXPECT_TRUE(draft_at(theirs)->conflict);
    // One write per edit: the held one was not written again.
    EXPECT_EQ(server_head(), head + kWrites);
    // The drafts database lives on through the rounds, so a leftover conflict could turn up in the
    // next round's counts.
    ASSERT_TRUE(drafts->remove(theirs));
  }
}

TEST_F(SyncFx, DraftsOfRealmsStillOfflineStayUntouched) {
  LocalRealm rec = offline(12, "vorschlag", {{Addr{12, 2, A, Lane::NL}, "text"}});
  // A proposal waits for the user's decision. Until then the run must skip the realm itself and
  // also the anchors, versions and edits drafted inside it.
  rec.state = LocalState::proposal;
  ASSERT_TRUE(drafts->save_realm(rec));
  ASSERT_TRUE(drafts->save_pending(Addr{12, 3, A, Lane::NL}, "anker", DraftKind::NewAnchor));
  ASSERT_TRUE(drafts->save_pending(Addr{12, 2, A + 1, Lane::NL}, "version", DraftKind::NewVersion));
  const auto before = entries();
  SyncResult r = run_ok();
  EXPECT_TRUE(tap->requests.empty());
  EXPECT_TRUE(r.sent.empty() && r.failed.empty() && r.realms_sent.empty() && r.realms_failed.empty());
  // Comparing the full list also catches a run that sends nothing but marks a draft with an error
  // or moves it.
  EXPECT_EQ(entries(), before);
}

TEST_F(SyncFx, LostConnectionEndsTheRunWithTheResultSoFar) {
  offline(7, "sieben", {{Addr{7, 2, A, Lane::NL}, "sieben"}});
  offline(9, "neun", {{Addr{9, 2, A, Lane::NL}, "neun"}});
  ASSERT_TRUE(drafts->save_pending(Addr{3, 11, A, Lane::NL}, "anker", DraftKind::NewAnchor));
  ASSERT_TRUE(drafts->save(Addr{3, 12, A, Lane::NL}, "edit", std::nullopt));
  const auto drafts_before = entries();
  // Realm 7 is handed over before realm 9, so this cut hits the first request of the run and
  // leaves work of every later kind untried.
  tap->cut_before = [](const Val& q) { return is_op(q, "realm_transfer") && u64_of(q, "realm") == 7; };
  SyncResult r = run_ok();
  ASSERT_EQ(r.realms_failed.size(), 1u);
  EXPECT_EQ(r.realms_failed[0].first, 7u);
  EXPECT_EQ(r.realms_failed[0].second.code, "IO_ERROR");
  EXPECT_TRUE(r.realms_sent.empty() && r.sent.empty() && r.failed.empty());
  // The cut request is not recorded, so an empty list proves that nothing was attempted after it.
  EXPECT_TRUE(tap->requests.empty());
  EXPECT_EQ(entries(), drafts_before);
  EXPECT_EQ(drafts->local_realm(7).value()->message_info().value().code, "IO_ERROR");
  // The error is stored only at the realm where it happened. Realm 9 was not tried and must not
  // look as if it had failed.
  EXPECT_EQ(drafts->local_realm(9).value()->message, "");
}

// ---- With the mirror ----

TEST_F(SyncFx, OfflineWorkReachesTheJournalOnceAndComesBackByPull) {
  ASSERT_TRUE(drafts->subscribe(3));
  server_put(Addr{3, 13, A, Lane::NL}, "basis");
  ASSERT_TRUE(pull(client(), *mirror, *drafts));
  // Offline: edits, a new anchor and a realm of one's own.
  ASSERT_TRUE(drafts->save(Addr{3, 13, A, Lane::NL}, "basis bearbeitet", std::string("basis")));
  ASSERT_TRUE(drafts->save(Addr{3, 13, A, Lane::NR}, "rechts", std::nullopt));
  ASSERT_TRUE(drafts->save_pending(Addr{3, 14, A, Lane::NL}, "anker", DraftKind::NewAnchor));
  offline(20, "eigen", {{Addr{20, 2, A, Lane::NL}, "eigen"}});
  // A pull before the hand-over keeps the offline realm's subscription.
  ASSERT_TRUE(pull(client(), *mirror, *drafts));
  ASSERT_TRUE(drafts->is_subscribed(20).value());

  const uint64_t head = server_head();
  SyncResult r = run_ok();
  EXPECT_EQ(r.realms_sent.size(), 1u);
  // The edit, the NR text and the anchor. The cell of realm 20 is not counted here, as it travels
  // with its realm.
  EXPECT_EQ(r.sent.size(), 3u);
  auto journal = server().journal(head, 1000).value();
  // Counts journal entries per address from the head taken before the run; a 2 would mean that
  // something was written twice.
  std::map<std::string, int> writes;
  for (const auto& e : journal) writes[e.addr.to_string()] += 1;
  for (const char* a : {"R3 u13 v100000000 NL", "R3 u13 v100000000 NR", "R3 u14 v100000000 NL",
                        "R20 u2 v100000000 NL"})
    EXPECT_EQ(writes[a], 1) << a;

  // sync() is given only the session and the drafts, so the mirror learns of the new texts through
  // this pull.
  ASSERT_TRUE(pull(client(), *mirror, *drafts));
  EXPECT_EQ(mirror_text(Addr{3, 13, A, Lane::NL}), std::optional<std::string>("basis bearbeitet"));
  EXPECT_EQ(mirror_text(Addr{3, 13, A, Lane::NR}), std::optional<std::string>("rechts"));
  EXPECT_EQ(mirror_text(Addr{3, 14, A, Lane::NL}), std::optional<std::string>("anker"));
  EXPECT_EQ(mirror_text(Addr{20, 2, A, Lane::NL}), std::optional<std::string>("eigen"));
  EXPECT_EQ(mirror->journal_head(), server_head());

  tap->requests.clear();
  SyncResult second = run_ok();
  // With nothing left to hand over, a run must not send a single request.
  EXPECT_TRUE(tap->requests.empty());
  EXPECT_TRUE(second.sent.empty() && second.realms_sent.empty());
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace orvalin::drafts
