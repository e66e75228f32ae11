/*
 * Turns the embedded JSON text into an AppConfig and decides by label which windows may call the
 * program. builtin_app_config finds the text and hands it to parse_app_config, which stops at the
 * first field that fails, so a caller gets either a fully filled configuration or one error text.
 * window_allowed then works on the patterns that parse collected.
 */
#include "desktop/shell/app_config.h"

#include <span>

#include "desktop/core/json.h"
#include "engine/value/embedded.h"

namespace orvalin::desktop {

std::span<const orvdb::embed::File> shell_config_files();

namespace {

using Err = orvdb::unexpected<std::string>;

// An absent key and a value of another type give the same error; an empty text passes.
orvdb::expected<std::string, std::string> text_at(const Json& obj, std::string_view key) {
  const Json* j = obj.find(key);
  if (j == nullptr || j->if_string() == nullptr) return Err("app configuration: " + std::string(key) + " is no text");
  return *j->if_string();
}

// Accepts 1 to 100000; the upper bound also keeps the cast to int lossless.
orvdb::expected<int, std::string> size_at(const Json& obj, std::string_view key) {
  const Json* j = obj.find(key);
  std::optional<uint64_t> n = j ? j->as_u64() : std::nullopt;
  if (!n || *n == 0 || *n > 100000) return Err("app configuration: " + std::string(key) + " is no window size");
  return static_cast<int>(*n);
}

}  // namespace

orvdb::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
  auto doc = Json::parse(text);
  if (!doc) return Err("app configuration: " + doc.error());
  AppConfig c;
  auto product = text_at(*doc, "productName");
  if (!product) return Err(product.error());
  c.product = *product;
  auto version = text_at(*doc, "version");
  if (!version) return Err(version.error());
  c.version = *version;
  const Json* sec = doc->find("security");
  auto policy = sec ? text_at(*sec, "csp") : Err("app configuration: security is missing");
  if (!policy) return Err(policy.error());
  c.policy = *policy;
  const Json* wins = doc->find("windows");
  const Json::Array* list = wins ? wins->if_array() : nullptr;
  // At least one window is required. Only the first is read, and further entries are ignored.
  if (list == nullptr || list->empty()) return Err(std::string("app configuration: windows is no list of windows"));
  const Json& w = list->front();
  auto label = text_at(w, "label");
  auto url = text_at(w, "url");
  auto title = text_at(w, "title");
  if (!label) return Err(label.error());
  if (!url) return Err(url.error());
  if (!title) return Err(title.error());
  c.main.label = *label;
  c.main.url = *url;
  c.main.title = *title;
  // Each key is paired with the address of its field in c.main, so the loop order decides which
  // bad size is reported first.
  for (auto [key, field] : {std::pair{"width", &c.main.width}, std::pair{"height", &c.main.height},
                            std::pair{"minWidth", &c.main.min_width}, std::pair{"minHeight", &c.main.min_height}}) {
    auto n = size_at(w, key);
    if (!n) return Err(n.error());
    *field = *n;
  }
  // An empty list passes here and leaves window_patterns empty, in which case window_allowed
  // refuses all labels.
  const Json* cap = doc->find("capability");
  const Json* pats = cap ? cap->find("windows") : nullptr;
  const Json::Array* pat_list = pats ? pats->if_array() : nullptr;
  if (pat_list == nullptr) return Err(std::string("app configuration: capability.windows is no list of labels"));
  for (const Json& p : *pat_list) {
    if (p.if_string() == nullptr || p.if_string()->empty()) {
      return Err(std::string("app configuration: capability.windows holds a label that is no text"));
    }
    c.window_patterns.push_back(*p.if_string());
  }

  return c;
}

bool window_allowed(const AppConfig& config, std::string_view label) {
  for (std::string_view p : config.window_patterns) {
    // The star itself is cut off before comparing: "ws-*" accepts "ws-3" but not "ws", while a
    // lone "*" accepts any label. Without a star the whole label must match, including case.
    if (p.ends_with('*') ? label.starts_with(p.substr(0, p.size() - 1)) : label == p) return true;
  }
  return false;
}

orvdb::expected<AppConfig, std::string> builtin_app_config() {
  for (const orvdb::embed::File& f : shell_config_files()) {
    if (f.name == "app.json") return parse_app_config(f.data);
  }
  return Err(std::string("app configuration: not built in"));
}

}  // namespace orvalin::desktop
