// An in-memory drafts database for the tests of the document views and the
// Markdown import. Only for tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/docs/drafts.h"

namespace orvalin::drafts_test {

// Leaves the other fields at their defaults: an edit without a base text, conflict or error.
inline drafts::Draft make_draft(const model::Addr& a, const std::string& text) {
  drafts::Draft d;
  d.addr = a;
  d.text = text;
  return d;
}

// Its state is open to the test, which can fill `pending` and `local_realms` beforehand and read
// the recorded calls afterwards.
struct FakeDrafts : drafts::DraftsApi {
  std::map<model::Addr, std::string> pending;
  std::vector<uint64_t> subscribed;
  std::set<uint64_t> local_realms;
  // Counts lookups that find nothing as well.
  int gets = 0;
  int batches = 0;

  Result<std::optional<drafts::Draft>> get(const model::Addr& a) override {
    ++gets;
    auto it = pending.find(a);
    if (it == pending.end()) return std::optional<drafts::Draft>();
    return std::optional<drafts::Draft>(make_draft(a, it->second));
  }
  Result<void> subscribe(uint64_t realm) override {
    // Repeated calls are all kept, so a test can see how often a realm was subscribed.
    subscribed.push_back(realm);
    return {};
  }
  Result<std::vector<drafts::Draft>> list() override {
    std::vector<drafts::Draft> out;
    for (const auto& [a, t] : pending) out.push_back(make_draft(a, t));
    return out;
  }
  Result<void> save_new_batch(const std::vector<std::pair<model::Addr, std::string>>& cells) override {
    // All addresses are checked before the first is stored, so a conflict leaves `pending` and
    // `batches` unchanged.
    for (const auto& [a, t] : cells) {
      if (pending.contains(a)) return fail(error::Error::msg("NOT_FREE.local_change_batch", {{"addr", a.to_string()}}));
    }
    for (const auto& [a, t] : cells) pending[a] = t;
    ++batches;
    return {};
  }
  Result<bool> is_local_realm(uint64_t realm) override { return local_realms.contains(realm); }
};

}  // namespace orvalin::drafts_test
