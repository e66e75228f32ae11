// Test helpers of the backup tests: a small store and a comparable picture
// of everything a backup must carry (tests only).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/attach/attach.h"
#include "core/backup/sicherung.h"
#include "core/store/store.h"
#include "engine/maint/exchange_export.h"
#include "engine/schema/db.h"
#include "engine/storage/container.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store::sicherung_test {

inline constexpr uint64_t kRealm = 7;

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Without the limiter log: its writer thread would add file calls of its
// own to the crash counts.
inline void quiet_config(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
}

// A local store with content realm 7.
struct Fx {
  orvtest::TempDir tmp;
  std::filesystem::path dir = tmp / "s";
  std::optional<Store> s;

  Fx() {
    quiet_config(dir);
    auto r = Store::create(dir, StoreRole::local);
    EXPECT_TRUE(r) << r.error();
    s.emplace(std::move(*r));
    EXPECT_TRUE(s->db().create_realm(orvdb::nat::Nat(kRealm), "notes", "", std::nullopt, orvdb::nat::Nat(0)));
    EXPECT_TRUE(s->db().commit());
  }
  // One journalled write (none: a deletion) in its own commit.
  void put(const model::Addr& a, std::optional<std::string> text) {
    uint64_t counter = s->journal_head();
    auto outcome = s->put_j(counter, a, text, "ann");
    auto head = s->finish(counter, std::move(outcome));
    ASSERT_TRUE(head) << head.error();
  }
  void reopen() {
    ASSERT_TRUE(std::move(*s).close());
    s.reset();
    auto r = Store::open(dir);
    ASSERT_TRUE(r) << r.error();
    s.emplace(std::move(*r));
  }
};

// What a backup carries: every realm's live data as the engine exports it
// (the derived search realms aside), the journal and the blobs.
struct State {
  std::vector<std::pair<uint64_t, std::string>> realms;  // number, engine name
  std::map<uint64_t, std::vector<orvdb::val::Val>> items;
  std::vector<model::JournalEntry> journal;
  uint64_t head = 0;
  std::vector<std::string> blobs;
};

inline std::vector<orvdb::val::Val> realm_items(orvdb::db::Db& db, uint64_t realm) {
  namespace ex = orvdb::db::exchange;
  std::vector<orvdb::val::Val> out;
  ex::ExportOptions eo;
  eo.unit = ex::RealmsUnit{{orvdb::nat::Nat(realm)}};
  eo.output = ex::ToMemory{};
  auto r = ex::export_data(db, eo);
  EXPECT_TRUE(r) << "realm " << realm << ": " << (r ? "" : r.error().to_string());
  if (!r) return out;
  auto* bytes = std::get_if<std::vector<uint8_t>>(&r->output);
  EXPECT_NE(bytes, nullptr);
  if (bytes == nullptr) return out;
  auto reader = orvdb::container::ContainerReader::from_bytes(std::move(*bytes), "state");
  EXPECT_TRUE(reader);
  if (!reader) return out;
  for (;;) {
    auto item = reader->next_value();
    EXPECT_TRUE(item);
    if (!item || !*item) break;
    out.push_back(std::move(**item));
  }
  return out;
}

inline State state_of(Store& s) {
  State st;
  for (const auto& [number, def] : s.db().realms) {
    const uint64_t realm = number.to_u64().value_or(0);
    if (realm == kSearchRealm || realm == kSearchMapRealm) continue;
    st.realms.emplace_back(realm, def.name);
    st.items[realm] = realm_items(s.db(), realm);
  }
  auto journal = s.journal_since(0, UINT64_MAX);
  EXPECT_TRUE(journal);
  if (journal) st.journal = std::move(*journal);
  st.head = s.journal_head();
  st.blobs = sicherung::list_blobs(attach::Blobs(s.dir() / attach::kBlobFolder));
  return st;
}

// Equal in every realm (the meta realm only `with_meta`), the journal and
// the blobs.
inline void expect_same(const State& got, const State& want, const std::string& label, bool with_meta = true) {
  EXPECT_EQ(got.realms, want.realms) << label;
  for (const auto& [realm, items] : want.items) {
    if (realm == kMetaRealm && !with_meta) continue;
    auto it = got.items.find(realm);
    if (it == got.items.end()) continue;  // reported by the realm list
    EXPECT_EQ(it->second.size(), items.size()) << label << ": realm " << realm;
    for (size_t i = 0; i < items.size() && i < it->second.size(); ++i) {
      EXPECT_EQ(it->second[i], items[i]) << label << ": realm " << realm << " item " << i;
    }
  }
  EXPECT_EQ(got.journal, want.journal) << label;
  EXPECT_EQ(got.head, want.head) << label;
  EXPECT_EQ(got.blobs, want.blobs) << label;
}

}  // namespace orvalin::store::sicherung_test
