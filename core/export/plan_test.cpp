/*
 * Checks plan first with hand-written tables and then against a second planner on random input.
 * The table tests fill a StoreFx store, plan a JSON spec and compare names or cells. In the
 * differential part random_store and random_plan_spec produce the input, Brute and plan both run
 * on it, and their results must agree down to flags and error parameters. Brute calls the same
 * check_pattern, canonical_pattern and sanitize as plan, so a change in one of those moves both
 * sides together and only the tables can notice it.
 */
#include "core/export/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/export/export_testutil.h"
#include "core/store/error_testutil.h"
#include "core/store/export_report.h"
#include "engine/value/unicode.h"

namespace orvalin::export_ {
namespace {

using error_test::coded;
using export_test::kStamp;
using export_test::kStride;
using export_test::spec_of;
using export_test::StoreFx;
using model::Addr;
using model::Lane;

// A failed plan comes back as a single pseudo name, its coded error, so a table row can expect
// either outcome through the same comparison.
std::vector<std::string> names(const Result<Plan>& p) {
  std::vector<std::string> out;
  if (!p) return {coded(p)};
  for (const auto& f : p->files) out.push_back(f.name);
  return out;
}

// "R1 u1 v100000000 NL" per entry of file i.
std::vector<std::string> cells(const Plan& p, size_t i) {
  std::vector<std::string> out;
  // at() throws when file i does not exist, so a plan with too few files fails the test instead of
  // reading past the end.
  for (const auto& e : p.files.at(i).entries) out.push_back(e.addr.to_string());
  return out;
}

// Realm 1 keeps the outline that its texts give it, while realm 2 gets one of its own, so the same
// cells must come out in two different orders.
TEST(Plan, DefaultSettingsOneFilePerUbahnInOutlineOrder) {
  StoreFx fx;
  const uint64_t r1 = fx.realm(1, "Eins");
  const uint64_t r2 = fx.realm(2, "Zwei");
  for (uint64_t r : {r1, r2}) {
    fx.put(r, 1, 1, 1, Lane::NL, "# a");
    fx.put(r, 1, 2, 1, Lane::NL, "# b");
    // Version 2 of anchor 2 has v = 2 * 100000000 + 1 = 200000001. Being the newest, it displaces
    // v 200000000 from the plan.
    fx.put(r, 1, 2, 2, Lane::NL, "# b2");
  }
  fx.outline(r2, 1, {2, 1});
  auto p = plan(fx.st(), Spec{}, std::nullopt, kStamp);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(names(p), (std::vector<std::string>{"Export_R1_U1_2025-01-31.md", "Export_R2_U1_2025-01-31.md"}));
  EXPECT_EQ(cells(*p, 0), (std::vector<std::string>{"R1 u1 v100000000 NL", "R1 u1 v200000001 NL"}));
  EXPECT_EQ(cells(*p, 1), (std::vector<std::string>{"R2 u1 v200000001 NL", "R2 u1 v100000000 NL"}));
  // Two realms with two anchors each, one version per anchor; the older version of anchor 2 is not
  // counted.
  EXPECT_EQ(p->entries, 4u);
  EXPECT_EQ(p->journal_head, fx.st().journal_head());
}

// Covers which realms are reported, dropped or kept, and in which order the checks apply.
TEST(Plan, RealmSelection) {
  StoreFx fx;
  fx.realm(1, "Eins");
  fx.realm(2, "Zwei");
  fx.put(1, 1, 1, 1, Lane::NL, "x");
  fx.put(2, 1, 1, 1, Lane::NL, "y");
  ASSERT_TRUE(fx.st().snapshot_init("t"));
  struct Case {
    const char* spec;
    std::optional<std::vector<uint64_t>> readable;
    const char* want;
  };
  // Realm 8 is reported ahead of 9 because the numbers are sorted first. An empty readable list
  // permits no realm, whereas nullopt sets no restriction. The last two rows share a spec: {realm}
  // in a single file is accepted once the filter leaves one realm and refused with two, so
  // check_pattern must get the count after filtering.
  const Case cases[] = {
      {R"({"realms":[3]})", std::nullopt, "NOT_FOUND.export_realm realm=3"},
      {R"({"realms":[44452]})", std::nullopt, "NOT_FOUND.export_realm realm=44452"},
      {R"({"realms":[44451,2]})", std::nullopt, "NOT_FOUND.export_realm realm=44451"},
      {R"({"realms":[2,1,9,8]})", std::nullopt, "NOT_FOUND.export_realm realm=8"},
      {R"({"realms":[2]})", std::vector<uint64_t>{1}, "INVALID.export_no_realms"},
      {R"({})", std::vector<uint64_t>{}, "INVALID.export_no_realms"},
      {R"({"realms":[2,1,2]})", std::vector<uint64_t>{2}, "Export_R2_U1_2025-01-31.md"},
      {R"({"split":"one","pattern":"{realm}.md"})", std::vector<uint64_t>{1}, "1.md"},
      {R"({"split":"one","pattern":"{realm}.md"})", std::nullopt,
       "INVALID.export_placeholder_split placeholder={realm}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = names(plan(fx.st(), spec_of(c.spec), c.readable, kStamp));
    // The first element is enough, since an error yields one string and the rows that succeed plan
    // one file each.
    EXPECT_EQ(got.front(), c.want);
  }
}

TEST(Plan, VersionsLanesAndOrders) {
  StoreFx fx;
  fx.realm(1, "R");
  // Anchor 1 ends up with versions 1 to 3 in NL but only 1 and 2 in NR, so its newest version
  // depends on which lanes are listed.
  for (uint64_t k = 1; k <= 3; ++k) {
    fx.put(1, 1, 1, k, Lane::NL, "nl" + std::to_string(k));
    if (k <= 2) fx.put(1, 1, 1, k, Lane::NR, "nr" + std::to_string(k));
  }
  fx.put(1, 1, 2, 1, Lane::NR, "only nr");  // not in the outline view
  fx.put(1, 1, 3, 1, Lane::NL, "three");
  // Anchor 3 comes first and anchor 2 is left out, so a plan over both lanes has to run 3, 1, 2.
  fx.outline(1, 1, {3, 1});
  struct Case {
    const char* spec;
    std::vector<std::string> want;
  };
  // With both lanes the newest of anchor 1 is v 100000002, found in NL only; with NR alone it is v
  // 100000001. The ubahn_nr_nl row puts every NR version ahead of the NL ones, while anchor_nl_nr
  // alternates lanes version by version. Range 2 to 3 with the default lane drops anchor 2, which
  // has no NL cell.
  const Case cases[] = {
      {R"({"lanes":"both","order":"anchor_nl_nr","anchor_to":1})", {"R1 u1 v100000002 NL"}},
      {R"({"lanes":"both","order":"anchor_nl_nr","all_versions":true,"anchor_from":1,"anchor_to":1})",
       {"R1 u1 v100000000 NL", "R1 u1 v100000000 NR", "R1 u1 v100000001 NL", "R1 u1 v100000001 NR",
        "R1 u1 v100000002 NL"}},
      {R"({"lanes":"both","order":"ubahn_nr_nl","all_versions":true,"anchor_to":1})",
       {"R1 u1 v100000000 NR", "R1 u1 v100000001 NR", "R1 u1 v100000000 NL", "R1 u1 v100000001 NL",
        "R1 u1 v100000002 NL"}},
      {R"({"lanes":"NR"})", {"R1 u1 v100000001 NR", "R1 u1 v200000000 NR"}},
      {R"({"lanes":"both"})",
       {"R1 u1 v300000000 NL", "R1 u1 v100000002 NL", "R1 u1 v200000000 NR"}},
      {R"({"anchor_from":2,"anchor_to":3})", {"R1 u1 v300000000 NL"}},
      {R"({"anchor_from":2,"lanes":"both"})", {"R1 u1 v300000000 NL", "R1 u1 v200000000 NR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto p = plan(fx.st(), spec_of(c.spec), std::nullopt, kStamp);
    ASSERT_TRUE(p) << p.error().to_string();
    // All cells lie in one u-Bahn, so file 0 holds the whole plan and comparing its cells is
    // complete.
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(cells(*p, 0), c.want);
  }
}

TEST(Plan, FileNames) {
  StoreFx fx;
  fx.realm(1, "A/B");
  // The specs below refer to these u-Bahnen by the numbers 2 and 3, so the order of creation must
  // stay as it is. u-Bahn 1 has no name, which the rows with an empty {ubahn} rely on.
  const uint64_t u2 = fx.ubahn(1, "Kapitel");
  const uint64_t u3 = fx.ubahn(1, "kapitel 2");
  fx.put(1, 1, 1, 1, Lane::NL, "a");
  fx.put(1, 1, 1, 1, Lane::NR, "a'");
  fx.put(1, u2, 5, 1, Lane::NL, "b");
  fx.put(1, u2, 5, 2, Lane::NL, "b");
  fx.put(1, u2, 5, 3, Lane::NL, "b");
  fx.put(1, u3, 1, 1, Lane::NL, "c");
  struct Case {
    const char* spec;
    std::vector<std::string> want;
  };
  // canonical_pattern maps {anchor}, {side}, {part} and {uline} to the {anker}, {seite}, {teil}
  // and {ubahn} that plan replaces, so rows may use either spelling. For the unnamed u-Bahn 1,
  // pattern {ubahn} leaves nothing but the added extension and is an error, while {ubahn}.md is
  // sanitised from .md to md and then gets its extension, giving md.md. An index swaps only a
  // lower-case .md, hence x1.MD.json.
  const Case cases[] = {
      {R"({"split":"version","all_versions":true,"pattern":"R{realm}_U{u}_{anchor}_{version}.md","ubahns":{"1":[2]}})",
       {"R1_U2_5_V1.md", "R1_U2_5_V2.md", "R1_U2_5_V3.md"}},
      {R"({"lanes":"both","split_lane":true,"pattern":"U{u}_{side}.md","ubahns":{"1":[1]}})",
       {"U1_NL.md", "U1_NR.md"}},
      {R"({"max_bytes":100000,"ubahns":{"1":[1]}})", {"Export_R1_U1_2025-01-31_teil1.md"}},
      {R"({"max_bytes":100000,"pattern":"{u}-{part}.md","ubahns":{"1":[1]}})", {"1-1.md"}},
      {R"({"pattern":"{u}-{part}.md","ubahns":{"1":[1]}})", {"1-1.md"}},
      {R"({"pattern":"{u}","ubahns":{"1":[1]}})", {"1.md"}},
      {R"({"pattern":"{u}.MD","ubahns":{"1":[1]}})", {"1.MD"}},
      {R"({"content":"index","index_format":"csv","ubahns":{"1":[1]}})", {"Export_R1_U1_2025-01-31.csv"}},
      {R"({"content":"index","index_format":"json","pattern":"x{u}.MD","ubahns":{"1":[1]}})", {"x1.MD.json"}},
      {R"({"content":"index","max_bytes":5,"ubahns":{"1":[1]}})", {"Export_R1_U1_2025-01-31.md"}},
      {R"({"split":"one","pattern":"{realmname} {date} {time}"})", {"A_B 2025-01-31 10-20-30.md"}},
      {R"({"split":"ubahn","pattern":"{ubahn}","ubahns":{"1":[1]}})", {"INVALID.export_name_empty"}},
      {R"({"split":"ubahn","pattern":"{ubahn}.md","ubahns":{"1":[1]}})", {"md.md"}},
      {R"({"split":"ubahn","pattern":" .{ubahn}_{u}. "})", {"_1.md", "Kapitel_2.md", "kapitel 2_3.md"}},
      {R"({"split":"ubahn","pattern":"{uline}_{u}.md"})", {"_1.md", "Kapitel_2.md", "kapitel 2_3.md"}},
      {R"({"split":"ubahn","pattern":"x.md{u}","ubahns":{"1":[2]}})", {"x.md2.md"}},
      {R"({"split":"anchor","pattern":"{u}_{anchor}.md","ubahns":{"1":[1,3]},"anchor_from":2})",
       {"NOT_FOUND.export_no_texts"}},
      {R"({"split":"anchor","pattern":"{u}_{anchor}.md","lanes":"NR","ubahns":{"1":[2]}})",
       {"NOT_FOUND.export_no_texts"}},
      {R"({"split":"anchor","pattern":"{u}.md","lanes":"NR","ubahns":{"1":[2]}})",
       {"INVALID.export_needs_anchor placeholders={anchor}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(names(plan(fx.st(), spec_of(c.spec), std::nullopt, kStamp)), c.want);
  }
  // Names that differ only in case collide, also when sanitising made them so.
  const uint64_t u4 = fx.ubahn(1, "a:b");
  // Becomes u-Bahn 5 after a:b as 4, the numbers used in the spec below.
  const uint64_t u5 = fx.ubahn(1, "A*B");
  fx.put(1, u4, 1, 1, Lane::NL, "d");
  fx.put(1, u5, 1, 1, Lane::NL, "e");
  // The names sanitise to a_b.md and A_B.md, which are equal under name_key. u-Bahn 4 is named
  // first, so the error carries the spelling of the second file.
  EXPECT_EQ(names(plan(fx.st(), spec_of(R"({"pattern":"{ubahn}.md","ubahns":{"1":[4,5]}})"), std::nullopt, kStamp)),
            (std::vector<std::string>{"INVALID.export_name_twice name=A_B.md"}));
}

TEST(Plan, FlagsMarkWhereRealmsAndUbahnsBegin) {
  StoreFx fx;
  fx.realm(1, "A");
  fx.realm(2, "B");
  // Creates u-Bahn 2 of realm 1, which the third text goes into.
  fx.ubahn(1, "");
  fx.put(1, 1, 1, 1, Lane::NL, "a");
  fx.put(1, 1, 2, 1, Lane::NL, "a");
  fx.put(1, 2, 1, 1, Lane::NL, "b");
  fx.put(2, 1, 1, 1, Lane::NL, "c");
  auto p = plan(fx.st(), spec_of(R"({"split":"one","pattern":"all.md"})"), std::nullopt, kStamp);
  ASSERT_TRUE(p) << p.error().to_string();
  std::vector<std::pair<bool, bool>> flags;
  for (const auto& e : p->files.at(0).entries) flags.emplace_back(e.new_realm, e.new_ubahn);
  // The entries are realm 1 u1 twice, realm 1 u2 and realm 2 u1. The second continues its u-Bahn,
  // the third begins one within the same realm, and the last begins both.
  EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}, {false, true}, {true, true}}));
}

// Expects success with an empty list, not an error, from a store to which the test has added
// nothing.
TEST(Plan, NewestPerAnchor) {
  StoreFx fx;
  auto none = newest_per_anchor(fx.st(), 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- The differential: a planner written step by step from the rules,
// without the shortcuts of the real one, against `plan` on random stores.

struct Brute {
  // Both members are references, so the store and the spec must outlive the Brute built on them.
  store::Store& s;
  const Spec& spec;

  std::string lower(std::string_view t) { return orvdb::unicode::lower(t); }

  // The key of the first failure, or the plan.
  std::variant<std::string, Plan> run(const std::optional<std::vector<uint64_t>>& readable, const Stamp& stamp) {
    // The store results are unwrapped without looking for an error, so a failed read is not among
    // the outcomes that run returns as a key.
    auto listed = s.realms().value();
    std::vector<std::pair<uint64_t, std::string>> content;
    for (auto& r : listed) {
      // Stands where plan tests kSnapshotRealm and kExportRealm, with the numbers written out.
      if (r.first != 44451 && r.first != 44452) content.push_back(r);
    }
    std::vector<uint64_t> cand;
    if (spec.all_realms) {
      for (auto& r : content) cand.push_back(r.first);
    } else {
      cand = spec.realms;
    }
    // The set sorts and drops repeats at once, so the loop below meets the lowest undefined realm
    // first, as plan does.
    std::set<uint64_t> sorted(cand.begin(), cand.end());
    for (uint64_t r : sorted) {
      bool found = false;
      for (auto& c : content) found = found || c.first == r;
      if (!found) return "NOT_FOUND.export_realm realm=" + std::to_string(r);
    }
    std::vector<uint64_t> sel;
    for (uint64_t r : sorted) {
      if (!readable || std::count(readable->begin(), readable->end(), r)) sel.push_back(r);
    }
    if (sel.empty()) return std::string("INVALID.export_no_realms");

    std::vector<Lane> lanes;
    // Reads the direction from the setting's name instead of comparing enumerators, which needs
    // the names of the three NR-first orders to end in nr_nl.
    bool nr_first = name(spec.order).ends_with("nr_nl");
    if (spec.lanes == Lanes::NL) lanes = {Lane::NL};
    else if (spec.lanes == Lanes::NR) lanes = {Lane::NR};
    else if (nr_first) lanes = {Lane::NR, Lane::NL};
    else lanes = {Lane::NL, Lane::NR};

    std::vector<std::tuple<uint64_t, uint64_t, std::string>> heads;  // (realm, u, short)
    std::vector<Addr> list;
    for (uint64_t realm : sel) {
      std::vector<uint64_t> us;
      // Makes the first entry for a realm win even if its list is empty; in that case us stays
      // empty and the full listing below applies.
      bool given = false;
      for (auto& e : spec.ubahns) {
        if (e.first == realm && !given) {
          given = true;
          us = e.second;
        }
      }
      if (us.empty()) {
        auto ubahns = s.ubahn_list(realm).value();
        for (auto& ub : ubahns) us.push_back(ub.u);
      }
      for (uint64_t u : us) {
        auto head = s.u_head(realm, u).value();
        if (head) heads.emplace_back(realm, u, head->short_);
        std::vector<uint64_t> anchors;
        auto view = s.outline_view(realm, u, 3).value();
        for (auto& row : view.rows) anchors.push_back(row.k);
        // Every text cell of both lanes, read through the listing.
        std::set<std::pair<uint64_t, uint8_t>> have;
        std::set<uint64_t> found;
        for (Lane l : {Lane::NL, Lane::NR}) {
          auto texts = s.list(realm, u, l).value();
          for (auto& [v, text] : texts) {
            // An empty text counts as no cell. plan takes its cells from cell_vs and reads no
            // texts, so this is a separate route to the same set.
            if (text.empty()) continue;
            have.insert({v, l.number()});
            if (v >= kStride) found.insert(v / kStride);
          }
        }
        // found is ascending, so anchors missing from the outline are appended from lowest to
        // highest.
        for (uint64_t a : found) {
          if (std::find(anchors.begin(), anchors.end(), a) == anchors.end()) anchors.push_back(a);
        }
        std::vector<Addr> step5;
        for (uint64_t a : anchors) {
          if (a < spec.anchor_from || (spec.anchor_to && a > spec.anchor_to)) continue;
          // Highest version on the listed lanes, counted from 1, with 0 left to mean no cell. For
          // anchor 1, v 100000002 gives n = 2 + 1 = 3.
          uint64_t n = 0;
          for (auto& [v, l] : have) {
            bool on = false;
            for (Lane x : lanes) on = on || x.number() == l;
            if (on && v / kStride == a) n = std::max(n, v % kStride + 1);
          }
          if (n == 0) continue;
          // Without all_versions the loop starts at n and runs once. Otherwise it walks 1 to n,
          // and the lookup in have skips versions that a lane lacks.
          for (uint64_t k = spec.all_versions ? 1 : n; k <= n; ++k) {
            for (Lane l : lanes) {
              if (have.count({a * kStride + k - 1, l.number()})) step5.push_back(Addr{realm, u, a * kStride + k - 1, l});
            }
          }
        }
        // step5 is ordered by anchor, version and lane, which is already what the anchor orders
        // ask for. The other orders need it regrouped lane by lane.
        if (spec.order == Order::anchor_nl_nr || spec.order == Order::anchor_nr_nl) {
          list.insert(list.end(), step5.begin(), step5.end());
        } else {
          for (Lane l : lanes) {
            for (auto& c : step5) {
              if (c.lane == l) list.push_back(c);
            }
          }
        }
      }
    }
    // Collecting the list once per lane gives the same result as the stable partition in plan:
    // lanes apart, and the earlier order kept within each.
    if (spec.lanes == Lanes::both && name(spec.order).starts_with("all_")) {
      std::vector<Addr> re;
      for (Lane l : lanes) {
        for (auto& c : list) {
          if (c.lane == l) re.push_back(c);
        }
      }
      list = re;
    }

    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> keys;
    Plan p;
    for (auto& c : list) {
      // The thresholds 1 to 4 rest on the Split enumerators running from one, which is 0, through
      // realm, ubahn and anchor to version. Reordering them would break both planners'
      // comparisons.
      auto sp = static_cast<int>(spec.split);
      auto key = std::make_tuple(sp >= 1 ? c.realm : 0, sp >= 2 ? c.u : 0, sp >= 3 ? c.v / kStride : 0,
                                 sp == 4 ? c.v % kStride + 1 : 0, spec.split_lane ? c.lane.number() + 1u : 0u);
      // The linear search finds or adds a key in order of first appearance, so file order here
      // owes nothing to how FileKey sorts.
      size_t i = 0;
      while (i < keys.size() && keys[i] != key) ++i;
      if (i == keys.size()) {
        keys.push_back(key);
        p.files.emplace_back();
      }
      p.files[i].entries.push_back(Entry{c, false, false});
    }
    // Tested ahead of the empty plan, because a spec that fails both ways must report the same
    // error here as in plan.
    if (auto ok = check_pattern(spec.pattern, spec, sel.size()); !ok) return coded(ok);
    if (p.files.empty()) return std::string("NOT_FOUND.export_no_texts");
    std::vector<std::string> seen;
    for (auto& f : p.files) {
      Addr a = f.entries[0].addr;
      std::string n = canonical_pattern(spec.pattern);
      std::string rname, uname;
      for (auto& c : content) {
        if (c.first == a.realm) rname = c.second;
      }
      for (auto& [hr, hu, hs] : heads) {
        if (hr == a.realm && hu == a.u) uname = hs;
      }
      std::string side = spec.lanes == Lanes::both ? std::string(a.lane.name()) : std::string(name(spec.lanes));
      // Follows the order of the put calls in plan, since text inserted by one step is searched
      // again by the later ones.
      const std::pair<std::string, std::string> steps[] = {
          {"{realmname}", rname},
          {"{realm}", std::to_string(a.realm)},
          {"{ubahn}", uname},
          {"{u}", std::to_string(a.u)},
          {"{anker}", std::to_string(a.v / kStride)},
          {"{version}", "V" + std::to_string(a.v % kStride + 1)},
          {"{seite}", side},
          {"{date}", stamp.date},
          {"{time}", stamp.time},
      };
      for (auto& [ph, val] : steps) {
        // Each search restarts at the front of the name, so the loop ends only if a value does not
        // contain its own placeholder.
        for (size_t at; (at = n.find(ph)) != std::string::npos;) n.replace(at, ph.size(), sanitize(val));
      }
      if (spec.content == Content::index || spec.max_bytes == 0 || n.find("{teil}") != std::string::npos) {
        for (size_t at; (at = n.find("{teil}")) != std::string::npos;) n.replace(at, 6, "1");
      } else {
        if (n.size() >= 3 && n.substr(n.size() - 3) == ".md") n = n.substr(0, n.size() - 3);
        n += "_teil1.md";
      }
      n = sanitize(n);
      std::string low = lower(n);
      if (!(low.size() >= 3 && low.substr(low.size() - 3) == ".md")) n += ".md";
      if (n.size() < 4) return std::string("INVALID.export_name_empty");
      if (spec.content == Content::index) {
        // The name has at least four bytes after the check above, so the subtraction cannot wrap.
        if (n.substr(n.size() - 3) == ".md") n = n.substr(0, n.size() - 3);
        n += "." + std::string(spec.index_format.name());
      }
      for (auto& before : seen) {
        // seen holds lower-case names, but the error shows this file's name in its own spelling,
        // as plan reports it.
        if (before == lower(n)) return "INVALID.export_name_twice name=" + n;
      }
      seen.push_back(lower(n));
      f.name = n;
    }
    for (auto& f : p.files) {
      for (size_t i = 0; i < f.entries.size(); ++i) {
        auto& e = f.entries[i];
        e.new_realm = i == 0 || e.addr.realm != f.entries[i - 1].addr.realm;
        e.new_ubahn = i == 0 || e.new_realm || e.addr.u != f.entries[i - 1].addr.u;
        ++p.entries;
      }
    }
    p.journal_head = s.journal_head();
    return p;
  }
};

void random_store(StoreFx& fx, std::mt19937_64& rng) {
  auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  const char* realm_names[] = {"Handbuch", "A/B", "notes", "Notes 2"};
  const char* u_names[] = {"", "Kap", "kap", "Teil"};
  const uint64_t realms = 1 + pick(3);
  for (uint64_t r = 1; r <= realms; ++r) {
    // Realms get the even numbers 2, 4 and 6, so an odd number in a spec is sure to be undefined.
    const uint64_t realm = fx.realm(r * 2, realm_names[r - 1]);
    const uint64_t ubahns = 1 + pick(3);
    std::set<std::string> used;
    for (uint64_t u = 1; u <= ubahns; ++u) {
      // u-Bahn 1 is used without being created, so it stays unnamed; only the further ones draw a
      // name.
      if (u > 1) {
        std::string n = u_names[pick(4)];
        std::string low = orvdb::unicode::lower(n);
        // A name already used in this realm, ignoring case, is blanked. Several u-Bahnen may thus
        // be unnamed, which lets patterns built on {ubahn} run into equal file names.
        if (!n.empty() && !used.insert(low).second) n.clear();
        fx.ubahn(realm, n);
      }
      std::vector<uint64_t> with_nl;
      for (uint64_t a = 1; a <= 4; ++a) {
        if (pick(3) == 0) continue;
        const uint64_t versions = 1 + pick(3);
        bool nl_any = false;
        for (uint64_t k = 1; k <= versions; ++k) {
          // NL is present three times in four and NR every second time, so lanes often differ in
          // their newest version. When both are absent the version is skipped, which leaves gaps
          // in the numbering.
          const bool nl = pick(4) != 0, nr = pick(2) == 0;
          if (!nl && !nr) continue;
          if (nl) {
            fx.put(realm, u, a, k, Lane::NL, "# A" + std::to_string(a) + "\ntext " + std::to_string(k));
            nl_any = true;
          }
          if (nr) fx.put(realm, u, a, k, Lane::NR, "nr " + std::to_string(k));
        }
        if (nl_any) with_nl.push_back(a);
      }
      // The outline is shuffled and loses one anchor that still has cells, so the planners must
      // append it after the listed ones. The size test keeps at least one anchor in the outline.
      if (with_nl.size() > 1 && pick(2)) {
        std::shuffle(with_nl.begin(), with_nl.end(), rng);
        with_nl.pop_back();
        fx.outline(realm, u, with_nl);
      }
    }
  }
}

Spec random_plan_spec(std::mt19937_64& rng) {
  auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  Spec s;
  s.all_realms = pick(3) != 0;
  // Draws 2, 4, 6 or 8 and lowers it by one in one case out of eight, since pick(8) / 7 is 1 only
  // for 7. Realm 8 and the odd numbers are undefined in these stores, so some specs fail with
  // NOT_FOUND. Repeats are possible, and with all_realms the list is ignored.
  for (uint64_t i = pick(3); i > 0; --i) s.realms.push_back(2 * (1 + pick(4)) - pick(8) / 7);
  if (pick(3) == 0) {
    std::vector<uint64_t> us;
    // The list may be empty, which means all u-Bahnen, and may repeat a number, in which case both
    // planners add its cells again.
    for (uint64_t i = pick(3); i > 0; --i) us.push_back(1 + pick(3));
    s.ubahns.emplace_back(2 * (1 + pick(2)), us);
    s.realms.push_back(s.ubahns.back().first);
  }
  // The arguments of pick here and below are the number of values drawn from each enumeration, so
  // a new enumerator is not drawn until its number is raised.
  s.lanes = static_cast<Lanes>(pick(3));
  s.order = static_cast<Order>(pick(6));
  s.all_versions = pick(2);
  s.split = static_cast<Split>(pick(5));
  s.split_lane = pick(3) == 0;
  s.max_bytes = pick(3) == 0 ? 1000 : 0;
  s.content = pick(4) == 0 ? Content::index : Content::text;
  s.index_format = static_cast<index::Format::Value>(pick(3));
  s.anchor_from = pick(3);
  // Half the ranges are open at the top. The others end at most two anchors above anchor_from, so
  // a range is never reversed.
  s.anchor_to = pick(2) ? 0 : s.anchor_from + pick(3);
  // Drawn without regard to the split, so many of these are refused by check_pattern or give equal
  // names, which supplies the failing side of the comparison.
  const char* patterns[] = {"Export_R{realm}_U{u}_{date}.md",
                            "{realmname}_{uline}_{anchor}_{version}_{side}",
                            "R{realm}_{u}_{anker}_{version}_{seite}.md",
                            "{realm}-{u}-{anchor}-{version}-{side}-{part}.md",
                            "{realmname}{ubahn}{anker}{version}{seite}{time}",
                            "{ubahn}.md",
                            "x.md",
                            "{realm}"};
  s.pattern = patterns[pick(8)];
  if (pick(2)) {  // one that suits the split, so that most of these plan
    // Any split finer than one file always gets {realm}. A single file gets it half the time,
    // which is valid only if one realm is left.
    s.pattern = s.split != Split::one || pick(2) ? "R{realm}" : "all";
    if (s.split >= Split::ubahn) s.pattern += pick(2) ? "_{u}" : "_{u}{uline}";
    if (s.split >= Split::anchor) s.pattern += "_{anchor}";
    if (s.split == Split::version) s.pattern += "_{version}";
    if (s.split_lane || s.lanes != Lanes::both) s.pattern += "_{side}";
    if (pick(2)) s.pattern += "_{part}";
  }
  return s;
}

// Turns either outcome into text so that a mismatch prints as readable lines. Flags show as +r and
// +u; the entry total and the journal head are not shown.
std::string show(const std::variant<std::string, Plan>& r) {
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  std::string out;
  for (auto& f : std::get<Plan>(r).files) {
    out += f.name + ":";
    for (auto& e : f.entries) {
      out += " " + e.addr.to_string() + (e.new_realm ? "+r" : "") + (e.new_ubahn ? "+u" : "");
    }
    out += "\n";
  }
  return out;
}

TEST(PlanDifferential, MatchesTheStepByStepPlanner) {
  // The fixed seed repeats the same generator sequence on each run. std::shuffle may use it
  // differently in another standard library, so the stores can vary between platforms.
  std::mt19937_64 rng(4402);
  uint64_t planned = 0, failed = 0;
  for (int store_no = 0; store_no < 12; ++store_no) {
    StoreFx fx;
    random_store(fx, rng);
    // Twelve stores with 150 specs each make 1800 comparisons, all on stores that planning leaves
    // unchanged.
    for (int i = 0; i < 150; ++i) {
      Spec spec = random_plan_spec(rng);
      std::optional<std::vector<uint64_t>> readable;
      if (rng() % 3 == 0) {
        readable.emplace();
        // Includes 8, which no store defines, and may leave the list empty, which has to end in
        // INVALID.export_no_realms unless an undefined realm is reported first.
        for (uint64_t r = 2; r <= 8; r += 2) {
          if (rng() % 2) readable->push_back(r);
        }
      }
      Brute brute{fx.st(), spec};
      auto want = brute.run(readable, kStamp);
      auto got = plan(fx.st(), spec, readable, kStamp);
      std::variant<std::string, Plan> have = got ? std::variant<std::string, Plan>(*got)
                                                 : std::variant<std::string, Plan>(coded(got));
      if (got) ++planned; else ++failed;
      // Compares the text forms first, because their difference is easy to read, and adds the spec
      // as JSON to identify the failing case.
      ASSERT_EQ(show(have), show(want)) << spec.to_val().to_json_unsorted().value_or("?");
      if (got) {
        // Whole-plan equality also covers the entry total and the journal head, which show leaves
        // out.
        ASSERT_EQ(*got, std::get<Plan>(want));
      }
    }
  }
  // Both outcomes were exercised in earnest.
  EXPECT_GT(planned, 300u);
  // Guards the generators: if a change to the random specs made nearly all of them succeed, the
  // error paths would go unchecked without any mismatch.
  EXPECT_GT(failed, 100u);
}

}  // namespace
}  // namespace orvalin::export_
