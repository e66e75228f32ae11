// The backup round trip against its source: a file copy taken at one point
// and the parts written at later points, applied in order to that copy,
// give the source's state at every point (every content cell, the journal,
// the system realms and the blobs), for random workloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/attach/attach_ops.h"
#include "core/backup/sicherung.h"
#include "core/backup/sicherung_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using model::Addr;
using model::Lane;
using namespace sicherung_test;

// Random store operations over a small address space, so that cells are
// written again, deleted and written anew across parts.
class Workload {
 public:
  // Seeds the generator, so a failing seed can be run again. The ubahn made here takes the
  // attachments of step, and realm 7 goes into realms_ first, so that there is a realm to draw
  // from the start.
  Workload(Fx& fx, uint64_t seed) : fx_(fx), rng_(seed) {
    auto u = fx_.s->ubahn_create(kRealm, "files", "", "ann");
    EXPECT_TRUE(u) << u.error();
    files_u_ = u.value_or(1);
    realms_.push_back(kRealm);
  }

  void run(int ops) {
    for (int i = 0; i < ops; ++i) step();
  }

 private:
  // Gives 0 to n - 1. n must not be 0: n - 1 would wrap to the largest uint64_t and the result
  // would index past the end of a list. Hence the empty checks in step before anchors_ and users_
  // are drawn from.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  Addr cell() {
    static constexpr uint64_t kVs[] = {1, 3, 4, 5};
    // Three u, four v and two lanes make 24 addresses in a realm. The braces fix the order of the
    // draws from left to right.
    return Addr{realms_[pick(realms_.size())], 1 + pick(3), kVs[pick(4)], pick(2) == 0 ? Lane::NL : Lane::NR};
  }
  std::string text() { return "text " + std::to_string(rng_() % 100000); }

  // A text write has three of the twelve numbers. Results cast to void may be refusals: the test
  // compares the target with whatever state the source reached. An ASSERT in here leaves only this
  // step, and run goes on.
  void step() {
    Store& s = *fx_.s;
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
        (void)s.put_text_if(cell(), text(), "ann", std::nullopt);
        break;
      case 3:
        (void)s.delete_if(cell(), "ann", std::nullopt);
        break;
      case 4: {
        auto made = s.create_realm_owned(0, "Realm " + std::to_string(++names_), "", "ann", std::nullopt);
        // Later steps then write into the new realm too, so parts have to carry realms the file
        // copy never had.
        if (made) realms_.push_back(made->first);
        break;
      }
      case 5:
        (void)s.ubahn_create(realms_[pick(realms_.size())], "u" + std::to_string(++names_), "", "ann");
        break;
      case 6: {
        const uint64_t realm = realms_[pick(realms_.size())];
        auto v = s.anchor_create(realm, 1, text(), "ann");
        // version_create takes the anchor's number, not its v: a v of 3 * kAnchorStride is kept as
        // 3. The anchor drawn below may stem from an earlier part.
        if (v) anchors_.emplace_back(realm, *v / kAnchorStride);
        if (!anchors_.empty()) {
          const auto& [r, a] = anchors_[pick(anchors_.size())];
          (void)s.version_create(r, 1, a, text(), "ann");
        }
        break;
      }
      case 7: {
        // An attachment: its blob first, then its record.
        const std::filesystem::path in = fx_.tmp / "upload";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before import_file reads it.
        std::ofstream(in) << "attachment " << pick(6);  // repeats share a blob
        attach::Blobs blobs = attach::store_blobs(s);
        auto imported = blobs.import_file(in);
        ASSERT_TRUE(imported) << imported.error();
        auto added =
            attach::attach_add_checked(s, kRealm, files_u_, std::nullopt, "file" + std::to_string(++names_) + ".txt",
                                       imported->first, imported->second, "ann");
        ASSERT_TRUE(added) << added.error();
        break;
      }
      case 8: {
        auto user = s.add_user("user" + std::to_string(++names_), model::Role::user, model::AccountKind::human,
                               "$argon2id$" + text());
        if (user) users_.push_back(*user);
        // users_ holds copies made at creation. Only their name and id are read, so a changed
        // password does not matter to later draws.
        if (!users_.empty()) (void)s.set_password(users_[pick(users_.size())].name, "$argon2id$" + text());
        break;
      }
      case 9: {
        if (users_.empty()) break;
        token::TokenRec rec;
        rec.user_id = users_[pick(users_.size())].id;
        rec.kind = token::TokenKind::access;
        rec.name = "t" + std::to_string(++names_);
        rec.hash = std::string(64, "0123456789abcdef"[pick(16)]);
        rec.created_ms = 1000 + pick(1000);
        (void)s.add_token(rec);
        break;
      }
      case 10: {
        if (users_.empty()) break;
        (void)s.set_grant(
            model::Grant{users_[pick(users_.size())].id, realms_[pick(realms_.size())], pick(2) == 1, pick(2) == 1});
        break;
      }
      case 11: {
        if (pick(2) == 0) {
          Settings st;
          st.session_idle_s = 60 + pick(10000);
          st.remote_admin = pick(2) == 1;
          (void)s.set_settings(st);
        } else {
          ladestation::Template tpl;
          tpl.name = "template " + std::to_string(pick(3));
          tpl.rules.levels[1 + pick(6)] = true;
          (void)s.template_save(tpl);
        }
        break;
      }
    }
  }

  Fx& fx_;
  std::mt19937_64 rng_;
  uint64_t files_u_ = 1;
  uint64_t names_ = 0;
  std::vector<uint64_t> realms_;
  std::vector<std::pair<uint64_t, uint64_t>> anchors_;
  std::vector<model::User> users_;
};

