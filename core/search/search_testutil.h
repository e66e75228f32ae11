// A store with the search upkeep installed, for the search tests: content
// realms made through the store, and readers of the search realms. Only for
// tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/search/docs.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store::search::testutil {

// The first v of anchor 1.
inline constexpr uint64_t A1 = 100'000'000;

inline model::Addr at(uint64_t realm, uint64_t u, uint64_t v, model::Lane lane = model::Lane::NL) {
  return model::Addr{realm, u, v, lane};
}

// One document row as read back.
struct DocRow {
  uint64_t doc = 0;
  std::string text;
  model::Addr addr;
  bool cur = false;
  uint8_t kind = 0;
  friend bool operator==(const DocRow&, const DocRow&) = default;
};

// Lets gtest print the rows when a comparison of them fails. kind is cast to int because a uint8_t
// would be streamed as a character.
inline std::ostream& operator<<(std::ostream& os, const DocRow& d) {
  return os << "#" << d.doc << " " << d.addr.to_string() << " cur=" << d.cur << " kind=" << int(d.kind) << " "
            << d.text;
}

// dir is declared before s, so the store is destroyed before the folder it lives in.
struct SearchFx {
  orvtest::TempDir dir;
  std::optional<Store> s;

  SearchFx() {
    // The upkeep is installed before the store is created, so that the creation already runs with
    // it in place.
    install();
    auto r = Store::create(dir / "s", StoreRole::local);
    EXPECT_TRUE(r) << r.error().to_string();
    s.emplace(std::move(*r));
  }
  ~SearchFx() { install_search_upkeep(nullptr); }
  Store& st() { return *s; }

  // The old store object is gone before the folder is opened again. If the open fails, the
  // assertion returns early and s stays empty, so st() must not be used after that.
  void reopen() {
    auto c = std::move(*s).close();
    EXPECT_TRUE(c) << c.error().to_string();
    s.reset();
    auto r = Store::open(dir / "s");
    ASSERT_TRUE(r) << r.error().to_string();
    s.emplace(std::move(*r));
  }

  void realm(uint64_t number, const std::string& name) {
    auto r = st().create_realm_owned(number, name, "", "t", std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // On failure this records a test failure and returns 0. The ASSERT macros return without a
  // value, so they fit only the void helpers such as realm().
  uint64_t ubahn(uint64_t realm, const std::string& name, const std::string& long_name = "") {
    auto r = st().ubahn_create(realm, name, long_name, "t");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  uint64_t anchor(uint64_t realm, uint64_t u, const std::string& text) {
    auto r = st().anchor_create(realm, u, text, "t");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  void put(const model::Addr& a, const std::string& text) {
    auto r = st().put_text_if(a, text, "t", std::nullopt);
    EXPECT_TRUE(r) << a.to_string() << ": " << r.error().to_string();
  }
  void del(const model::Addr& a) {
    auto r = st().delete_if(a, "t", std::nullopt);
    EXPECT_TRUE(r) << a.to_string() << ": " << r.error().to_string();
  }
  void rebuild_ok() {
    auto r = rebuild(st());
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Every document row from 1 to next_doc - 1.
  std::vector<DocRow> docs() {
    std::vector<DocRow> out;
    // Without the search realm there are no documents, and the result is empty.
    if (!st().realm_defined(kSearchRealm)) return out;
    // next_doc is the first number not yet given out: with next_doc 4, documents 1, 2 and 3 are
    // read.
    for (uint64_t d = 1; d < st().search_state().next_doc; ++d) {
      auto rec = st().db().get(orvdb::nat::Nat(kSearchRealm), orvdb::nat::Nat(d), 0, std::nullopt, std::nullopt, false);
      EXPECT_TRUE(rec) << rec.error().to_string();
      // A number without a row is skipped, so the result may have gaps; row.doc keeps the real
      // number.
      if (!rec || !*rec) continue;
      const orvdb::val::Val& r = **rec;
      // A field that does not read as an integer becomes -1, which is 18446744073709551615 as
      // uint64_t, so it stands out in a comparison.
      auto num = [&](const char* k) { return static_cast<uint64_t>(r.get(k)->as_i64().value_or(-1)); };
      DocRow row;
      row.doc = d;
      row.text = *r.get("text")->if_str();
      row.addr = model::Addr{num("realm"), num("u"), num("v"), num("lane") == 1 ? model::Lane::NR : model::Lane::NL};
      row.cur = num("cur") == 1;
      row.kind = static_cast<uint8_t>(num("kind"));
      out.push_back(row);
    }
    return out;
  }
  // The document of a cell through the mapping realm.
  std::optional<uint64_t> mapped(const model::Addr& a) {
    auto r = doc_of(st(), a);
    EXPECT_TRUE(r) << r.error().to_string();
    // Both a failed lookup and an unmapped cell give nullopt, but only the failed lookup also
    // marks the test as failed.
    return r ? *r : std::nullopt;
  }
};

}  // namespace orvalin::store::search::testutil
