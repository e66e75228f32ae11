// Test helpers for core errors. Only for tests.
#pragma once

#include <string>

#include "core/store/error.h"

namespace orvalin::error_test {

// "<ok>" or the error's key followed by its parameters, "name=value" each.
template <class T>
std::string coded(const Result<T>& r) {
  if (r) return "<ok>";
  const auto* m = r.error().template get_if<error::Error::Msg>();
  if (m == nullptr) return "not coded: " + r.error().to_string();
  std::string out = m->key;
  for (const auto& [name, value] : m->params) out += " " + name + "=" + value;
  return out;
}

}  // namespace orvalin::error_test
