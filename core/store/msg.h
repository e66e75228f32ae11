// The message catalogue: the one English text for every error key, and the
// rendering of a key with its named parameters into the message people see.
//
// A key is a category ("NOT_FOUND") or a category, a point and a detail word
// ("NOT_FOUND.user"); the category is also the error code on the wire, so the
// set of categories is part of the external interface. The table is static,
// ordered and immutable: every call here is safe on any thread.
//
// Rendering never fails. An unknown key renders as itself, a placeholder
// whose parameter is missing stays visible as "{name}", and braces that do not
// enclose a plain name (ASCII letters, digits, "_") are ordinary text.
// Inserted values are not scanned again.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalin::msg {

// One row of the catalogue: the key and its text with "{name}" placeholders.
struct Row {
  std::string_view key;
  std::string_view text;
};

// A parameter as rendering sees it: name and text value.
using ParamView = std::pair<std::string_view, std::string_view>;

// Every row, in table order.
std::span<const Row> catalogue();

// The stored text of the row whose key equals key exactly; nullopt when there
// is none.
std::optional<std::string_view> lookup(std::string_view key);

// Fills the placeholders of text from params: the first parameter with the
// placeholder's name wins; unused parameters are ignored.
std::string fill(std::string_view text, std::span<const ParamView> params);

// The catalogue text of key with its placeholders filled; the key itself when
// the catalogue has no such row.
std::string render(std::string_view key, std::span<const ParamView> params);
std::string render(std::string_view key, std::initializer_list<ParamView> params = {});

// Any ordered range of pairs whose name and value read as text, e.g. the
// params of an error (static name, owned value) or of a transferred record.
template <std::ranges::input_range R>
  requires(!std::is_convertible_v<const R&, std::span<const ParamView>> &&
           std::convertible_to<const std::ranges::range_value_t<R>&, ParamView>)
std::string render(std::string_view key, const R& params) {
  std::vector<ParamView> views;
  for (const auto& p : params) views.emplace_back(p.first, p.second);
  return render(key, std::span<const ParamView>(views));
}

}  // namespace orvalin::msg
