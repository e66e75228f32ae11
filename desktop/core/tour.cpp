#include "desktop/core/tour.h"

#include <cstdlib>

#include "engine/platform/fileutil.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop::fototour {
namespace {

bool tour_text(const Json& j, std::string& out) {
  const std::string* s = j.if_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

bool tour_texts(const Json& j, std::vector<std::string>& out) {
  const Json::Array* a = j.if_array();
  if (a == nullptr) return false;
  std::vector<std::string> v;
  v.reserve(a->size());
  for (const Json& item : *a) {
    const std::string* s = item.if_string();
    if (s == nullptr) return false;
    v.push_back(*s);
  }
  out = std::move(v);
  return true;
}

}  // namespace

std::optional<TourConfig> parse_config(std::string_view text) {
  auto doc = Json::parse(text);
  if (!doc || doc->if_object() == nullptr) return std::nullopt;
  TourConfig c;
  const Json* out = doc->find("out");
  const Json* db = doc->find("db");
  if (out == nullptr || db == nullptr || !tour_text(*out, c.out) || !tour_text(*db, c.db)) return std::nullopt;
  bool ok = true;
  if (const Json* j = doc->find("langs")) ok = ok && tour_texts(*j, c.langs);
  if (const Json* j = doc->find("themes")) ok = ok && tour_texts(*j, c.themes);
  if (const Json* j = doc->find("only")) ok = ok && tour_texts(*j, c.only);
  if (const Json* j = doc->find("db_label")) ok = ok && tour_text(*j, c.db_label);
  if (const Json* j = doc->find("user_label")) ok = ok && tour_text(*j, c.user_label);
  if (const Json* j = doc->find("beispiele"); j != nullptr && !j->is_null()) {
    c.beispiele.emplace();
    ok = ok && tour_text(*j, *c.beispiele);
  }
  if (const Json* j = doc->find("beispiele_label")) ok = ok && tour_text(*j, c.beispiele_label);
  if (const Json* j = doc->find("messen")) {
    const Json::Array* a = j->if_array();
    ok = ok && a != nullptr;
    if (a != nullptr) c.messen = *a;
  }
  if (const Json* j = doc->find("db_server")) {
    const bool* b = j->if_bool();
    ok = ok && b != nullptr;
    if (b != nullptr) c.db_server = *b;
  }
  if (!ok) return std::nullopt;
  return c;
}

std::optional<TourConfig> config() {
  const char* path = std::getenv(std::string(kEnvVar).c_str());
  if (path == nullptr) return std::nullopt;
  auto text = orvdb::fileutil::read_regular(path, kMaxTourConfigBytes);
  if (!text || !orvdb::utf8::valid(*text)) return std::nullopt;
  return parse_config(*text);
}

}  // namespace orvalin::desktop::fototour
