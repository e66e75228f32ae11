// Limiter catalogues: parsing, the stored form and the built-in texts.
#include "core/store/talk.h"

#include <set>

#include "engine/value/nat.h"
#include "engine/value/unicode.h"

namespace orvalin::talk {

using error::Error;
using orvdb::val::Val;

namespace {

constexpr std::array<std::pair<std::string_view, uint64_t>, 7> kCategories{{
    {"ruhig", 1}, {"etwas", 2}, {"gelb", 3}, {"rot", 4}, {"chronisch", 5}, {"release", 6}, {"sonder", 7}}};

// The last character, ~, marks a closing line. parse_catalog accepts it like the others but
// demands text after it and does not count it as speech.
constexpr std::string_view kSpeakers = "LZNDCGBAKH*~";

using orvdb::unicode::is_ascii_space;
using orvdb::unicode::trim_ascii_space;

// Skips a run of blanks, then takes everything up to the next one, so repeated or trailing blanks
// yield no empty words. The views point into s and are valid only as long as its text is.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_ascii_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Puts the line number first and any further parameters after it.
Error line_error(std::string_view key, size_t line, error::Params more = {}) {
  error::Params params{{"line", std::to_string(line)}};
  for (auto& p : more) params.push_back(std::move(p));
  return Error::msg(key, std::move(params));
}

}  // namespace

std::optional<uint64_t> anchor_of(std::string_view category) {
  for (const auto& [word, anchor] : kCategories) {
    if (word == category) return anchor;
  }
  return std::nullopt;
}

bool known(std::string_view code) {
  for (const Language& l : LANGUAGES) {
    if (l.code == code) return true;
  }
  return false;
}

uint64_t talk_u(std::string_view code) {
  for (const Language& l : LANGUAGES) {
    if (l.code == code) return l.u;
  }
  return 2;
}

// Reads line by line and returns at the first error, so a caller gets the whole catalogue or
// nothing. An @ line opens a scene, and the lines after it belong to that scene until the next @.
// For example, "@ruhig a1 +3 x" gives category ruhig, id a1, release 3 and the flag x.
Result<std::vector<Text>> parse_catalog(std::string_view text) {
  std::vector<Text> scenes;
  std::set<std::string, std::less<>> ids;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final line break, end is text.size() and pos moves one past it, which ends the
    // loop.
    pos = end + 1;
    ++line_no;
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    // Only a # in the first column makes a comment, since leading blanks are not removed.
    if (line.front() == '#') continue;
    if (line.front() == '@') {
      const std::vector<std::string_view> w = words(line.substr(1));
      if (w.size() < 3) return fail(line_error("INVALID.limiter_head", line_no));
      if (!anchor_of(w[0])) {
        return fail(line_error("INVALID.limiter_unknown_category", line_no, {{"category", std::string(w[0])}}));
      }
      // Ids must be unique across the whole catalogue, even between different categories.
      if (ids.contains(w[1])) return fail(line_error("INVALID.limiter_id_twice", line_no, {{"id", std::string(w[1])}}));
      std::string_view rel_word = w[2];
      if (!rel_word.empty() && rel_word.front() == '+') rel_word.remove_prefix(1);
      // One leading + has been dropped, so "3" and "+3" mean the same, while "++3" or "-3" fails
      // this digit test.
      const bool digits = !rel_word.empty() && rel_word.find_first_not_of("0123456789") == std::string_view::npos;
      const std::optional<uint64_t> rel = digits ? orvdb::nat::parse_u64_decimal(rel_word) : std::nullopt;
      if (!rel) return fail(line_error("INVALID.limiter_release", line_no));
      Text scene;
      scene.cat = std::string(w[0]);
      scene.id = std::string(w[1]);
      scene.rel = *rel;
      for (size_t i = 3; i < w.size(); ++i) scene.flags.emplace_back(w[i]);
      // Has to come before the move below, which would leave scene.id without a dependable value.
      ids.insert(scene.id);
      scenes.push_back(std::move(scene));
      continue;
    }
    if (scenes.empty()) return fail(line_error("INVALID.limiter_before_head", line_no));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(line_error("INVALID.limiter_speaker_form", line_no));
    // The first colon splits the line, so "L: a: b" is speaker L saying "a: b".
    const std::string_view speaker = trim_ascii_space(line.substr(0, colon));
    if (speaker.size() != 1 || kSpeakers.find(speaker.front()) == std::string_view::npos) {
      return fail(line_error("INVALID.limiter_speaker", line_no, {{"speaker", std::string(speaker)}}));
    }
    const std::string_view said = trim_ascii_space(line.substr(colon + 1));
    if (speaker == "~" && said.empty()) return fail(line_error("INVALID.limiter_empty_closing", line_no));
    scenes.back().lines.emplace_back(std::string(speaker), std::string(said));
  }
  // This can only be checked once all lines are read. A scene with no lines, or with closing lines
  // alone, is refused by its id.
  for (const Text& scene : scenes) {
    bool spoken = false;
    for (const auto& line : scene.lines) spoken = spoken || line.first != "~";
    if (!spoken) return fail(Error::msg("INVALID.limiter_no_lines", {{"id", scene.id}}));
  }
  return scenes;
}

