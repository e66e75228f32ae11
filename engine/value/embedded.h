// Files compiled into the program (cmake/embed.cmake writes their tables).
#pragma once

#include <string_view>

namespace orvdb::embed {

struct File {
  std::string_view name;  // file name without folders
  std::string_view data;  // the bytes, as in the source tree
};

}  // namespace orvdb::embed
