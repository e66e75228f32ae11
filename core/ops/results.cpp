/*
 * Turns store records into the value rows that operations answer with. The plain builders copy
 * fields one to one, and the token and grant rows also resolve an owner id through `name_of`.
 * `journal_for` fetches a page of entries, decides for each whether the account may see it, blanks
 * it if not, and only then converts it, so hidden content does not reach the conversion.
 */
#include "core/ops/results.h"

#include <algorithm>

#include "core/protocol/request.h"
#include "core/store/store.h"

namespace orvalin::ops {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Scans linearly and returns the first match. An unknown id gives an empty name, so a row of a
// deleted account is still listed.
std::string name_of(const std::vector<model::User>& users, uint64_t id) {
  for (const model::User& u : users) {
    if (u.id == id) return u.name;
  }
  return "";
}

}  // namespace

Val user_val(const model::User& user) {
  return Val(Dict{{"id", Val(user.id)},
                  {"name", Val(user.name)},
                  {"role", Val(user.role.name())},
                  {"kind", Val(user.kind.name())},
                  {"headless", Val(user.headless)},
                  {"max_sessions", Val(user.max_sessions)},
                  {"disabled", Val(user.disabled)},
                  {"restricted", Val(user.restricted)}});
}

Dict addr_fields_val(const model::Addr& addr) { return protocol::addr_fields(addr); }

List find_hits_val(const std::vector<store::AnchorHit>& hits) {
  List out;
  out.reserve(hits.size());
  for (const store::AnchorHit& h : hits) {
    Dict d = addr_fields_val(h.addr);
    // Integer division drops the version part: 300000002 / 100000000 = 3.
    d.emplace_back("anchor", Val(h.addr.v / store::kAnchorStride));
    d.emplace_back("title", Val(h.title));
    out.emplace_back(std::move(d));
  }
  return out;
}

List token_rows(const std::vector<token::TokenRec>& tokens, const std::vector<model::User>& users) {
  List out;
  out.reserve(tokens.size());
  for (const token::TokenRec& t : tokens) {
    out.emplace_back(Dict{{"id", Val(t.id)},
                          {"user", Val(name_of(users, t.user_id))},
                          {"kind", Val(t.kind.name())},
                          {"name", Val(t.name)},
                          {"created_ms", Val(t.created_ms)},
                          {"expires_ms", Val(t.expires_ms)},
                          {"idle_s", Val(t.idle_s)},
                          {"last_used_ms", Val(t.last_used_ms)},
                          {"revoked", Val(t.revoked)}});
  }
  return out;
}

List grant_rows(const std::vector<model::Grant>& grants, const std::vector<model::User>& users,
                std::optional<uint64_t> only) {
  List out;
  for (const model::Grant& g : grants) {
    // A grant with both flags off gives no right, so it is not listed.
    if (!g.read && !g.write) continue;
    if (only && g.user_id != *only) continue;
    out.emplace_back(Dict{{"user", Val(name_of(users, g.user_id))},
                          {"realm", Val(g.realm)},
                          {"read", Val(g.read)},
                          {"write", Val(g.write)}});
  }
  return out;
}

List cell_rows(const std::vector<std::pair<uint64_t, std::string>>& cells) {
  List out;
  out.reserve(cells.size());
  for (const auto& [v, text] : cells) out.emplace_back(Dict{{"v", Val(v)}, {"text", Val(text)}});
  return out;
}

Result<List> journal_for(store::Store& s, const model::User& user, uint64_t since, uint64_t limit, bool values,
                         const std::optional<std::vector<uint64_t>>& realms) {
  // The limit counts entries before hiding, so hidden rows use it up too.
  ORV_ASSIGN(std::vector<model::JournalEntry> entries, s.journal_since(since, limit));
  List out;
  out.reserve(entries.size());
  for (model::JournalEntry& e : entries) {
    const bool head_change = e.addr.realm == store::kHeadsRealm;
    // An entry in the heads realm describes the realm in its `u`; with u = 5 the rights on realm 5
    // decide.
    const uint64_t check = head_change ? e.addr.u : e.addr.realm;
    bool hidden = false;
    // Head changes and realm creations pass the list and are judged by rights alone, as is a
    // listed realm.
    if (realms && !head_change && e.op != model::Op::realm_create &&
        std::find(realms->begin(), realms->end(), e.addr.realm) == realms->end()) {
      hidden = true;
    } else if (check != 0) {
      ORV_ASSIGN(auto rights, s.rights(user, check));
      hidden = !rights.first;
    }
    if (hidden) {
      // Starting from a fresh entry leaves user, address and name at their defaults, so a field
      // added later is hidden as well.
      model::JournalEntry h;
      h.seq = e.seq;
      h.ts_ms = e.ts_ms;
      h.op = model::Op::hidden;
      e = std::move(h);
    }
    if (!values) {
      out.push_back(protocol::entry_to_val(e));
      continue;
    }
    std::optional<std::string> value;
    if (!hidden && (e.op == model::Op::put || e.op == model::Op::delete_)) {
      ORV_ASSIGN(model::Addr a, model::Addr::new_(e.addr.realm, e.addr.u, e.addr.v, e.addr.lane));
      // Reads the text as it is now, not as it was when the entry was written; a cell deleted
      // since has none.
      ORV_ASSIGN(value, s.get_text(a));
    }
    out.push_back(protocol::entry_to_val(e, value));
  }
  return out;
}

}  // namespace orvalin::ops
