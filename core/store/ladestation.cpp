// Split rules, templates and the analysis of the Markdown import.
#include "core/store/ladestation.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/msg.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::ladestation {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// LF is not listed because the lines tested here have already been split at LF.
bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line without trailing blanks.
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_blank_byte(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return orvdb::unicode::trim_white_space(s).empty(); }

// Letters and numbers of every script: the tokenizers' word characters
// without the underscore.
bool alnum(uint32_t cp) { return cp != '_' && orvdb::unicode::is_word_char(cp); }

// The last character of a text, if it decodes.
std::optional<uint32_t> last_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Steps back over at most three continuation bytes to the lead byte, then requires the decoded
  // length to reach exactly to the end. For "ä" (C3 A4) it moves from index 1 to 0 and decodes two
  // bytes.
  size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  uint32_t cp = 0;
  if (orvdb::utf8::decode(s, i, &cp) != s.size() - i) return std::nullopt;
  return cp;
}

// Level of an ATX heading line (at most 3 spaces, 1 to 6 "#", then the end,
// a space or a tab), else 0.
int atx_level(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  // Only spaces count as indentation; a line starting with a tab has no "#" at this position and
  // gives 0.
  if (i > 3) return 0;
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == '#') ++run;
  if (run < 1 || run > 6) return 0;
  const size_t after = i + run;
  // "#" alone and "# x" are headings, "#x" is not, and a run of seven was already refused above.
  if (after < line.size() && line[after] != ' ' && line[after] != '\t') return 0;
  return static_cast<int>(run);
}

// Tests whether a line starts with a marker after at most ten spaces or tabs. With word_end,
// "Chapter" matches "Chapter 1" and "Chapter_1" but not "Chapters", because the next character
// must not be a letter or number. An empty marker would match nearly any line, so analyse skips
// those.
bool marker_matches(std::string_view line, std::string_view marker, bool word_end) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i > 10) return false;
  if (line.substr(i, marker.size()) != marker) return false;
  if (!word_end) return true;
  const size_t after = i + marker.size();
  if (after >= line.size()) return true;
  uint32_t cp = 0;
  if (orvdb::utf8::decode(line, after, &cp) == 0) return true;
  return !alnum(cp);
}

// Setext underline level (1 for "=", 2 for "-") or 0.
int setext_level(std::string_view line) {
  line = rtrim(line);
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3 || i == line.size()) return 0;
  const char c = line[i];
  if (c != '=' && c != '-') return 0;
  // A single character is enough, but it must fill the line: "- -" and "--=" give 0.
  for (size_t k = i; k < line.size(); ++k)
    if (line[k] != c) return 0;
  return c == '=' ? 1 : 2;
}

// Offset of the first byte that starts no well-formed UTF-8 sequence, or
// none.
std::optional<size_t> first_invalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= s.size()) {
      // Copied with memcpy because the position need not be aligned. The mask tests the top bit of
      // all eight bytes; if one is set, the byte-wise steps below take over until the next round.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = orvdb::utf8::decode(s, i, &cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Calls f(content, start offset, line number) for each line.
template <class F>
void each_line(std::string_view text, F&& f) {
  // Lines count from 1 and offsets are bytes. "a\nb\n" gives two lines, as a final LF opens no
  // further one, and an empty text gives none. The callback returns false to stop early.
  size_t pos = 0;
  uint64_t number = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view content = text.substr(pos, end - pos);
    // A CR is dropped only as part of a CRLF; one at the end of a text without a final LF stays in
    // the content.
    if (nl && !content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (!f(content, static_cast<uint64_t>(pos), ++number)) return;
    pos = nl ? end + 1 : text.size();
  }
}

}  // namespace

Error Finding::to_error() const { return Error::msg(key, params); }

Finding finding(bool warning, std::string_view code, std::optional<uint64_t> line, std::string_view key,
                error::Params params) {
  Finding f;
  f.line = line;
  // Rendered before the parameters are moved into the finding.
  f.message = msg::render(key, params);
  f.params = std::move(params);
  f.code = std::string(code);
  f.key = std::string(key);
  f.is_warning = warning;
  return f;
}

// ---- Rules ----

Result<Rules> Rules::from_levels(const std::vector<uint8_t>& levels, std::vector<std::string> custom) {
  Rules r;
  for (uint8_t level : levels) {
    if (level < 1 || level > 6) return fail(Error::msg("INVALID.heading_level", {{"level", std::to_string(level)}}));
    r.levels[level] = true;
  }
  r.custom = std::move(custom);
  return r;
}

