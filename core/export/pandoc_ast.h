// Cleaning of pandoc's JSON document tree before it is rendered: what users'
// texts may carry into a converted file. Raw HTML and TeX that could do more
// than format text become code, script-like attributes and links are
// removed, meta entries are cut to a fixed set, and images point only at
// files beside the Markdown (embedded as data URIs where the output format
// carries its media), at the web (as links) or nowhere (as their text).
//
// The tree is a val::Val as pandoc's "json" writer gives it; shapes not named
// here pass through untouched. Pure functions apart from reading image files
// beside the Markdown (never through a link); they never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/export/svg.h"
#include "engine/value/val.h"

namespace orvalin::pandoc_ast {

struct Counts {
  uint64_t embedded = 0;  // images replaced by data URIs of their files
  uint64_t linked = 0;    // web images turned into links
  uint64_t dropped = 0;   // images replaced by their description
  uint64_t raw = 0;       // raw HTML or TeX turned into code
  uint64_t removed = 0;   // meta entries, attribute pairs, links and SVG parts removed
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Cleans `tree` in place. `folder` is where the Markdown file lies; `embed`
// is embeds_media of the target format.
Counts clean(orvdb::val::Val& tree, const std::filesystem::path& folder, bool embed);

// Whether the output format (extensions after "-" or "+" ignored) carries
// its images inside the file.
bool embeds_media(std::string_view format);

// Whether a raw element of that format and text may stay: HTML made only of
// plain tags from a short list and comments, or a TeX page break.
bool raw_allowed(std::string_view format, std::string_view text);

// Event handlers, reference-carrying keys and values with url(), @import,
// javascript: or expression().
bool risky_attr(std::string_view key, std::string_view value);

// A link target that runs code or carries a document: javascript:,
// vbscript:, or a data URI other than a raster image (white space and
// control characters inside are ignored, as browsers do).
bool risky_link(std::string_view target);

// "data:" + the MIME type of the name's extension + ";base64," + Base64.
std::string data_uri(std::string_view name, std::span<const uint8_t> bytes);

// {"t": tag, "c": contents}
orvdb::val::Val node(std::string_view tag, orvdb::val::Val contents);
// ["", [], []]
orvdb::val::Val empty_attr();

}  // namespace orvalin::pandoc_ast
