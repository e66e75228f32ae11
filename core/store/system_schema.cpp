/*
 * Holds the fixed table of the store's bookkeeping realms and turns one entry of it into engine
 * objects. A caller takes the definitions from system_schema and hands them one by one to
 * create_system_realm, then commits or rolls back itself. Rows of such realms are read entry by
 * entry with field_str and field_u64, which share one error for a missing or wrongly typed entry.
 * append_joined and RealmCheck::into_result need no database: they build a text and an error from
 * what they are given.
 */
#include "core/store/system_schema.h"

#include <initializer_list>
#include <utility>

#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store {
namespace {

using error::Error;
using orvdb::codec::FieldDef;
using orvdb::codec::TypeCode;
using orvdb::nat::Nat;

constexpr char kReservedDescription[] = "Orvalin (reserviert)";

struct NamedType {
  std::string_view name;
  TypeCode type;
};

// Fields numbered v = 1, 2, ... in the order given.
std::vector<FieldDef> numbered(std::initializer_list<NamedType> fields) {
  // The position in the list becomes the field's number: for the grants realm user_id gets 1,
  // realm 2, read 3 and write 4. A field inserted in the middle shifts the numbers of those after
  // it, so stores created before and after such a change would number the same field differently.
  std::vector<FieldDef> out;
  uint64_t v = 1;
  for (const NamedType& s : fields) {
    FieldDef f;
    f.v = Nat(v++);
    f.name = std::string(s.name);
    f.type = s.type;
    out.push_back(std::move(f));
  }
  return out;
}

Error record_field(std::string_view name) { return Error::msg("INVALID.record_field", {{"field", std::string(name)}}); }


}  // namespace

// The ids must differ from each other, because each names a shape in the whole database and not
// just within its realm: with id 1 used again for the journal, create_shape would refuse.
std::vector<SystemRealmDef> system_schema() {
  constexpr TypeCode U8 = TypeCode::U8;
  constexpr TypeCode VarUint = TypeCode::VarUint;
  constexpr TypeCode Utf8 = TypeCode::Utf8;
  std::vector<SystemRealmDef> out;
  out.push_back({"orvalin-users", kUsersRealm, 1,
                 numbered({{"name", Utf8},
                           {"role", Utf8},
                           {"phc", Utf8},
                           {"created_ms", VarUint},
                           {"kind", Utf8},
                           {"headless", U8},
                           {"max_sessions", VarUint},
                           {"disabled", U8}})});
  out.push_back({"orvalin-journal", kJournalRealm, 2,
                 numbered({{"op", Utf8},
                           {"realm", VarUint},
                           {"u", VarUint},
                           {"v", VarUint},
                           {"lane", U8},
                           {"user", Utf8},
                           {"ts_ms", VarUint},
                           {"name", Utf8}})});
  out.push_back({"orvalin-meta", kMetaRealm, 3, numbered({{"key", Utf8}, {"value", Utf8}})});
  out.push_back({"orvalin-tokens", kTokensRealm, 4,
                 numbered({{"user_id", VarUint},
                           {"kind", Utf8},
                           {"name", Utf8},
                           {"hash", Utf8},
                           {"created_ms", VarUint},
                           {"expires_ms", VarUint},
                           {"idle_s", VarUint},
                           {"last_used_ms", VarUint},
                           {"revoked", U8}})});
  out.push_back({"orvalin-grants", kGrantsRealm, 5,
                 numbered({{"user_id", VarUint}, {"realm", VarUint}, {"read", U8}, {"write", U8}})});
  return out;
}

// The order follows the references: the shape names its realm, and the layout names both the realm
// and the shape. If the shape id is taken, the realm therefore exists already and no layout is
// attempted.
Result<void> create_system_realm(orvdb::db::Db& database, uint64_t realm, uint64_t id, std::string_view name,
                                 const std::vector<FieldDef>& fields) {
  const Nat realm_id(realm);
  ORV_TRY(database.create_realm(realm_id, std::string(name), kReservedDescription, std::nullopt, Nat(0)));
  ORV_TRY(database.create_shape(id, realm_id, std::string(name), fields, ""));
  // The id appears twice, first as the layout's own and then as the shape it uses. Nat(0) is the
  // reserve, Nat(1) the first u, and nullopt leaves the end of the range open.
  ORV_TRY(database.create_classic_layout(id, realm_id, std::string(name), id, Nat(0), Nat(1), std::nullopt, 0, ""));
  return {};
}

Result<std::string> field_str(const orvdb::val::Val& row, std::string_view name) {
  const orvdb::val::Val* entry = row.get(name);
  if (entry == nullptr || !entry->is_str()) return fail(record_field(name));
  return *entry->if_str();
}

Result<uint64_t> field_u64(const orvdb::val::Val& row, std::string_view name) {
  const orvdb::val::Val* entry = row.get(name);
  // The value passes through a signed 64-bit number, so the largest one that can be read is 2^63 -
  // 1, although the result type could hold more.
  std::optional<int64_t> n = entry ? entry->as_i64() : std::nullopt;
  if (!n || *n < 0) return fail(record_field(name));
  return static_cast<uint64_t>(*n);
}

std::string append_joined(std::optional<std::string_view> existing, std::string_view appended,
                          std::optional<std::string_view> separator) {
  // An empty existing text counts as none, so the result never starts with a separator. An empty
  // appended text gets no such treatment: "A" joined with "" keeps the separator at its end.
  if (!existing || existing->empty()) return std::string(appended);
  std::string out(*existing);
  out += separator.value_or("\n\n");
  out += appended;
  return out;
}

Result<void> RealmCheck::into_result(uint64_t realm, std::string_view name, CheckScope scope) const {
  // The twelve keys by [case][scope]; the scope's value is its index.
  static constexpr std::string_view kName[] = {"NAME_TAKEN.name_server", "NAME_TAKEN.name_this_db",
                                               "NAME_TAKEN.name_last_sync", "NAME_TAKEN.name_local"};
  static constexpr std::string_view kNumber[] = {"REALM_TAKEN.number_server", "REALM_TAKEN.number_this_db",
                                                 "REALM_TAKEN.number_last_sync", "REALM_TAKEN.number_local"};
  static constexpr std::string_view kBoth[] = {"REALM_TAKEN.both_server", "REALM_TAKEN.both_this_db",
                                               "REALM_TAKEN.both_last_sync", "REALM_TAKEN.both_local"};
  const size_t s = static_cast<size_t>(scope);
  // The scope is used as an index into tables of four entries, so a number cast to the enum from
  // outside 0 to 3 must stop here.
  if (s > 3) return fail(Error::invalid("unknown check scope"));
  std::string trimmed(orvdb::unicode::trim_white_space(name));
  if (realm_free && name_free) return {};
  if (realm_free) return fail(Error::msg(kName[s], {{"name", std::move(trimmed)}, {"suggest", suggest_name}}));
  if (name_free) {
    return fail(Error::msg(kNumber[s], {{"realm", std::to_string(realm)}, {"next", std::to_string(suggest_realm)}}));
  }
  return fail(Error::msg(kBoth[s], {{"realm", std::to_string(realm)},
                                    {"name", std::move(trimmed)},
                                    {"next", std::to_string(suggest_realm)},
                                    {"suggest", suggest_name}}));
}


}  // namespace orvalin::store
