// Search snippets and reply values: the highlighted
// window of at most 220 characters around a hit's first match, the reply
// fields of a search with one value per hit, and a client's changes to such
// a reply (its local texts merged in, the query's terms set).
//
// `snippet`, `hit_val`, `terms_val`, `set_terms` and `merge_local` are pure
// functions; `result_fields` reads the store (realm names, u-Bahn heads,
// version titles) and never fails: a read problem leaves a name or title
// empty. Marking is linear in the text plus the query's terms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search/exec.h"
#include "core/search/query.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::store::search {

inline constexpr size_t kSnippetChars = 220;
inline constexpr size_t kSnippetLead = 73;

// The window around the first place the query's positive leaves match.
Snippet snippet(std::string_view text, const Query& query);
// The same, looking at the text's first `first_chars` characters first and
// at more only where the window needs them (any value gives one result);
// SIZE_MAX looks at the whole text at once and takes no shortcut: the
// reference the shortcuts are tested against.
Snippet snippet(std::string_view text, const Query& query, size_t first_chars);
// The same, where the caller knows that no positive leaf is marked before
// byte `marks_from` of the text, a place where a word starts (the index's
// positions tell it): when every positive leaf is a word or a phrase, the
// look starts shortly before that byte, not at the text's start. None: as
// snippet(text, query).
Snippet snippet_after(std::string_view text, const Query& query, std::optional<size_t> marks_from);

// "hits", "total", "ms", "marks", "terms", "built" in this order.
orvdb::val::Dict result_fields(Store& store, const SearchResult& result);
// "realm", "u", "v", "lane", "kind", "score", "current", "snippet",
// "realm_name", "u_name", "title" in this order.
orvdb::val::Val hit_val(const Hit& hit, std::string_view realm_name, std::string_view u_name, std::string_view title);
orvdb::val::Val terms_val(const Query& query);
void set_terms(orvdb::val::Val& reply, const Query& query);
// Replaces hits of locally changed cells by the local texts that match.
void merge_local(orvdb::val::Val& reply, const Query& query,
                 const std::vector<std::pair<model::Addr, std::string>>& locals,
                 const std::map<uint64_t, std::string>& realm_names);

}  // namespace orvalin::store::search