Result<Rules> Rules::from_val(const Val& obj) {
  std::vector<uint8_t> levels;
  // A missing or none entry means no headings, not an error; the same holds for "custom".
  if (const Val* h = obj.get("headings"); h != nullptr && !h->is_none()) {
    if (!h->is_list()) return fail(Error::msg("BAD_REQUEST.headings_list"));
    for (const Val& e : *h->if_list()) {
      auto n = e.as_i64();
      // The range is tested on the 64-bit number, before the cast to uint8_t could wrap 257 to 1.
      if (!n || *n < 1 || *n > 6) return fail(Error::msg("BAD_REQUEST.headings_range"));
      levels.push_back(static_cast<uint8_t>(*n));
    }
  }
  std::vector<std::string> custom;
  if (const Val* c = obj.get("custom"); c != nullptr && !c->is_none()) {
    if (!c->is_list()) return fail(Error::msg("BAD_REQUEST.custom_list"));
    for (const Val& e : *c->if_list()) {
      if (!e.is_str()) return fail(Error::msg("BAD_REQUEST.custom_text"));
      custom.push_back(*e.if_str());
    }
  }
  return from_levels(levels, std::move(custom));
}

Val Rules::to_val() const {
  List h;
  // Written from the flags, so the list comes out ascending and without repeats: input [3, 1, 3]
  // becomes [1, 3].
  for (uint8_t level : heading_levels()) h.push_back(Val(static_cast<int>(level)));
  List c;
  for (const auto& m : custom) c.push_back(Val(m));
  Dict d;
  d.emplace_back("headings", Val(std::move(h)));
  d.emplace_back("custom", Val(std::move(c)));
  return Val(std::move(d));
}

std::vector<uint8_t> Rules::heading_levels() const {
  std::vector<uint8_t> out;
  for (uint8_t level = 1; level <= 6; ++level)
    if (levels[level]) out.push_back(level);
  return out;
}

std::vector<Finding> Rules::errors() const {
  std::vector<Finding> out;
  check_rules(*this, out);
  return out;
}

// Returns one trimmed marker for each custom rule, faulty ones included, so that position i in the
// result is still rule i. The marker index in a Piece depends on this. Faults go to findings with
// the field counted from 1.
std::vector<std::string> check_rules(const Rules& rules, std::vector<Finding>& findings) {
  std::vector<std::string> markers;
  markers.reserve(rules.custom.size());
  for (size_t i = 0; i < rules.custom.size(); ++i) {
    const std::string field = std::to_string(i + 1);
    const std::string_view t = orvdb::unicode::trim_white_space(rules.custom[i]);
    if (t.empty()) {
      findings.push_back(finding(false, "RULE_EMPTY", std::nullopt, "INVALID.ls_rule_empty", {{"field", field}}));
    } else if (t.find_first_of("\r\n") != std::string_view::npos) {
      findings.push_back(finding(false, "RULE_INVALID", std::nullopt, "INVALID.ls_rule_invalid", {{"field", field}}));
    } else {
      // Compares with the earlier markers after trimming, so "A" and " A " are duplicates. The
      // break limits this to one finding per rule, and empty rules never get here.
      for (size_t k = 0; k < markers.size(); ++k) {
        if (markers[k] == t) {
          findings.push_back(finding(false, "RULE_DUPLICATE", std::nullopt, "INVALID.ls_rule_duplicate",
                                     {{"field", field}, {"text", std::string(t)}}));
          break;
        }
      }
    }
    markers.emplace_back(t);
  }
  // Levels alone or markers alone are enough. If all markers are empty and no level is set,
  // NO_RULES is reported in addition to the RULE_EMPTY findings.
  bool any_level = false;
  for (uint8_t level = 1; level <= 6; ++level) any_level = any_level || rules.levels[level];
  bool any_marker = false;
  for (const auto& m : markers) any_marker = any_marker || !m.empty();
  if (!any_level && !any_marker)
    findings.push_back(finding(false, "NO_RULES", std::nullopt, "INVALID.ls_no_rules"));
  return markers;
}

