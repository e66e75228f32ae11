// Creating and renaming realms and listing, creating and renaming u-Bahns
// from a client, with or without a connection.
//
// A realm created offline (drafts.h) is handled entirely in the drafts
// database; any other realm goes to the session as a named operation; an
// offline client (a session on its mirror, mode "mirror") may not write to
// server realms. Creating a realm falls back to an offline realm when there
// is no session or its connection turns out to be lost (connection_lost in
// drafts.h).
//
// Without a drafts database every call goes straight to the session.
//
// Promises: no retry; a failed call leaves the drafts database as the
// failing step left it (each write commits or rolls back by itself).
//
// The caller guarantees: exclusive use of the drafts database for the whole
// call, so that the look-up of an offline realm and the write that follows
// are not interleaved with another caller.
//
// Errors (coded, besides those of the session, of structure::check_names and
// of the offline realms in drafts.h):
//   REALM_TAKEN.local_pending (`realm`, `name`)  wanted number of an offline realm
//   NAME_TAKEN.local_pending (`name`, `realm`)   short name of an offline realm
//   NOT_CONNECTED.rename                         renaming a server realm or u-Bahn offline
//   NOT_CONNECTED.ubahn_create                   new u-Bahn in a server realm offline
//   BAD_REQUEST.field_not_number (`field`)       a reply without "realm", "seq" or "u"
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/heads.h"

namespace orvalin::drafts {

// The outcome of creating a realm.
struct CreatedRealm {
  // Created by the server, and subscribed.
  struct OnServer {
    uint64_t realm = 0;
    uint64_t seq = 0;  // journal number of the creation
    friend bool operator==(const OnServer&, const OnServer&) = default;
  };
  // Created in the drafts database.
  struct Offline {
    LocalRealm local;
    bool fallback = false;  // a session was there but its connection was lost
    uint64_t realm = 0;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  std::variant<OnServer, Offline> v;
};

// `known`: the server's realms as far as the caller knows them (an offline
// client: its mirror's). `wanted` 0 lets the server (or the next free
// number) decide. The long name is checked but not kept offline.
Result<CreatedRealm> create_realm_full(session::Session* s, Drafts& d, const KnownRealms& known, uint64_t wanted,
                                       std::string_view short_name, std::string_view long_name);
// An offline realm gets the short name (the long name is dropped) and keeps
// its number; a local_only realm stays local_only, any other becomes pending.
Result<void> realm_names(session::Session& s, Drafts* d, uint64_t realm, std::string_view short_name,
                         std::string_view long_name);
Result<std::vector<structure::UBahn>> ubahn_list(session::Session& s, Drafts* d, uint64_t realm);
// The new u.
Result<uint64_t> ubahn_create(session::Session& s, Drafts* d, uint64_t realm, std::string_view short_name,
                              std::string_view long_name);
Result<void> ubahn_names(session::Session& s, Drafts* d, uint64_t realm, uint64_t u, std::string_view short_name,
                         std::string_view long_name);

}  // namespace orvalin::drafts