// An unknown code falls back to "de". A missing file and one that does not parse both give an
// empty list, so a caller cannot tell them apart.
std::vector<Text> builtin_lang(std::string_view code) {
  if (!known(code)) code = "de";
  const std::string name = std::string(code) + ".txt";
  for (const orvdb::embed::File& f : catalog_files()) {
    if (f.name != name) continue;
    auto parsed = parse_catalog(f.data);
    if (!parsed) return {};
    return std::move(*parsed);
  }
  return {};
}

// Builds the form that from_cell reads back, so keys must change in both places. Each line becomes
// a two-element list of speaker and text.
Val Text::to_val() const {
  Val v = Val::dict();
  v.set("f", Val(kFormat));
  v.set("id", Val(id));
  v.set("cat", Val(cat));
  v.set("rel", Val(rel));
  Val fl = Val::list();
  for (const std::string& f : flags) fl.push(Val(f));
  v.set("flags", std::move(fl));
  Val ls = Val::list();
  for (const auto& [speaker, said] : lines) {
    Val pair = Val::list();
    pair.push(Val(speaker));
    pair.push(Val(said));
    ls.push(std::move(pair));
  }
  v.set("lines", std::move(ls));
  return v;
}

// Strict about the JSON and the format mark, lenient about the rest: a missing or mistyped entry
// is skipped or left at its default instead of failing.
Result<Text> Text::from_cell(std::string_view text) {
  auto parsed = Val::from_json(text);
  if (!parsed) return fail(Error::msg("INVALID.limiter_text", {{"detail", parsed.error().to_string()}}));
  const Val* f = parsed->is_dict() ? parsed->get("f") : nullptr;
  if (f == nullptr || f->if_str() == nullptr || *f->if_str() != kFormat) {
    return fail(Error::msg("INVALID.limiter_format", {{"format", std::string(kFormat)}}));
  }
  auto text_of = [&](std::string_view key) {
    const Val* e = parsed->get(key);
    return e != nullptr && e->if_str() != nullptr ? *e->if_str() : std::string();
  };
  Text out;
  out.id = text_of("id");
  out.cat = text_of("cat");
  if (const Val* rel = parsed->get("rel")) {
    if (const int64_t* i = rel->if_int(); i != nullptr && *i >= 0) {
      // Numbers above 2^63 - 1 do not fit the signed form and take the branch below, where one
      // beyond 64 bits becomes 0.
      out.rel = static_cast<uint64_t>(*i);
    } else if (rel->is_bigint()) {
      const std::optional<orvdb::nat::Nat> n = rel->as_nat();
      if (n) out.rel = n->to_u64().value_or(0);
    }
  }
  if (const Val* fl = parsed->get("flags"); fl != nullptr && fl->if_list() != nullptr) {
    for (const Val& e : *fl->if_list()) {
      if (const std::string* s = e.if_str()) out.flags.push_back(*s);
    }
  }
  if (const Val* ls = parsed->get("lines"); ls != nullptr && ls->if_list() != nullptr) {
    for (const Val& e : *ls->if_list()) {
      const orvdb::val::List* pair = e.if_list();
      // Further elements of a longer list are ignored; a shorter one is dropped.
      if (pair == nullptr || pair->size() < 2) continue;
      const std::string* a = (*pair)[0].if_str();
      const std::string* b = (*pair)[1].if_str();
      if (a != nullptr && b != nullptr) out.lines.emplace_back(*a, *b);
    }
  }
  return out;
}

}  // namespace orvalin::talk
