// A text cell's bytes as a read hands them on, without a copy where they
// lie in block bytes the read holds anyway.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "engine/storage/blockcache.h"

namespace orvdb::db {

// The bytes of a text cell as a read found them: left in the block bytes
// they were read from (kept alive here), or a string of their own.
class CellText {
 public:
  static CellText owned(std::string text) {
    CellText t;
    t.own_ = std::move(text);
    return t;
  }
  static CellText in_place(blockcache::BlockBytes bytes, size_t offset, size_t length) {
    CellText t;
    t.bytes_ = std::move(bytes);
    t.offset_ = offset;
    t.length_ = length;
    t.in_place_ = true;
    return t;
  }
  std::string_view view() const noexcept {
    if (!in_place_) return own_;
    return std::string_view(reinterpret_cast<const char*>(bytes_.bytes().data()) + offset_, length_);
  }
  bool is_in_place() const noexcept { return in_place_; }

 private:
  std::string own_;
  blockcache::BlockBytes bytes_;
  size_t offset_ = 0;
  size_t length_ = 0;
  bool in_place_ = false;
};

}  // namespace orvdb::db
