/*
 * Converts words, numbers and names from outside into the model's value types and turns those
 * values back into text. Each word enum has one name table whose index is the enum's number:
 * parsing searches the table and casts the index, naming indexes it with the stored number.
 * Refused input comes back as a coded error inside the Result, and the caller has to test that
 * before using the value.
 */
#include "core/store/model.h"

#include <array>
#include <chrono>
#include <optional>
#include <ostream>

#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::model {
namespace {

using error::Error;

using orvdb::unicode::trim_white_space;

// The index of the word equal to text, byte for byte.
template <size_t N>
std::optional<size_t> find_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == text) return i;
  }
  return std::nullopt;
}

// The position of a word here must equal its enumerator's number in the header. "watch" sits at
// index 3 because ClientKind::watch is 3; moving a word in one place only would make parse() and
// name() agree with each other but not with the enumerators.
constexpr std::array<std::string_view, 2> kLaneNames{"NL", "NR"};
constexpr std::array<std::string_view, 2> kRoleNames{"admin", "user"};
constexpr std::array<std::string_view, 3> kAccountKindNames{"human", "ai", "automation"};
constexpr std::array<std::string_view, 4> kClientKindNames{"gui", "cli", "headless", "watch"};
constexpr std::array<std::string_view, 4> kOpNames{"put", "delete", "realm_create", "hidden"};

}  // namespace

// ---- Lane ----

Result<Lane> Lane::parse(std::string_view text) {
  // The work is done on a copy, since the error below reports the text as it came in, blanks
  // included.
  std::string t(trim_white_space(text));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (t == "NL") return Lane(NL);
  if (t == "NR") return Lane(NR);
  return fail(Error::msg("INVALID.lane", {{"lane", std::string(text)}}));
}

// Compares number by number instead of casting, because a Lane holding 2 would make name() index
// past its two-entry table.
Result<Lane> Lane::from_db(uint8_t n) {
  if (n == 0) return Lane(NL);
  if (n == 1) return Lane(NR);
  return fail(Error::msg("INVALID.lane_number", {{"lane", std::to_string(n)}}));
}

std::string_view Lane::name() const noexcept { return kLaneNames[v_]; }

// ---- Addr ----

Result<Addr> Addr::new_(uint64_t realm, uint64_t u, uint64_t v, Lane lane) {
  if (realm == 0 || u == 0 || v == 0) return fail(Error::msg("INVALID.addr_min_1"));
  return Addr{realm, u, v, lane};
}

std::string Addr::to_string() const {
  std::string s;
  // Enough for ordinary addresses; three 20-digit numbers need 68 characters, and the string then
  // grows by itself.
  s.reserve(48);
  s += 'R';
  s += std::to_string(realm);
  s += " u";
  s += std::to_string(u);
  s += " v";
  s += std::to_string(v);
  s += ' ';
  s += lane.name();
  return s;
}

std::ostream& operator<<(std::ostream& os, const Addr& a) { return os << a.to_string(); }

// ---- word enums ----

Result<Role> Role::parse(std::string_view text) {
  // This tests whether an index was found, not its value, so "admin" at index 0 counts as a match.
  if (auto i = find_word(kRoleNames, text)) return Role(static_cast<Value>(*i));
  return fail(Error::msg("INVALID.role", {{"role", std::string(text)}}));
}
std::string_view Role::name() const noexcept { return kRoleNames[v_]; }

Result<AccountKind> AccountKind::parse(std::string_view text) {
  if (auto i = find_word(kAccountKindNames, text)) return AccountKind(static_cast<Value>(*i));
  return fail(Error::msg("INVALID.account_kind", {{"kind", std::string(text)}}));
}
std::string_view AccountKind::name() const noexcept { return kAccountKindNames[v_]; }

Result<ClientKind> ClientKind::parse(std::string_view text) {
  if (auto i = find_word(kClientKindNames, text)) return ClientKind(static_cast<Value>(*i));
  return fail(Error::msg("INVALID.client_kind", {{"kind", std::string(text)}}));
}
std::string_view ClientKind::name() const noexcept { return kClientKindNames[v_]; }

Result<Op> Op::parse(std::string_view text) {
  if (auto i = find_word(kOpNames, text)) return Op(static_cast<Value>(*i));
  return fail(Error::msg("INVALID.journal_op", {{"op", std::string(text)}}));
}
std::string_view Op::name() const noexcept { return kOpNames[v_]; }

// ---- User ----

User User::new_(uint64_t id, std::string name, Role role, AccountKind kind) {
  User u;
  u.id = id;
  u.name = std::move(name);
  u.role = role;
  u.kind = kind;
  // Session limit and headless access follow the kind alone; an admin role changes neither.
  bool machine = kind == AccountKind::ai || kind == AccountKind::automation;
  u.headless = machine;
  u.max_sessions = machine ? 1 : 0;
  u.disabled = false;
  return u;
}

// ---- name checks ----

Result<void> check_user_name(std::string_view name) {
  // The limit counts bytes, which equal characters here because the loop refuses every non-ASCII
  // byte. Once ok is false the loop stops, so an empty or overlong name is not scanned.
  bool ok = !name.empty() && name.size() <= 64;
  for (size_t i = 0; ok && i < name.size(); ++i) {
    char c = name[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
  }
  if (!ok) return fail(Error::msg("INVALID.user_name", {{"name", std::string(name)}}));
  return {};
}

Result<void> check_env_user(std::string_view name) {
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, would fall
    // below 0x20, and "jürgen" would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // The literal's first and last characters are cut off, leaving the escaped name. The size
      // test keeps q.size() - 2 from wrapping around on a shorter string.
      std::string q = orvdb::error::quoted_literal(name);
      return fail(Error::msg("INVALID.user_name", {{"name", q.size() >= 2 ? q.substr(1, q.size() - 2) : q}}));
    }
  }
  return {};
}

Result<std::string> check_server_name(std::string_view text) {
  std::string_view t = trim_white_space(text);
  size_t chars = 0;
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    // n is the number of bytes the character takes, and it moves i on. The count is raised last in
    // the condition, so only characters that passed the other tests are counted, and the 61st ends
    // the scan.
    size_t n = orvdb::utf8::decode(t, i, &cp);
    // Bytes that are not UTF-8 cannot be shown as a title.
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || ++chars > 60) {
      return fail(Error::msg("INVALID.server_title"));
    }
    i += n;
  }
  // Text made only of white space trims to nothing, so the loop never runs and the name is refused
  // here.
  if (chars == 0) return fail(Error::msg("INVALID.server_title"));
  return std::string(t);
}

// ---- clock ----

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Casting a negative count to unsigned would give a huge time, hence the clamp to 0.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace orvalin::model
