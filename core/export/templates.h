// Export profiles (named export settings) and pandoc templates kept in the
// store: both are JSON records, the newest NL version of an anchor of the
// export realm (profiles in u-Bahn 1, templates in u-Bahn 2). This module
// builds the record texts, reads them back and writes a stored template out
// as a file pandoc can be pointed at.
//
// Reading lists never fails because of a bad record: unreadable records are
// left out. The caller holds the store for every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/spec.h"
#include "core/store/error.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::export_ {

inline constexpr uint64_t kProfilesU = 1, kTemplatesU = 2;
inline constexpr uint64_t kMaxTemplateBytes = 5242880;
inline constexpr std::string_view kProfileTag = "orvalin-export-profile-1";
inline constexpr std::string_view kTemplateTag = "orvalin-export-template-1";

struct Profile {
  std::string name;
  Spec spec;
  uint64_t anchor = 0;
  uint64_t version = 0;
};

struct Template {
  std::string name;
  std::string file;
  std::string sha256;
  std::vector<uint8_t> content;  // only when asked for
  uint64_t anchor = 0;
  uint64_t version = 0;
  uint64_t size = 0;
};

// INVALID.export_profile_name when the trimmed name is empty.
Result<std::string> profile_text(std::string_view name, const Spec& spec);
Result<std::vector<Profile>> profiles(store::Store& s);

// INVALID.export_template_name, INVALID.export_template_size (`mb`),
// INVALID.export_template_file, in this order.
Result<std::string> template_text(std::string_view name, std::string_view file, std::span<const uint8_t> bytes);
std::optional<Template> template_of(uint64_t anchor, uint64_t version, std::string_view text, bool with_content);
Result<std::vector<Template>> templates(store::Store& s);
// NOT_FOUND.export_template (`anchor`).
Result<Template> template_get(store::Store& s, uint64_t anchor);
// "<anchor>_<file>" in `folder`, kept when its digest matches the record.
Result<std::filesystem::path> materialize_template(store::Store& s, uint64_t anchor,
                                                   const std::filesystem::path& folder);

}  // namespace orvalin::export_
