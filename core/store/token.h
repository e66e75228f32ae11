// Access and session tokens as the store keeps them: the kind word and the
// stored record. Secrets never live here: a record holds only the digest of
// its token's secret. Issuing, parsing and hashing token texts belong to the
// login code (core/protocol/auth.h); the rows themselves to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/error.h"

namespace orvalin::token {

class TokenKind {
 public:
  enum Value : uint8_t { session = 0, access = 1 };
  constexpr TokenKind(Value v) noexcept : v_(v) {}
  // Exactly "session" or "access" (case matters, no trimming); else
  // INVALID.token_kind with `kind` = the text.
  static Result<TokenKind> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(TokenKind, TokenKind) = default;
  friend constexpr auto operator<=>(TokenKind, TokenKind) = default;

 private:
  Value v_;
};

// One stored token (realm 44447, u = id).
struct TokenRec {
  uint64_t id = 0;
  uint64_t user_id = 0;
  TokenKind kind = TokenKind::session;
  std::string name;
  std::string hash;  // digest of the secret, never the secret
  uint64_t created_ms = 0;
  uint64_t expires_ms = 0;
  uint64_t idle_s = 0;
  uint64_t last_used_ms = 0;
  bool revoked = false;

  friend bool operator==(const TokenRec&, const TokenRec&) = default;
};

}  // namespace orvalin::token
