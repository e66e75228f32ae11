// Records that several operations build from store results: the account
// record, address fields, anchor hits, the journal listing with its hidden
// rows, and the rows of the token, grant and cell listings.
//
// Builders cannot fail; only `journal_for` reads the store, and it stops at
// the first store error. Keys are built in a fixed order; the frame writer
// sorts them when it writes a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/token.h"
#include "engine/value/val.h"

namespace orvalin::store {
class Store;
struct AnchorHit;
}  // namespace orvalin::store

namespace orvalin::export_ {
struct Plan;
struct Report;
}  // namespace orvalin::export_

namespace orvalin::ops {

orvdb::val::Val user_val(const model::User& user);
orvdb::val::Dict addr_fields_val(const model::Addr& addr);
// The address fields, `anchor` (v div 10^8) and `title`, per hit.
orvdb::val::List find_hits_val(const std::vector<store::AnchorHit>& hits);
// One row per token; `user` is the owner's name from `users`, empty when
// the account is gone. The digest is never part of a row.
orvdb::val::List token_rows(const std::vector<token::TokenRec>& tokens, const std::vector<model::User>& users);
// Grants with read or write set (of one account when `only` is given).
orvdb::val::List grant_rows(const std::vector<model::Grant>& grants, const std::vector<model::User>& users,
                            std::optional<uint64_t> only);
// {v, text} per pair.
orvdb::val::List cell_rows(const std::vector<std::pair<uint64_t, std::string>>& cells);

// The journal after `since` (at most `limit` entries) as the account may
// see it: entries it may not read, or outside `realms`, become hidden rows
// that keep only their seq and time. With `values`, visible put and delete
// entries carry their cell's current text.
Result<orvdb::val::List> journal_for(store::Store& s, const model::User& user, uint64_t since, uint64_t limit,
                                     bool values, const std::optional<std::vector<uint64_t>>& realms);

// The export plan's fields: files ({name, entries} each), entries,
// journal_head (ops_export.cpp).
orvdb::val::Dict plan_fields(const export_::Plan& plan);
// The export report's nine fields in the order of its value form.
orvdb::val::Dict report_fields(const export_::Report& report);

}  // namespace orvalin::ops
