// Images of exported texts: finding the attachment names a Markdown text
// shows as images (`image_refs`), and placing those images beside the
// written files (`provide_images`), SVG files cleaned of external references
// on the way (`provide_svg`, with the cleaner of svg.h).
//
// Nothing here fails an export: every problem becomes a note of the report.
// Files in the target folder are judged without following links: a link is
// never read or written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"
#include "core/store/export_report.h"

namespace orvalin::export_ {

// The distinct bare file names that the text's image syntax points at, in
// order of first occurrence: leading "./" removed; URLs, data URIs and paths
// with folders left out.
std::vector<std::string> image_refs(std::string_view text);

// Given (realm, u, name): the local file holding that attachment, none when
// the u-Bahn has no such image, or an error.
using Resolver =
    std::function<Result<std::optional<std::filesystem::path>>(uint64_t realm, uint64_t u, std::string_view name)>;

// Places every image of report.images in `folder` and appends the notes
// NOTE.images_copied (`count`), NOTE.svg_cleaned (`count`, `list`) and
// NOTE.images_missing (`list`) to report.convert_notes, each when it applies.
void provide_images(Report& report, const std::filesystem::path& folder, const Resolver& resolver);

// Copies the SVG at `source` to `target` cleaned of external references;
// whether the target now holds a usable SVG. A changed SVG's name is added to
// `cleaned`. With target equal to source an SVG needing no change is left as
// it is.
bool provide_svg(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view name,
                 std::vector<std::string>& cleaned);

}  // namespace orvalin::export_
