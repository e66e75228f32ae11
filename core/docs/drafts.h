// The part of a client's drafts database (pending local changes) that the
// document views use. The drafts database implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::drafts {

struct Draft {
  model::Addr addr;
  std::string text;
};

class Drafts {
 public:
  virtual ~Drafts() = default;
  // The pending local change of the cell, if any.
  virtual Result<std::optional<Draft>> get(const model::Addr& addr) = 0;
  // Records the realm as subscribed (nothing to do when it is) and commits;
  // INVALID.realm_min_1 for realm 0.
  virtual Result<void> subscribe(uint64_t realm) = 0;
  // Every pending local change.
  virtual Result<std::vector<Draft>> list() = 0;
  // Stores the cells as pending changes in one batch and commits;
  // NOT_FREE.local_change_batch (`addr`) and nothing saved when one of them
  // already has a pending change.
  virtual Result<void> save_new_batch(const std::vector<std::pair<model::Addr, std::string>>& cells) = 0;
  // Whether the realm was created offline in this database.
  virtual Result<bool> is_local_realm(uint64_t realm) = 0;
};

}  // namespace orvalin::drafts
