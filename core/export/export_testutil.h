// A store in a temporary folder built through the store's own writers, and
// export settings from JSON, for the export tests. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/plan.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::export_test {

inline constexpr uint64_t kStride = store::kAnchorStride;

// A fixed moment for the file names of a plan.
inline const export_::Stamp kStamp{"2025-01-31", "10-20-30"};

// Export settings from JSON; the test fails when they are not valid.
inline export_::Spec spec_of(std::string_view json) {
  auto v = orvdb::val::Val::from_json(json);
  EXPECT_TRUE(v);
  auto s = export_::Spec::from_val(*v);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : export_::Spec{};
}

struct StoreFx {
  orvtest::TempDir dir;
  std::optional<store::Store> s;

  StoreFx() {
    auto r = store::Store::create(dir / "s", store::StoreRole::local);
    EXPECT_TRUE(r) << r.error().to_string();
    s.emplace(std::move(*r));
  }
  store::Store& st() { return *s; }

  // A realm with u-Bahn 1; returns its number.
  uint64_t realm(uint64_t number, std::string_view name) {
    auto r = s->create_realm_owned(number, name, "", "t", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->first : 0;
  }
  uint64_t ubahn(uint64_t realm, std::string_view short_name) {
    auto r = s->ubahn_create(realm, short_name, "", "t");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  // Version `version` of `anchor` on `lane`.
  void put(uint64_t realm, uint64_t u, uint64_t anchor, uint64_t version, model::Lane lane, std::string_view text) {
    auto r = s->put_text_if(model::Addr{realm, u, anchor * kStride + version - 1, lane}, text, "t", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  void outline(uint64_t realm, uint64_t u, const std::vector<uint64_t>& anchors) {
    std::vector<outline::Entry> e;
    for (uint64_t a : anchors) e.push_back(outline::Entry{a, 1});
    auto r = s->outline_set(realm, u, e, std::nullopt, store::kMaxTextBytes, "t");
    EXPECT_TRUE(r) << r.error().to_string();
  }
};

}  // namespace orvalin::export_test
