// Prefetching for walks over a `val::Val` tree (the JSON writer, the value
// codec's encoder). A tree is spread over the heap and a walk would stall on
// every buffer it enters; these ask for the buffers of the elements ahead of
// the one being handled. Hints only: they never change a result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/value/val.h"

namespace orvdb::val {

// How many elements ahead of the one being handled their buffers are asked
// for (all of a small container on entering it).
inline constexpr size_t kPrefetchAhead = 16;

// The element array of a container, up to 1 KiB.
template <class T>
inline void prefetch_array(const std::vector<T>& a) noexcept {
  const char* p = reinterpret_cast<const char*>(a.data());
  size_t bytes = std::min<size_t>(a.size() * sizeof(T), 1024);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// The buffer a value owns: a text's bytes or a container's elements.
inline void prefetch_payload(const Val& v) noexcept {
  switch (v.kind()) {
    case Kind::Str: __builtin_prefetch(v.if_str()->data()); break;
    case Kind::List: prefetch_array(*v.if_list()); break;
    case Kind::Dict: prefetch_array(*v.if_dict()); break;
    default: break;
  }
}

}  // namespace orvdb::val
