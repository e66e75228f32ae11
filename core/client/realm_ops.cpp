/*
 * Routes each operation to the drafts database or to the session. Work on an existing realm starts
 * with a look-up among the offline realms: a hit is served from the drafts database, a miss goes
 * to the session, except that writes are refused when drafts are in use and the session is a
 * mirror. Creating a realm runs the other way round: clashes with offline realms are ruled out
 * first, then the session is asked, and the drafts database takes over only without a session or
 * after a lost connection.
 */
#include "core/client/realm_ops.h"

#include <optional>
#include <string>
#include <utility>

#include "core/protocol/request.h"
#include "core/store/store.h"
#include "engine/value/unicode.h"
#include "core/client/internal.h"

namespace orvalin::drafts {

using error::Error;
namespace req = protocol::req;

namespace {

using internal::name_key;

bool offline_client(const session::Session& s) { return s.mode_name() == "mirror"; }

// The offline realm of that number, looked up only with a drafts database.
Result<std::optional<LocalRealm>> offline_realm(Drafts* d, uint64_t realm) {
  // An empty result sends the caller on to the session, so callers may dereference the drafts
  // pointer whenever a record comes back.
  if (d == nullptr) return std::optional<LocalRealm>();
  return d->local_realm(realm);
}

// A new name for an offline realm under its own number. A realm the user
// chose to keep local stays local_only: making it pending would upload it
// with the next synchronisation. Any other state becomes pending.
Result<void> rename_offline(Drafts& d, const LocalRealm& rec, std::string_view name, const KnownRealms& known) {
  if (rec.state != LocalState::local_only) {
    ORV_TRY(d.renumber_local_realm(rec.realm, rec.realm, name, known));
    return {};
  }
  // This path saves the record itself, so the name is checked first. The realm's own number is
  // already in the database under this record and must not count as taken.
  ORV_TRY(d.check_free(rec.realm, name, known, rec.realm));
  LocalRealm r = rec.clone();
  r.name = std::string(orvdb::unicode::trim_white_space(name));
  // A realm already started keeps its transfer id across the rename; any other gets a fresh one.
  if (!r.started) {
    ORV_ASSIGN(r.transfer, new_transfer_id());
  }
  r.suggest_realm = 0;
  r.suggest_name.clear();
  r.message.clear();
  return d.save_realm(r);
}

}  // namespace

Result<CreatedRealm> create_realm_full(session::Session* s, Drafts& d, const KnownRealms& known, uint64_t wanted,
                                       std::string_view short_name, std::string_view long_name) {
  // names.first is the short name without surrounding white space, "Neu" for "  Neu "; the name
  // check and the request below use it.
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, true));
  ORV_ASSIGN(std::vector<LocalRealm> locals, d.local_realms());
  // An offline realm not yet handed over holds its number and name also
  // while connected.
  if (wanted != 0) {
    for (const LocalRealm& r : locals) {
      if (r.realm == wanted) {
        return fail(Error::msg("REALM_TAKEN.local_pending", {{"realm", std::to_string(wanted)}, {"name", r.name}}));
      }
    }
  }
  // Keys are compared, not spellings, so "DREI" clashes with an offline "Drei".
  const std::string key = name_key(names.first);
  for (const LocalRealm& r : locals) {
    if (name_key(r.name) == key) {
      return fail(Error::msg("NAME_TAKEN.local_pending", {{"name", names.first}, {"realm", std::to_string(r.realm)}}));
    }
  }

  bool fallback = false;
  if (s != nullptr) {
    auto reply = s->execute(req::RealmCreate{.realm = wanted, .name = names.first, .long_ = names.second});
    if (reply) {
      // The number has to come from the reply, as wanted may be 0 and the server then chooses.
      ORV_ASSIGN(uint64_t realm, protocol::get_u64(*reply, "realm"));
      // The next pull fetches the new realm.
      ORV_TRY(d.subscribe(realm));
      ORV_ASSIGN(uint64_t seq, protocol::get_u64(*reply, "seq"));
      return CreatedRealm{CreatedRealm::OnServer{realm, seq}};
    }
    // Only a lost connection leads to the offline path. A refusal, such as a number taken on the
    // server, goes back to the caller and creates nothing offline.
    if (!connection_lost(reply.error())) return fail(reply.error());
    fallback = true;
  }

  uint64_t number = wanted;
  if (number == 0) {
    // Offline realms count as taken too: with server realms 1 and 2 known and an offline realm 3,
    // asking for 1 suggests 4.
    KnownRealms taken = known;
    for (const LocalRealm& r : locals) taken.emplace_back(r.realm, r.name);
    number = store::realm_check_in(1, names.first, taken, taken).suggest_realm;
  }
  // A wanted number has not been compared with known so far; this call refuses one that is taken
  // there.
  ORV_ASSIGN(LocalRealm made, d.create_local_realm(number, short_name, known));
  return CreatedRealm{CreatedRealm::Offline{std::move(made), fallback, number}};
}

Result<void> realm_names(session::Session& s, Drafts* d, uint64_t realm, std::string_view short_name,
                         std::string_view long_name) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, offline_realm(d, realm));
  // Decided before the mirror check below, so that an offline client can still rename its own
  // realms.
  if (rec) {
    // The server's realms when they can be had; offline the check runs
    // against the offline realms alone.
    auto listed = s.realms();
    const KnownRealms known = listed ? std::move(*listed) : KnownRealms{};
    return rename_offline(*d, *rec, short_name, known);
  }
  if (d != nullptr && offline_client(s)) return fail(Error::msg("NOT_CONNECTED.rename"));
  ORV_TRY(s.execute(req::RealmNames{.realm = realm, .short_ = std::string(short_name), .long_ = std::string(long_name)}));
  return {};
}

Result<void> ubahn_names(session::Session& s, Drafts* d, uint64_t realm, uint64_t u, std::string_view short_name,
                         std::string_view long_name) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, offline_realm(d, realm));
  if (rec) {
    ORV_TRY(d->write_local_head(realm, u, short_name, long_name));
    return {};
  }
  if (d != nullptr && offline_client(s)) return fail(Error::msg("NOT_CONNECTED.rename"));
  ORV_TRY(s.execute(
      req::UbahnNames{.realm = realm, .u = u, .short_ = std::string(short_name), .long_ = std::string(long_name)}));
  return {};
}

Result<uint64_t> ubahn_create(session::Session& s, Drafts* d, uint64_t realm, std::string_view short_name,
                              std::string_view long_name) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, offline_realm(d, realm));
  if (rec) return d->local_ubahn_create(realm, short_name, long_name);
  if (d != nullptr && offline_client(s)) return fail(Error::msg("NOT_CONNECTED.ubahn_create"));
  ORV_ASSIGN(orvdb::val::Val reply, s.execute(req::UbahnCreate{
                                        .realm = realm, .short_ = std::string(short_name), .long_ = std::string(long_name)}));
  return protocol::get_u64(reply, "u");
}

Result<std::vector<structure::UBahn>> ubahn_list(session::Session& s, Drafts* d, uint64_t realm) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, offline_realm(d, realm));
  if (rec) return d->local_ubahns(realm);
  // Offline the mirror answers from its own store.
  ORV_ASSIGN(orvdb::val::Val reply, s.execute(req::UbahnList{.realm = realm}));
  const orvdb::val::Val* list = reply.get("ubahns");
  // A reply without a list under "ubahns" counts as no u-Bahns, not as an error.
  if (list == nullptr || !list->is_list()) return std::vector<structure::UBahn>();
  return structure::UBahn::list_from_val(*list);
}

}  // namespace orvalin::drafts
