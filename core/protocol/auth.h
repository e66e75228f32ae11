// Passwords and token texts.
//
// `auth` turns a password into the one stored form, an Argon2id PHC string
// (version 19, m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte output),
// and checks a password against it. `token` makes token secrets (32 random
// bytes as 64 lower-case hex digits), names a text by its SHA-256 and writes
// and reads the text handed to a user once: "orv1.<id>.<secret>". The store
// keeps only the hash and the digest, never a password or a secret; whoever
// compares a digest with a stored one uses crypto::ct_eq.
//
// No error message or parameter ever carries a password or a secret. A hash
// takes 19 MiB of memory and noticeable time: callers that hold a lock hash
// before they take it. Everything here is stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/error.h"
#include "core/store/token.h"

namespace orvalin::auth {

// At least 8 characters (not bytes), else INVALID.password_too_short {min};
// a failure of the random source as it reports it; INTERNAL.password_hash
// {detail} when the hasher fails.
Result<std::string> hash_password(std::string_view password);

// Whether the password matches the stored PHC string; false for a text that
// is no Argon2id PHC string. The comparison runs in constant time.
bool verify_password(std::string_view password, std::string_view phc);

}  // namespace orvalin::auth

namespace orvalin::token {

// The product's prefix of token texts.
inline constexpr std::string_view kPrefix = "orv1";

// A fresh secret and its hash (text_hash of the secret).
Result<std::pair<std::string, std::string>> new_secret();

// SHA-256 of the text's bytes in lower-case hex.
std::string text_hash(std::string_view text);

// "orv1.<id>.<secret>".
std::string format(uint64_t id, std::string_view secret);

// (id, secret) of a token text: white space around it is ignored; the id is
// decimal (an optional "+"), not 0, within 64 bits; the secret is 64 hex
// digits kept as written. Anything else is TOKEN_INVALID.form.
Result<std::pair<uint64_t, std::string>> parse(std::string_view text);

}  // namespace orvalin::token
