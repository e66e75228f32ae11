#include "core/export/images.h"

namespace orvalin::export_ {

std::vector<std::string> image_refs(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t bang = text.find("![", pos);
    if (bang == std::string_view::npos) break;
    const size_t close = text.find("](", bang + 2);
    if (close == std::string_view::npos) break;
    pos = close + 2;
    size_t i = pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::string_view target;
    if (i < text.size() && text[i] == '<') {
      const size_t end = text.find('>', i + 1);
      target = text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    } else {
      const size_t end = text.find_first_of("\t)\n ", i);
      target = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    }
    while (target.starts_with("./")) target.remove_prefix(2);
    if (target.empty()) continue;
    if (target.find("://") != std::string_view::npos) continue;
    if (target.size() > 4 && target.starts_with("data:")) continue;
    if (target.find_first_of("/\\") != std::string_view::npos) continue;
    bool known = false;
    for (const auto& r : out) known = known || r == target;
    if (!known) out.emplace_back(target);
  }
  return out;
}

}  // namespace orvalin::export_
