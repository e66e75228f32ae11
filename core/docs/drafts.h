// A pending local change of a client (`drafts::Draft`) and the part of the
// client's drafts database that the layers below the client use
// (`drafts::DraftsApi`). The drafts database (core/client/drafts.h)
// implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::drafts {

// What a draft stands for: an edit of an existing cell, or the first version
// of an anchor or a further version created offline.
enum class DraftKind : uint8_t { Edit = 0, NewAnchor = 1, NewVersion = 2 };

struct Draft {
  model::Addr addr;
  std::string text;
  std::optional<std::string> base;  // the server text the change is based on
  uint64_t updated_ms = 0;
  bool conflict = false;
  std::string error;  // stored error info of the last failed send; empty when none
  DraftKind kind = DraftKind::Edit;

  // The stored error as an error info; none when the text holds no error.
  std::optional<error::ErrorInfo> error_info() const {
    error::ErrorInfo info = error::ErrorInfo::from_stored(error);
    if (info.is_empty()) return std::nullopt;
    return info;
  }

  friend bool operator==(const Draft&, const Draft&) = default;
};

class DraftsApi {
 public:
  virtual ~DraftsApi() = default;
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
