// File-name patterns and image references from arbitrary text: the pattern
// check never fails with anything but a coded error, canonical patterns are
// stable, and image references are bare, distinct, non-empty names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/export/images.h"
#include "core/export/spec.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalin::export_;
  if (size < 1) return 0;
  // The first byte picks the export settings the pattern is checked against.
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string canon = canonical_pattern(text);
  if (canonical_pattern(canon) != canon) die("canonical form not stable");

  Spec spec;
  spec.split = static_cast<Split>(pick % 5);
  spec.lanes = static_cast<Lanes>((pick / 5) % 3);
  spec.split_lane = (pick / 15) % 2;
  auto checked = check_pattern(text, spec, (pick / 30) % 3);
  if (!checked && checked.error().get_if<orvalin::error::Error::Msg>() == nullptr) die("uncoded pattern error");
  if (checked && canon.find_first_of("/\\") != std::string::npos) die("a folder in an accepted pattern");

  std::set<std::string> seen;
  for (const auto& ref : image_refs(text)) {
    if (ref.empty() || ref.find_first_of("/\\") != std::string::npos || ref.starts_with("./")) {
      die("an image reference that is no bare name");
    }
    if (!seen.insert(ref).second) die("an image reference listed twice");
  }
  return 0;
}
