// The store's own bookkeeping realms and the small readers around them.
//
// Five system realms hold typed records: users (44444), the journal (44445),
// meta data and settings (44446), access tokens (44447) and grants (44448).
// Their layout is fixed here (`system_schema`); `create_system_realm` turns one
// definition into engine objects (realm, shape, CLASSIC layout). The further
// system realms (44449 and up) are created by their own modules.
//
// Also here: reading a text or a number out of a system-realm row
// (`field_str`, `field_u64`, which fail with INVALID.record_field so a damaged
// row fails the operation that reads it), joining appended text
// (`append_joined`) and turning a realm collision check into its coded error
// (`RealmCheck::into_result`).
//
// Everything but `create_system_realm` is pure. `create_system_realm` writes
// inside the handle's current write scope and does not commit; on a failure it
// stops and leaves what it already created to the caller's rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"
#include "engine/value/codec.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvalin::store {

inline constexpr uint64_t kUsersRealm = 44444;
inline constexpr uint64_t kJournalRealm = 44445;
inline constexpr uint64_t kMetaRealm = 44446;
inline constexpr uint64_t kTokensRealm = 44447;
inline constexpr uint64_t kGrantsRealm = 44448;

// One system realm: its name, its number, the id used for both its shape and
// its layout, and its fields in order of v (empty descriptions, no enum
// labels). No indexes are defined on these realms.
struct SystemRealmDef {
  std::string name;
  uint64_t realm = 0;
  uint64_t id = 0;
  std::vector<orvdb::codec::FieldDef> fields;
};

// users, journal, meta, tokens, grants: the order in which a new store
// creates them.
std::vector<SystemRealmDef> system_schema();

// Creates the realm (description "Orvalin (reserviert)", no default shape,
// reserve 0), the shape `id` with the fields, then the CLASSIC layout `id`
// over u 1 and up (priority 0). Stops at the first engine refusal and returns
// it as Error::Db; earlier steps are not undone here.
Result<void> create_system_realm(orvdb::db::Db& database, uint64_t realm, uint64_t id, std::string_view name,
                                 const std::vector<orvdb::codec::FieldDef>& fields);

// The text entry `name` of a row; INVALID.record_field (`field`) when it is
// absent or not a text.
Result<std::string> field_str(const orvdb::val::Val& row, std::string_view name);

// The entry `name` read as a non-negative integer (booleans read as 0 and 1);
// INVALID.record_field (`field`) when absent, negative, too large or of
// another type. Flags stored as u8 are true when not 0.
Result<uint64_t> field_u64(const orvdb::val::Val& row, std::string_view name);

// existing + separator + appended when the existing text is present and not
// empty, else appended alone. The separator defaults to a blank line ("\n\n").
std::string append_joined(std::optional<std::string_view> existing, std::string_view appended,
                          std::optional<std::string_view> separator = std::nullopt);

// Where a realm collision check was made; selects the error's wording.
enum class CheckScope : uint8_t { Server = 0, ThisDb = 1, LastSync = 2, Local = 3 };

// The outcome of checking a wanted realm number and name against the realms
// that exist somewhere, with free alternatives to offer.
struct RealmCheck {
  bool realm_free = false;
  bool name_free = false;
  uint64_t suggest_realm = 0;
  std::string suggest_name;

  // Success when both are free; else NAME_TAKEN.name_<scope> (`name`,
  // `suggest`), REALM_TAKEN.number_<scope> (`realm`, `next`) or
  // REALM_TAKEN.both_<scope> (`realm`, `name`, `next`, `suggest`). The name
  // is reported trimmed of white space.
  Result<void> into_result(uint64_t realm, std::string_view name, CheckScope scope) const;
};

}  // namespace orvalin::store
