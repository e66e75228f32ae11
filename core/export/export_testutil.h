// A store in a temporary folder built through the store's own writers, for
// the export tests. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::export_test {

inline constexpr uint64_t kStride = store::kAnchorStride;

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
