/*
 * Takes references to outside resources out of SVG text and counts the edits. `clean_svg` repeats
 * `clean_round` until a round changes nothing; each round runs its passes in turn over the text
 * the previous pass left. A pass collects ranges in the current text, and `splice` then applies
 * them all at once. `safe_ref` decides which references may stay in attributes and styles. The
 * scan works on plain characters and builds no XML tree, so it also handles malformed input.
 */
#include "core/export/svg.h"
#include "core/export/internal.h"

#include <vector>

namespace orvalin::pandoc_ast {

namespace {

using orvalin::export_::internal::lower;
using orvalin::export_::internal::space;
using orvalin::export_::internal::trim;

// ASCII case-insensitive search.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Offsets refer to the text as it was when the pass began, so a range is of no use once the text
// has been spliced.
struct Range {
  size_t from, to;  // [from, to)
  std::string with;
};

// The ranges must be in ascending order and must not overlap, since `at` only moves forward. The
// passes ensure this by resuming each search at or after the end of the last range.
std::string splice(std::string_view text, const std::vector<Range>& ranges) {
  std::string out;
  size_t at = 0;
  for (const Range& r : ranges) {
    out.append(text.substr(at, r.from - at));
    out += r.with;
    at = r.to;
  }
  out.append(text.substr(at));
  return out;
}

bool has_identifier(std::string_view s) {
  return find_ci(s, "SYSTEM") != std::string_view::npos || find_ci(s, "PUBLIC") != std::string_view::npos;
}

// The colon keeps a prefixed name such as xlink:href in one piece, and the hyphen makes data-href
// a name of its own that does not count as href.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

}  // namespace

// Looks only at what follows the last dot: "a.SVG" matches, "a.svg.png" and a bare "svg" do not.
bool is_svg(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && lower(ext[0]) == 's' && lower(ext[1]) == 'v' && lower(ext[2]) == 'g';
}

// Works on a trimmed, lower-case copy, so case and outer spaces do not matter. An empty reference
// or a fragment such as "#grad" is accepted, as is embedded data that begins with one of the
// listed image types. The rest is refused, including relative paths and data:image/svg+xml.
bool safe_ref(std::string_view ref) {
  std::string r(trim(ref));
  for (char& c : r) c = lower(c);
  if (r.empty() || r.front() == '#') return true;
  for (std::string_view ok : {"data:image/png", "data:image/jpeg", "data:image/jpg", "data:image/gif",
                              "data:image/webp"}) {
    if (r.starts_with(ok)) return true;
  }
  return false;
}

namespace {

// One round of the six passes over `text`; the number of changes.
uint64_t clean_round(std::string& text) {
  uint64_t changes = 0;
  std::vector<Range> ranges;
  // Clearing the list matters because the next pass reuses it with offsets into the new text.
  // Views into `text` must not be kept across this call, as the string is replaced.
  auto apply = [&] {
    if (ranges.empty()) return;
    changes += ranges.size();
    text = splice(text, ranges);
    ranges.clear();
  };

  // 1, 2: external entities.
  for (size_t pos = 0; text.size() - pos > 7;) {
    const size_t at = find_ci(text, "<!ENTITY", pos);
    if (at == std::string::npos) break;
    const size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    // An entity whose value is written inline has no SYSTEM or PUBLIC keyword and stays.
    if (has_identifier(std::string_view(text).substr(at, end + 1 - at))) ranges.push_back({at, end + 1, ""});
    pos = end + 1;
  }
  apply();

  // 3: the document type keeps its root name and internal subset only.
  if (text.size() > 8) {
    const size_t at = find_ci(text, "<!DOCTYPE");
    if (at != std::string::npos) {
      const size_t end = text.find_first_of("[>", at);
      if (end != std::string::npos) {
        std::string_view head = std::string_view(text).substr(at, end - at);
        if (has_identifier(head)) {
          std::string_view rest = head.substr(9);
          while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
          size_t w = 0;
          while (w < rest.size() && !space(rest[w])) ++w;
          std::string root = w ? std::string(rest.substr(0, w)) : std::string("svg");
          // The bracket or ">" at `end` is not replaced. For example, `<!DOCTYPE svg PUBLIC "a"
          // "b" [` becomes `<!DOCTYPE svg [`, with the internal subset untouched.
          std::string with = "<!DOCTYPE " + root + (text[end] == '[' ? " " : "");
          // A root named like an identifier ("<!DOCTYPE PUBLIC>") is already
          // as bare as it gets.
          if (with != head) ranges.push_back({at, end, with});
        }
      }
    }
  }
  apply();

  // 4: reference attributes.
  for (size_t pos = 0; pos < text.size();) {
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    // Resuming just after "=" rather than after the value means that attributes not handled here
    // have their values scanned as well.
    pos = eq + 1;
    size_t name_end = eq;
    while (name_end > 0 && space(text[name_end - 1])) --name_end;
    size_t name_start = name_end;
    while (name_start > 0 && name_char(text[name_start - 1])) --name_start;
    if (name_start == name_end || name_start == 0 || !space(text[name_start - 1])) continue;
    std::string name = text.substr(name_start, name_end - name_start);
    for (char& c : name) c = lower(c);
    if (name != "href" && name != "src" && name != "srcset" && !name.ends_with(":href")) continue;
    size_t v = eq + 1;
    while (v < text.size() && space(text[v])) ++v;
    if (v >= text.size() || (text[v] != '"' && text[v] != '\'')) continue;
    const size_t close = text.find(text[v], v + 1);
    if (close == std::string::npos) break;
    pos = close + 1;
    if (safe_ref(std::string_view(text).substr(v + 1, close - v - 1))) continue;
    // The space before the name goes too, so removing href from `<a href="x" id="b">` leaves `<a
    // id="b">`.
    size_t ws = name_start;
    while (ws > 0 && space(text[ws - 1])) --ws;
    ranges.push_back({ws, close + 1, ""});
  }
  apply();

  // 5: style imports.
  for (size_t pos = 0; text.size() > 6 && text.size() - pos >= 7;) {
    const size_t at = find_ci(text, "@import", pos);
    if (at == std::string::npos) break;
    const size_t semi = text.find(';', at);
    const size_t stop = text.find_first_of("<}", at);
    size_t end;
    // An import without a semicolon ends before "<" or "}", which stays in the text so that a
    // closing </style> or block survives. With no end mark at all, everything up to the end of the
    // text goes.
    if (stop != std::string::npos && (semi == std::string::npos || stop < semi)) {
      end = stop;
    } else if (semi != std::string::npos) {
      end = semi + 1;
    } else {
      end = text.size();
    }
    ranges.push_back({at, end, ""});
    pos = end;
  }
  apply();

  // 6: style references.
  for (size_t pos = 0; text.size() > 3 && text.size() - pos >= 4;) {
    const size_t at = find_ci(text, "url(", pos);
    if (at == std::string::npos) break;
    const size_t close = text.find(')', at + 4);
    if (close == std::string::npos) break;
    std::string_view ref = trim(std::string_view(text).substr(at + 4, close - at - 4));
    while (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref.remove_prefix(1);
    while (!ref.empty() && (ref.back() == '"' || ref.back() == '\'')) ref.remove_suffix(1);
    // The word "none" keeps the declaration well formed: `fill:url(x.svg#a)` becomes `fill:none`.
    if (!safe_ref(ref)) ranges.push_back({at, close + 1, "none"});
    pos = close + 1;
  }
  apply();
  return changes;
}

}  // namespace

std::pair<std::string, uint64_t> clean_svg(std::string_view input) {
  std::string text(input);
  uint64_t changes = 0;
  // A removal can join the text around it into a new reference (" hr" +
  // removed + "ef=..." gives " href=..."), so rounds repeat until one finds
  // nothing. Every change but the DOCTYPE rewrite shortens the text, and
  // that rewrite is its own fixed point, so this ends.
  for (;;) {
    const uint64_t round = clean_round(text);
    if (round == 0) break;
    changes += round;
  }
  return {std::move(text), changes};
}

}  // namespace orvalin::pandoc_ast
