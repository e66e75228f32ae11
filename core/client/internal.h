// Small helpers the client's own files share; not part of its interface
// (nothing outside core/client includes this).
#pragma once

#include <string>
#include <string_view>

#include "core/store/error.h"
#include "core/store/model.h"
#include "engine/value/unicode.h"

namespace orvalin::drafts::internal {

// An error whose parameter is the cell's address.
inline error::Error addr_error(std::string_view key, const model::Addr& a) {
  return error::Error::msg(key, {{"addr", a.to_string()}});
}

// Names compare without case and surrounding white space.
inline std::string name_key(std::string_view name) {
  return orvdb::unicode::lower(orvdb::unicode::trim_white_space(name));
}

}  // namespace orvalin::drafts::internal