// Returns run length, fence character and the rest of the line. analyse uses it for opening and
// closing lines and applies the stricter closing conditions itself.
std::optional<std::tuple<size_t, char, std::string_view>> fence(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3 || i >= line.size()) return std::nullopt;
  const char c = line[i];
  if (c != '`' && c != '~') return std::nullopt;
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == c) ++run;
  if (run < 3) return std::nullopt;
  const std::string_view rest = line.substr(i + run);
  // A backtick after the run makes the line inline code, as in "```a```"; tildes have no such
  // limit.
  if (c == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  return std::make_tuple(run, c, rest);
}

// ---- Templates ----

Result<Template> Template::from_val(const Val& obj) {
  const Val* name = obj.get("name");
  if (name == nullptr || !name->is_str())
    return fail(Error::msg("BAD_REQUEST.field_missing", {{"field", "name"}}));
  // The rules sit beside the name in the same object, not in a nested one.
  ORV_ASSIGN(Rules rules, Rules::from_val(obj));
  return Template{*name->if_str(), std::move(rules)};
}

Result<Template> Template::from_cell(std::string_view text) {
  auto parsed = Val::from_json(text);
  if (!parsed) return fail(Error::msg("INVALID.template_cell", {{"detail", parsed.error().to_string()}}));
  // The format mark is tested before the fields, so foreign JSON is refused as a wrong format and
  // not for a missing name.
  const Val* f = parsed->get("format");
  if (f == nullptr || f->if_str() == nullptr || *f->if_str() != kTemplateFormat)
    return fail(Error::msg("INVALID.template_format"));
  return from_val(*parsed);
}

Val Template::to_val() const {
  Dict d;
  // The name is trimmed on the way out, so the stored form can differ from the member by its outer
  // white space.
  d.emplace_back("name", Val(orvdb::unicode::trim_white_space(name)));
  Val r = rules.to_val();
  for (auto& p : *r.if_dict()) d.push_back(std::move(p));
  return Val(std::move(d));
}

Result<std::string> Template::to_cell() const {
  Val v = to_val();
  // The format mark is added here and not in to_val, which keeps it out of the plain value;
  // from_cell requires it.
  v.if_dict()->emplace_back("format", Val(kTemplateFormat));
  ORV_ASSIGN(std::string json, v.to_json());
  return json;
}

Result<void> Template::validate() const {
  const std::string_view t = orvdb::unicode::trim_white_space(name);
  // The limit of 1 to 100 counts characters of the trimmed name, not bytes. Line breaks inside the
  // name are refused as well.
  const size_t chars = orvdb::utf8::char_count(t);
  if (chars < 1 || chars > 100 || t.find_first_of("\r\n") != std::string_view::npos)
    return fail(Error::msg("INVALID.template_name"));
  const std::vector<Finding> errs = rules.errors();
  // Reports the first rule fault only, since the result holds a single error.
  if (!errs.empty()) return fail(errs.front().to_error());
  return {};
}

// ---- Analysis ----

bool Report::passed() const {
  // Warnings do not block, but a report without pieces fails even if it has no findings.
  if (pieces.empty()) return false;
  for (const Finding& f : findings)
    if (!f.is_warning) return false;
  return true;
}

