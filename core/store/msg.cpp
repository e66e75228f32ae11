#include "core/store/msg.h"

namespace orvalin::msg {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

}  // namespace

// Linear scan: messages are rendered only when shown, logged or sent.
std::optional<std::string_view> lookup(std::string_view key) {
  for (const Row& row : catalogue())
    if (row.key == key) return row.text;
  return std::nullopt;
}

std::string fill(std::string_view text, std::span<const ParamView> params) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const size_t close = text.find('}', open + 1);
    const std::string_view name =
        close == std::string_view::npos ? std::string_view() : text.substr(open + 1, close - open - 1);
    // No closing brace, or not a plain name between them: the "{" is text and
    // the walk resumes right after it, so "{a{b}" still fills {b}.
    if (!is_name(name)) {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    bool found = false;
    for (const ParamView& p : params) {
      if (p.first == name) {
        out.append(p.second);
        found = true;
        break;
      }
    }
    if (!found) out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  return out;
}

std::string render(std::string_view key, std::span<const ParamView> params) {
  const std::optional<std::string_view> text = lookup(key);
  if (!text) return std::string(key);
  return fill(*text, params);
}

std::string render(std::string_view key, std::initializer_list<ParamView> params) {
  return render(key, std::span<const ParamView>(params.begin(), params.size()));
}

}  // namespace orvalin::msg
