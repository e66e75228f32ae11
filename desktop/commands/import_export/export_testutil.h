// The export commands' tests: content and attachments put into the
// session's store, JSON literals and readers of the replies. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attach/attach_ops.h"
#include "core/serve/session.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop::export_test {

namespace fs = std::filesystem;

inline Json js(std::string_view text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? std::move(*j) : Json();
}

inline const Json& at(const Json& obj, std::string_view key) {
  static const Json null;
  const Json* v = obj.find(key);
  EXPECT_NE(v, nullptr) << key << " in " << obj.dump();
  return v != nullptr ? *v : null;
}
inline std::string text_at(const Json& obj, std::string_view key) {
  const std::string* s = at(obj, key).if_string();
  return s != nullptr ? *s : std::string();
}
inline size_t count_at(const Json& obj, std::string_view key) {
  const Json::Array* a = at(obj, key).if_array();
  return a != nullptr ? a->size() : 0;
}
// The keys of a list of error objects.
inline std::vector<std::string> keys_at(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const Json::Array* a = at(obj, key).if_array()) {
    for (const Json& item : *a) out.push_back(text_at(item, "key"));
  }
  return out;
}

class ExportFx : public testutil::DesktopServerFx {
 protected:
  // Runs a request through the current session.
  orvdb::val::Val run(protocol::Request r) {
    auto out = with_session(state(), [&](session::Session& s) { return s.execute(std::move(r)); });
    EXPECT_TRUE(out) << out.error().key << " " << out.error().message;
    return out ? std::move(*out) : orvdb::val::Val();
  }
  // Realm 3 with u-Bahn 1 and the texts as anchors 1, 2, ... (NL), in the
  // session's own store.
  void fill(const std::vector<std::string>& texts) {
    using namespace protocol::req;
    run(RealmCreate{.realm = 3, .name = "drei", .long_ = ""});
    run(UbahnCreate{.realm = 3, .short_ = "eins", .long_ = ""});
    for (size_t i = 0; i < texts.size(); ++i) put(i + 1, texts[i]);
  }
  void put(uint64_t anchor, const std::string& text) {
    auto out = with_session(state(), [&](session::Session& s) {
      return s.put_text(model::Addr{3, 1, anchor * 100000000, model::Lane::NL}, text);
    });
    ASSERT_TRUE(out) << out.error().key;
  }
  // An attachment of realm 3, u-Bahn 1 in the local session's store.
  void attach(std::string_view name, std::string_view content) {
    const fs::path src = tmp_ / ("att-" + std::string(name));
    orvtest::write_file(src, content);
    std::pair<std::string, uint64_t> blob;
    auto imported = with_session(state(), [&](session::Session& s) -> Result<std::pair<std::string, uint64_t>> {
      return store::attach::store_blobs(std::get<session::Session::Local>(s.backend()).store).import_file(src);
    });
    ASSERT_TRUE(imported) << imported.error().key;
    run(protocol::req::AttachAdd{3, 1, std::nullopt, std::string(name), imported->first, imported->second});
  }
};

}  // namespace orvalin::desktop::export_test