// Splits the text into pieces at enabled headings and markers. The checks run from coarse to fine:
// rules, byte order mark, encoding, empty text; the scan of the lines starts only when all of them
// pass. Problems are collected in the report instead of being returned as an error.
Report analyse(std::string_view text, const Rules& rules) {
  Report rep;
  rep.bytes = text.size();
  const std::vector<std::string> markers = check_rules(rules, rep.findings);
  // Remembered here because later checks add findings of their own. The function goes on for now,
  // so rule faults and a fault of the text can appear in the same report.
  const bool rule_error = !rep.findings.empty();

  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    rep.findings.push_back(finding(false, "BOM", 1, "INVALID.ls_bom"));
    return rep;
  }
  if (auto bad = first_invalid(text)) {
    const uint64_t lfs = static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(*bad), '\n'));
    rep.findings.push_back(
        finding(false, "NOT_UTF8", lfs + 1, "INVALID.ls_not_utf8", {{"byte", std::to_string(*bad)}}));
    return rep;
  }
  if (text.empty()) {
    rep.findings.push_back(finding(false, "EMPTY", std::nullopt, "INVALID.ls_empty"));
    return rep;
  }
  if (rule_error) return rep;

  // Whether each marker must end at a word edge.
  std::vector<bool> word_end(markers.size());
  // Computed once per marker. "Chapter" ends in a letter and needs a word edge after it; "##" or
  // "Part:" does not.
  for (size_t i = 0; i < markers.size(); ++i) {
    auto cp = last_char(markers[i]);
    word_end[i] = cp && alnum(*cp);
  }

  // Front matter: "---" on line 1 up to the first later "---" or "...".
  uint64_t front_end = 0;  // last line of the front matter, 0 for none
  {
    bool first_dashes = false;
    each_line(text, [&](std::string_view line, uint64_t, uint64_t n) {
      if (n == 1) {
        first_dashes = line == "---";
        return first_dashes;
      }
      const std::string_view t = rtrim(line);
      if (t == "---" || t == "...") {
        front_end = n;
        return false;
      }
      return true;
    });
  }

  // Boundaries go straight into the pieces (their ends are set after the
  // loop): one small record per piece, nothing else per line.
  std::vector<Piece>& pieces = rep.pieces;
  // Adds a piece and settles what happens to the text before the first one. In "intro\n# A" the
  // boundary at byte 6 first creates a preamble from 0 to 6. In "\n\n# A" the lead is blank, so
  // the heading's piece starts at byte 0 instead of 2. Front matter is not blank and therefore
  // ends up in the preamble.
  auto boundary = [&](Piece p) {
    if (pieces.empty()) {
      if (p.start_byte > 0 && !blank(text.substr(0, p.start_byte))) {
        pieces.push_back(Piece{Piece::preamble, 0, 0, 0, p.start_byte, 1});
      } else {
        p.start_byte = 0;  // the blank lead belongs to the first piece
        p.line = 1;
      }
    }
    pieces.push_back(p);
  };
  bool in_code = false;
  char code_char = 0;
  size_t code_run = 0;
  uint64_t code_line = 0;
  bool prev_text = false;
  uint64_t setext_line = 0;
  uint64_t images = 0;

  each_line(text, [&](std::string_view line, uint64_t offset, uint64_t n) {
    rep.lines = n;
    // Front matter opens no boundary and its images are not counted, but its lines are part of the
    // total.
    if (n <= front_end) return true;
    if (in_code) {
      if (auto f = fence(line)) {
        const auto& [run, c, rest] = *f;
        // A closing fence needs the same character, at least the opening length and nothing but
        // white space after it. Inside "````" a line of three backticks therefore stays code.
        if (c == code_char && run >= code_run && blank(rest)) in_code = false;
      }
      prev_text = false;
      return true;
    }
    if (auto f = fence(line)) {
      in_code = true;
      code_run = std::get<0>(*f);
      code_char = std::get<1>(*f);
      code_line = n;
      prev_text = false;
      return true;
    }
    // Counts the openings "![" in lines outside front matter and code, several per line if
    // present.
    for (size_t p = line.find("!["); p != std::string_view::npos; p = line.find("![", p + 2)) ++images;

    const int level = atx_level(line);
    bool found = false;
    // An enabled heading wins over the markers, so a line gives at most one boundary. A heading
    // whose level is off still goes on to the markers, where a marker such as "##" can match it.
    if (level > 0 && rules.levels[static_cast<size_t>(level)]) {
      boundary(Piece{Piece::heading, static_cast<uint8_t>(level), 0, offset, 0, n});
      found = true;
    } else {
      for (size_t i = 0; i < markers.size(); ++i) {
        // Rule order decides when several markers fit: with "Part" before "Part A", the line "Part
        // A" belongs to the first.
        if (markers[i].empty() || !marker_matches(line, markers[i], word_end[i])) continue;
        boundary(Piece{Piece::marker, 0, static_cast<uint32_t>(i), offset, 0, n});
        found = true;
        break;
      }
    }
    if (found) {
      prev_text = false;
      return true;
    }
    // Underlined headings open no piece; the first one with an enabled level is remembered for a
    // warning. The line reported is the heading text above the underline, hence n - 1.
    if (setext_line == 0 && prev_text) {
      const int s = setext_level(line);
      if (s > 0 && rules.levels[static_cast<size_t>(s)]) setext_line = n - 1;
    }
    // Only an ordinary text line can be the upper half of an underlined heading; boundaries,
    // fences and headings reset the flag.
    prev_text = !blank(line) && level == 0;
    return true;
  });

  if (in_code)
    rep.findings.push_back(finding(false, "UNCLOSED_FENCE", code_line, "INVALID.ls_unclosed_fence",
                                   {{"line", std::to_string(code_line)}}));
  if (pieces.empty()) {
    rep.findings.push_back(finding(false, "NO_BOUNDARY", std::nullopt, "INVALID.ls_no_boundary"));
    return rep;
  }
  // A piece ends where the next begins. "intro\n# A\nx\n# B\n" has 16 bytes and gives 0 to 6, 6 to
  // 12 and 12 to 16.
  for (size_t i = 0; i < pieces.size(); ++i)
    pieces[i].end_byte = i + 1 < pieces.size() ? pieces[i + 1].start_byte : text.size();

  // Checks the rule the import rests on: the pieces joined in order are the whole text, without
  // gap or overlap.
  bool whole = rep.pieces.front().start_byte == 0 && rep.pieces.back().end_byte == text.size();
  for (size_t i = 0; i + 1 < rep.pieces.size(); ++i)
    whole = whole && rep.pieces[i].end_byte == rep.pieces[i + 1].start_byte;
  if (!whole) rep.findings.push_back(finding(false, "INTERNAL", std::nullopt, "INVALID.ls_internal"));

  for (size_t i = 0; i < rep.pieces.size(); ++i) {
    const Piece& p = rep.pieces[i];
    const uint64_t size = p.end_byte - p.start_byte;
    // A piece of exactly the maximum size passes. The anchor number counts from 1 and includes a
    // preamble.
    if (size > kMaxPieceBytes)
      rep.findings.push_back(finding(false, "TOO_LARGE", p.line, "INVALID.ls_too_large",
                                     {{"anchor", std::to_string(i + 1)},
                                      {"line", std::to_string(p.line)},
                                      {"bytes", std::to_string(size)},
                                      {"max", std::to_string(kMaxPieceBytes)}}));
  }
  if (setext_line > 0)
    rep.findings.push_back(
        finding(true, "SETEXT", setext_line, "INVALID.ls_setext", {{"line", std::to_string(setext_line)}}));
  if (images > 0)
    rep.findings.push_back(
        finding(true, "IMAGES", std::nullopt, "INVALID.ls_images", {{"count", std::to_string(images)}}));
  return rep;
}

