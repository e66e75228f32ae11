// Test helpers for core errors. Only for tests.
#pragma once

#include <string>
#include <string_view>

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

// The error's key, whether made here or sent by a server; else its code.
inline std::string key_of(const error::Error& e) {
  if (const auto* m = e.get_if<error::Error::Msg>()) return m->key;
  if (const auto* r = e.get_if<error::Error::Remote>()) return r->info.key;
  return e.code();
}
template <class T>
std::string key_of(const Result<T>& r) {
  return r ? std::string("<ok>") : key_of(r.error());
}

// The value of one parameter of a keyed error, or "<none>".
inline std::string param(const error::Error& e, std::string_view name) {
  const error::Params* ps = nullptr;
  if (const auto* m = e.get_if<error::Error::Msg>()) ps = &m->params;
  if (const auto* r = e.get_if<error::Error::Remote>()) ps = &r->info.params;
  if (ps != nullptr)
    for (const auto& [k, v] : *ps)
      if (k == name) return v;
  return "<none>";
}

}  // namespace orvalin::error_test
