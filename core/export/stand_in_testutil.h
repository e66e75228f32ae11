// Helpers of the tests that run stand-in programs in place of pandoc and the
// PDF programs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::export_::testutil {

inline void write_file(const std::filesystem::path& p, std::string_view text, bool exec = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// The pieces of a NUL-separated record (a stand-in's saved argv or environ).
inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t z = s.find('\0', at);
    if (z == std::string::npos) z = s.size();
    out.push_back(s.substr(at, z - at));
    at = z + 1;
  }
  return out;
}

}  // namespace orvalin::export_::testutil
