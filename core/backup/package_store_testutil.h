// Stores with content for the package tests: realms, u-Bahns, cells and
// attachment records written through the store's own operations, and
// staging an archive in a store's inbox. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/backup/package_archive_testutil.h"
#include "core/backup/package_inbox.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::package_test {

// The version number of version 1 of anchor 1.
inline constexpr uint64_t A1 = store::kAnchorStride;

struct StoreDir {
  orvtest::TempDir dir;
  std::optional<store::Store> s;

  explicit StoreDir(store::StoreRole role = store::StoreRole::local) {
    auto made = store::Store::create(dir / "s", role);
    EXPECT_TRUE(made) << made.error().to_string();
    s.emplace(std::move(*made));
  }
  store::Store& st() { return *s; }

  uint64_t realm(std::string_view name, std::string_view long_name = "") {
    auto r = s->create_realm_owned(0, name, long_name, "ann", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->first : 0;
  }
  uint64_t ubahn(uint64_t realm, std::string_view short_name, std::string_view long_name = "") {
    auto r = s->ubahn_create(realm, short_name, long_name, "ann");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  void put(uint64_t realm, uint64_t u, uint64_t v, model::Lane lane, std::string_view text) {
    auto r = s->put_text_if(model::Addr{realm, u, v, lane}, text, "ann", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // A blob in the store's blob store and a record naming it; the digest.
  std::string attach(uint64_t realm, uint64_t u, std::string_view name, std::string_view content) {
    const std::filesystem::path f = dir / "blob.tmp";
    write_bytes(f, content);
    auto in = store::attach::store_blobs(*s).import_file(f);
    EXPECT_TRUE(in) << in.error().to_string();
    auto r = store::attach::attach_add_checked(*s, realm, u, std::nullopt, name, in->first, content.size(), "ann");
    EXPECT_TRUE(r) << r.error().to_string();
    return in->first;
  }
  // Puts an archive into the package inbox; its digest.
  std::string stage(const std::filesystem::path& archive) {
    store::attach::Blobs inbox(store::paket::package_inbox(*s));
    auto r = inbox.import_file(archive);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->first : "";
  }
  bool staged(std::string_view sha) { return store::attach::Blobs(store::paket::package_inbox(*s)).has(sha); }
};

}  // namespace orvalin::package_test
