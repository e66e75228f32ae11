// Token records: rows of realm 44447 (u = token id). A record holds the
// digest of its token's secret, never the secret; the store does not compare
// digests itself (the login does, in constant time).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store.h"
#include "core/store/internal.h"

namespace orvalin::store {

using orvdb::val::Val;

namespace {

using internal::kLastU;

constexpr uint64_t kTokensShape = 4;

// Only a digest is ever stored: 64 lower-case hex digits. A token text or
// any other form handed in by mistake is refused before it reaches the disk.
Result<void> require_digest(std::string_view hash) {
  bool ok = hash.size() == 64;
  for (size_t i = 0; ok && i < hash.size(); ++i) {
    const char c = hash[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return fail(error::Error::msg("INVALID.sha256"));
  return {};
}

}  // namespace

Result<token::TokenRec> Store::parse_token(const Val& row) {
  token::TokenRec rec;
  ORV_ASSIGN(rec.id, field_u64(row, "_u"));
  ORV_ASSIGN(rec.user_id, field_u64(row, "user_id"));
  ORV_ASSIGN(std::string kind, field_str(row, "kind"));
  ORV_ASSIGN(rec.kind, token::TokenKind::parse(kind));
  ORV_ASSIGN(rec.name, field_str(row, "name"));
  ORV_ASSIGN(rec.hash, field_str(row, "hash"));
  ORV_ASSIGN(rec.created_ms, field_u64(row, "created_ms"));
  ORV_ASSIGN(rec.expires_ms, field_u64(row, "expires_ms"));
  ORV_ASSIGN(rec.idle_s, field_u64(row, "idle_s"));
  ORV_ASSIGN(rec.last_used_ms, field_u64(row, "last_used_ms"));
  ORV_ASSIGN(uint64_t revoked, field_u64(row, "revoked"));
  rec.revoked = revoked != 0;
  return rec;
}

std::vector<Val> Store::token_row(const token::TokenRec& rec) {
  return {Val(rec.user_id),   Val::str(rec.kind.name()), Val::str(rec.name),
          Val::str(rec.hash), Val(rec.created_ms),       Val(rec.expires_ms),
          Val(rec.idle_s),    Val(rec.last_used_ms),     Val(rec.revoked ? 1 : 0)};
}

Result<token::TokenRec> Store::add_token(token::TokenRec rec) {
  ORV_TRY(require_users_writable());
  ORV_TRY(require_digest(rec.hash));
  ORV_ASSIGN(std::vector<Val> all, rows(kTokensRealm, 1, kLastU));
  uint64_t top = 0;
  for (const Val& row : all) {
    if (auto u = field_u64(row, "_u")) top = std::max(top, *u);
  }
  rec.id = top + 1;
  ORV_TRY(commit_or_rollback(put_row(kTokensRealm, kTokensShape, rec.id, token_row(rec))));
  return rec;
}

Result<void> Store::update_token(const token::TokenRec& rec) {
  ORV_TRY(require_users_writable());
  ORV_TRY(require_digest(rec.hash));
  token::TokenRec next = rec;
  // Revocation is one-way: a caller holding an older copy of the record
  // must not bring a revoked token back to life.
  ORV_ASSIGN(std::optional<Val> stored, row(kTokensRealm, rec.id));
  if (stored) {
    if (auto revoked = field_u64(*stored, "revoked"); revoked && *revoked != 0) next.revoked = true;
  }
  return commit_or_rollback(put_row(kTokensRealm, kTokensShape, next.id, token_row(next)));
}

Result<std::optional<token::TokenRec>> Store::token(uint64_t id) {
  ORV_ASSIGN(std::optional<Val> rec, row(kTokensRealm, id));
  if (!rec) return std::optional<token::TokenRec>();
  ORV_ASSIGN(token::TokenRec t, parse_token(*rec));
  return std::optional<token::TokenRec>(std::move(t));
}

Result<std::vector<token::TokenRec>> Store::tokens() {
  ORV_ASSIGN(std::vector<Val> all, rows(kTokensRealm, 1, kLastU));
  std::vector<token::TokenRec> out;
  out.reserve(all.size());
  for (const Val& row : all) {
    ORV_ASSIGN(token::TokenRec t, parse_token(row));
    out.push_back(std::move(t));
  }
  return out;
}

Result<void> Store::revoke_tokens_of(uint64_t user_id, std::optional<token::TokenKind> kind) {
  ORV_ASSIGN(std::vector<token::TokenRec> all, tokens());
  for (token::TokenRec& t : all) {
    if (t.user_id != user_id || t.revoked || (kind && t.kind != *kind)) continue;
    t.revoked = true;
    ORV_TRY(put_row(kTokensRealm, kTokensShape, t.id, token_row(t)));
  }
  return {};
}

}  // namespace orvalin::store