// A failed ASSERT ends this helper but not its caller. The bool inside r is not looked at, so a
// blob that is already there counts as success.
void copy_blobs(const attach::Blobs& from, attach::Blobs& to, const std::vector<std::string>& shas) {
  for (const std::string& sha : shas) {
    auto r = sicherung::copy_blob(from, to, sha);
    ASSERT_TRUE(r) << r.error();
  }
}

TEST(BackupRoundTrip, FileCopyAndPartsEqualTheSourceAtEveryPoint) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    Fx fx;
    Workload work(fx, seed);
    work.run(30);
    attach::Blobs source_blobs = attach::store_blobs(*fx.s);

    // The full backup: the file copy and its blobs.
    const std::filesystem::path target = fx.tmp / "target";
    ASSERT_TRUE(fx.s->copy_db_files(target));
    attach::Blobs target_blobs(target / attach::kBlobFolder);
    // state_of lists the blobs in the target's own folder, so they must be there before the first
    // expect_same.
    copy_blobs(source_blobs, target_blobs, sicherung::list_blobs(source_blobs));
    auto t = Store::open(target);
    ASSERT_TRUE(t) << t.error();
    expect_same(state_of(*t), state_of(*fx.s), "seed " + std::to_string(seed) + ", the file copy");

    uint64_t from = fx.s->journal_head();
    for (int k = 1; k <= 4; ++k) {
      const std::string label = "seed " + std::to_string(seed) + ", part " + std::to_string(k);
      // Part 3 gets no operations, so its from equals its to. It must still be written and applied
      // without breaking the chain.
      work.run(k == 3 ? 0 : 25);  // one part without changes
      const std::filesystem::path part = fx.tmp / ("part" + std::to_string(k));
      auto written = fx.s->write_part(part, from);
      ASSERT_TRUE(written) << label << ": " << written.error();
      attach::Blobs part_blobs(part / attach::kBlobFolder);
      copy_blobs(source_blobs, part_blobs, written->blobs);

      auto applied = t->apply_part(part);
      ASSERT_TRUE(applied) << label << ": " << applied.error();
      EXPECT_EQ(applied->from, from) << label;
      EXPECT_EQ(applied->to, written->to) << label;
      EXPECT_EQ(applied->cells, written->cells) << label;
      EXPECT_TRUE(applied->blobs.empty()) << label;
      copy_blobs(part_blobs, target_blobs, sicherung::list_blobs(part_blobs));
      // The next part begins with the row after this one's last. Without this step each part would
      // start at the file copy again and the chain would not be tested.
      from = written->to;

      const State want = state_of(*fx.s);
      expect_same(state_of(*t), want, label);
      // Failures inside copy_blobs and expect_same do not end the test by themselves. Without this
      // return, later parts would repeat the first difference.
      if (::testing::Test::HasFailure()) return;
    }
    // What the target holds survives its reopening.
    const State want = state_of(*fx.s);
    // The workload reached every kind of content.
    EXPECT_GT(want.journal.size(), 60u);
    // These bounds keep the comparison from passing on a nearly empty store: each seed runs 30 + 3
    // * 25 = 105 operations.
    EXPECT_GT(want.realms.size(), 10u) << "realms were made";
    EXPECT_FALSE(want.blobs.empty());
    for (uint64_t realm : {44444, 44447, 44448, 44449}) {
      EXPECT_GE(want.items.at(realm).size(), 2u) << "realm " << realm << " holds data beyond its section";
    }
    // The folder is closed before it is opened again, and want comes from the source, so the last
    // comparison covers what the target has on disk.
    ASSERT_TRUE(std::move(*t).close());
    auto again = Store::open(target);
    ASSERT_TRUE(again);
    expect_same(state_of(*again), want, "seed " + std::to_string(seed) + ", reopened");
  }
}

}  // namespace
}  // namespace orvalin::store
