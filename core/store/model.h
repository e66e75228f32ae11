// The small shared vocabulary of the document model: the cell address and its
// side, user accounts, realm grants, journal rows, the word enums with their
// parsers, the checks of user names and server display names, and the clock.
//
// Every failure is a coded error (`error::Error::msg`) whose key and parameter
// names are part of the contract: front ends and remote clients see them.
// Nothing here keeps state; everything may be called from any thread.
//
// The word enums are small classes so that they can carry their parsers:
// `Lane::NL`, `Role::admin` ... compare and order like the underlying number.
// Where a word is a C++ keyword a trailing underscore is added (`Op::delete_`,
// `Addr::new_`, `User::new_`); the external words are unchanged ("delete").
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/store/error.h"

namespace orvalin::model {

// The side of a version. The number is what the database stores (one
// unsigned byte); the name is what addresses, listings and requests show.
class Lane {
 public:
  enum Value : uint8_t { NL = 0, NR = 1 };
  constexpr Lane(Value v) noexcept : v_(v) {}

  // Trims white space and upper-cases ASCII letters, then "NL" or "NR";
  // else INVALID.lane with `lane` = the input as given.
  static Result<Lane> parse(std::string_view text);
  // 0 -> NL, 1 -> NR; else INVALID.lane_number with `lane` = the byte in decimal.
  static Result<Lane> from_db(uint8_t n);

  constexpr Value value() const noexcept { return v_; }
  constexpr uint8_t number() const noexcept { return v_; }
  std::string_view name() const noexcept;

  friend constexpr bool operator==(Lane, Lane) = default;
  friend constexpr auto operator<=>(Lane, Lane) = default;

 private:
  Value v_;
};

// The address of one cell: realm, u and v count from 1.
struct Addr {
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  Lane lane = Lane::NL;

  // INVALID.addr_min_1 when realm, u or v is 0.
  static Result<Addr> new_(uint64_t realm, uint64_t u, uint64_t v, Lane lane);

  // "R1 u2 v3 NL": the one text form of an address, also in message parameters.
  std::string to_string() const;

  // Field by field: realm, u, v, lane (NL before NR).
  friend constexpr bool operator==(const Addr&, const Addr&) = default;
  friend constexpr auto operator<=>(const Addr&, const Addr&) = default;
};

std::ostream& operator<<(std::ostream& os, const Addr& a);

// An account's role.
class Role {
 public:
  enum Value : uint8_t { admin = 0, user = 1 };
  constexpr Role(Value v) noexcept : v_(v) {}
  // The exact word, case-sensitive; else INVALID.role with `role`.
  static Result<Role> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(Role, Role) = default;
  friend constexpr auto operator<=>(Role, Role) = default;

 private:
  Value v_;
};

// Who stands behind an account.
class AccountKind {
 public:
  enum Value : uint8_t { human = 0, ai = 1, automation = 2 };
  constexpr AccountKind(Value v) noexcept : v_(v) {}
  // The exact word, case-sensitive; else INVALID.account_kind with `kind`.
  static Result<AccountKind> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(AccountKind, AccountKind) = default;
  friend constexpr auto operator<=>(AccountKind, AccountKind) = default;

 private:
  Value v_;
};

// The kind of client behind a session.
class ClientKind {
 public:
  enum Value : uint8_t { gui = 0, cli = 1, headless = 2, watch = 3 };
  constexpr ClientKind(Value v) noexcept : v_(v) {}
  // The exact word, case-sensitive; else INVALID.client_kind with `kind`.
  static Result<ClientKind> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(ClientKind, ClientKind) = default;
  friend constexpr auto operator<=>(ClientKind, ClientKind) = default;

 private:
  Value v_;
};

// The operation of a journal row; `delete_` is written "delete".
class Op {
 public:
  enum Value : uint8_t { put = 0, delete_ = 1, realm_create = 2, hidden = 3 };
  constexpr Op(Value v) noexcept : v_(v) {}
  // The exact word, case-sensitive; else INVALID.journal_op with `op`.
  static Result<Op> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(Op, Op) = default;
  friend constexpr auto operator<=>(Op, Op) = default;

 private:
  Value v_;
};

// One account, as the store hands it out.
struct User {
  uint64_t id = 0;           // row number in the users realm
  std::string name;          // login name, see check_user_name
  Role role = Role::user;
  AccountKind kind = AccountKind::human;
  bool headless = false;     // may use the headless JSON-lines access
  uint64_t max_sessions = 0; // concurrent sessions allowed (checked at login)
  bool disabled = false;     // may not log in
  bool restricted = false;   // limited to its grants; kept in the meta realm, not the row

  // ai and automation accounts start headless with one session; human ones
  // without headless access and max_sessions 0. Never disabled.
  static User new_(uint64_t id, std::string name, Role role, AccountKind kind);

  friend bool operator==(const User&, const User&) = default;
};

// One user's rights on one realm.
struct Grant {
  uint64_t user_id = 0;
  uint64_t realm = 0;
  bool read = false;
  bool write = false;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// One journal row.
struct JournalEntry {
  uint64_t seq = 0;     // row number in the journal realm, from 1
  Op op = Op::put;
  Addr addr;
  std::string user;     // name of the acting user
  uint64_t ts_ms = 0;   // time of the change, now_ms
  std::string name;     // extra name of some operations; empty for writes and deletes

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-"; else
// INVALID.user_name with `name` = the input. Names are compared exactly, so
// names differing only in case are different accounts.
Result<void> check_user_name(std::string_view name);
// The user name a program takes from its environment for a local session
// (any text, also an empty one): INVALID.user_name (`name`, escaped) when it
// holds a C0 control character or DEL, which would forge columns and lines
// of the journal.
Result<void> check_env_user(std::string_view name);

// The name trimmed of white space, 1 to 60 characters (not bytes), valid UTF-8
// and free of control characters; else INVALID.server_title.
Result<std::string> check_server_name(std::string_view text);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
uint64_t now_ms();

}  // namespace orvalin::model
