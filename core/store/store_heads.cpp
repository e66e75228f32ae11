/*
 * Keeps the head records of realms and u-Bahns as JSON text in single cells. A realm's head sits
 * in kHeadsRealm under the realm's number, a u-Bahn's head inside its own realm at kUHeadV. The
 * readers return none when the realm is undefined or the cell holds no text; the writers render
 * the head and hand it to put_j with the caller's journal counter. register_ combines the four to
 * raise both counters, u-Bahn first, then realm.
 */
#include "core/store/store.h"
#include "engine/schema/db.h"

namespace orvalin::store {

using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {
// The text of a cell, or none for no cell or a value that is no text.
Result<std::optional<std::string>> text_at(orvdb::db::Db& db, uint64_t realm, uint64_t u, uint64_t v) {
  ORV_ASSIGN(std::optional<Val> value, db.get_cell_value(Nat(realm), Nat(u), Nat(v), 0));
  if (!value || !value->is_str()) return std::optional<std::string>();
  return std::optional<std::string>(*value->if_str());
}
}  // namespace

Result<std::optional<structure::Head>> Store::realm_head(uint64_t realm) {
  if (!realm_defined(kHeadsRealm)) return std::optional<structure::Head>();
  ORV_ASSIGN(std::optional<std::string> text, text_at(*db_, kHeadsRealm, realm, 1));
  if (!text) return std::optional<structure::Head>();
  ORV_ASSIGN(structure::Head h, structure::Head::parse(*text, structure::kRealmHeadFormat,
                                                       structure::kRealmCounterKey));
  return std::optional<structure::Head>(std::move(h));
}

Result<void> Store::write_realm_head(uint64_t& counter, uint64_t realm, const structure::Head& head,
                                     std::string_view user) {
  ORV_ASSIGN(std::string text, head.to_json(structure::kRealmHeadFormat, structure::kRealmCounterKey));
  return put_j(counter, model::Addr{kHeadsRealm, realm, 1, model::Lane::NL}, text, user);
}

Result<std::optional<structure::Head>> Store::u_head(uint64_t realm, uint64_t u) {
  if (!realm_defined(realm)) return std::optional<structure::Head>();
  ORV_ASSIGN(std::optional<std::string> text, text_at(*db_, realm, u, kUHeadV));
  if (!text) return std::optional<structure::Head>();
  ORV_ASSIGN(structure::Head h, structure::Head::parse(*text, structure::kUBahnHeadFormat,
                                                       structure::kUBahnCounterKey));
  return std::optional<structure::Head>(std::move(h));
}

Result<void> Store::write_u_head(uint64_t& counter, uint64_t realm, uint64_t u, const structure::Head& head,
                                 std::string_view user) {
  ORV_ASSIGN(std::string text, head.to_json(structure::kUBahnHeadFormat, structure::kUBahnCounterKey));
  return put_j(counter, model::Addr{realm, u, kUHeadV, model::Lane::NL}, text, user);
}

// Counters only rise here: a u-Bahn head at 2 is rewritten for anchor 5 but left alone for anchor
// 1, so repeated calls write nothing. A missing head is created without names, even for anchor 0.
Result<void> Store::register_(uint64_t& counter, uint64_t realm, uint64_t u, uint64_t anchor, std::string_view user) {
  ORV_ASSIGN(std::optional<structure::Head> head, u_head(realm, u));
  if (!head) {
    structure::Head fresh;
    fresh.counter = anchor;
    ORV_TRY(write_u_head(counter, realm, u, fresh, user));
  } else if (head->counter < anchor) {
    head->counter = anchor;
    ORV_TRY(write_u_head(counter, realm, u, *head, user));
  }
  ORV_ASSIGN(std::optional<structure::Head> rhead, realm_head(realm));
  if (!rhead) {
    // Without a realm head, u 0 would only store a counter of 0, so nothing is written.
    if (u == 0) return {};
    structure::Head fresh;
    fresh.counter = u;
    return write_realm_head(counter, realm, fresh, user);
  }
  if (rhead->counter < u) {
    rhead->counter = u;
    return write_realm_head(counter, realm, *rhead, user);
  }
  return {};
}

}  // namespace orvalin::store