// ---- Files ----

Result<std::string> read_md(const std::filesystem::path& path) {
  // The extension includes its dot, hence the length 3; "md" is accepted in either case.
  const std::string ext = path.extension().string();
  if (ext.size() != 3 || ext[0] != '.' || (ext[1] != 'm' && ext[1] != 'M') || (ext[2] != 'd' && ext[2] != 'D'))
    return fail(Error::msg("INVALID.ladestation_md_only"));
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(error::io_at(ec.value(), path.string()));
  // Tested on the file size, so an oversized file is refused before its content is loaded. The
  // read below gets the same limit, as the file may grow in between.
  if (size > kMaxFileBytes)
    return fail(Error::msg("INVALID.ladestation_too_large",
                           {{"bytes", std::to_string(size)}, {"max", std::to_string(kMaxFileBytes)}}));
  auto bytes = orvdb::fileutil::read_file(path.string(), kMaxFileBytes);
  if (!bytes) return fail(error::from_engine_at(bytes.error(), path.string()));
  return std::move(*bytes);
}

// Hashes the raw bytes, so a changed line ending gives a different hash.
std::string file_hash(std::string_view bytes) {
  return orvdb::crypto::sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Builds the JSON record of an import. The keys are added in alphabetical order, and the current
// time is part of it, so two calls with the same input can differ. The piece count is taken from
// the caller and not checked against the bytes.
Result<std::string> meta_cell(std::string_view bytes, const Rules& rules, uint64_t pieces,
                              const ImportTarget& target) {
  Dict ls;
  ls.emplace_back("anchors", Val(pieces));
  ls.emplace_back("bytes", Val(static_cast<uint64_t>(bytes.size())));
  ls.emplace_back("rules", rules.to_val());
  ls.emplace_back("sha256", Val(file_hash(bytes)));
  ls.emplace_back("source", Val(target.source));
  ls.emplace_back("ts_ms", Val(model::now_ms()));
  ls.emplace_back("user", Val(target.user));
  Dict d;
  d.emplace_back("format", Val(kMetaFormat));
  d.emplace_back("ladestation", Val(std::move(ls)));
  ORV_ASSIGN(std::string json, Val(std::move(d)).to_json());
  return json;
}

}  // namespace orvalin::ladestation
