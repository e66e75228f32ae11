// Herr Limiter's dialogue scenes: the catalogue text format and its parser,
// the stored form of one scene ("orvalin-limiter-1") and the seven built-in
// catalogues that ship inside the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "engine/value/embedded.h"
#include "engine/value/val.h"

namespace orvalin::talk {

inline constexpr std::string_view kFormat = "orvalin-limiter-1";

struct Text {
  std::string id;
  std::string cat;
  uint64_t rel = 0;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> lines;  // (speaker, text)

  // {f, id, cat, rel, flags, lines} in this order.
  orvdb::val::Val to_val() const;
  static Result<Text> from_cell(std::string_view text);

  friend bool operator==(const Text&, const Text&) = default;
};

struct Language {
  std::string_view code;
  uint64_t u;  // u-Bahn in the system realm
};

// In seeding order.
inline constexpr std::array<Language, 7> LANGUAGES{{
    {"de", 2}, {"en", 3}, {"fr", 4}, {"ja", 5}, {"es", 6}, {"zh", 7}, {"pt", 8}}};

// The scenes in catalogue order; stops at the first error.
Result<std::vector<Text>> parse_catalog(std::string_view text);
// The parsed built-in scenes of a language; an unknown code gets German.
std::vector<Text> builtin_lang(std::string_view code);
bool known(std::string_view code);
// 2 for any code not in LANGUAGES.
uint64_t talk_u(std::string_view code);
std::optional<uint64_t> anchor_of(std::string_view category);

// The catalogue files compiled into the program ("de.txt", ...).
std::span<const orvdb::embed::File> catalog_files();

}  // namespace orvalin::talk
