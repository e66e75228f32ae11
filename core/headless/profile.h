// Headless profiles: the directory that holds what a headless client keeps
// between runs (mode, server, user, instance id, local stores, the trusted
// CA and the saved token) and its file "profile.json".
//
// `profile_init` creates a profile and never replaces an existing
// "profile.json"; the directory is made private (0700) and the file is
// written through a ".part" file. `Profile::load` reads one back; the
// "format" member is written but not looked at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::headless {

inline constexpr std::string_view kProfileFormat = "orvalin-profile-1";
inline constexpr std::string_view kProfileFile = "profile.json";

class Mode {
 public:
  enum Value : uint8_t { mirror = 0, remote = 1, single = 2 };
  constexpr Mode(Value v) noexcept : v_(v) {}
  // The exact name; else INVALID.profile_mode {mode}.
  static Result<Mode> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend bool operator==(Mode, Mode) = default;

 private:
  Value v_;
};

struct Profile {
  std::string server;    // "HOST:PORT", empty when none
  std::string ca;        // CA file, empty: DIR/"ca.crt"
  std::string user;
  std::string instance;
  Mode mode = Mode::mirror;

  // "format", "mode", "server", "ca", "user", "instance".
  orvdb::val::Val to_val() const;
  // INVALID.file_read {path, detail} for an unreadable file or one that is
  // not JSON; BAD_REQUEST.field_not_text {field} for a missing "mode",
  // "user" or "instance"; INVALID.profile_mode.
  static Result<Profile> load(const std::filesystem::path& dir);
  friend bool operator==(const Profile&, const Profile&) = default;
};

// Creates the profile directory: INVALID.profile_exists {path},
// INVALID.profile_server_missing, tls::server_address's errors (no port, a
// port outside 1..65535), INVALID.user_name {name} before anything is made;
// then the directory (0700), the store of the mode ("daten" for single,
// "spiegel" for mirror) and "profile.json" last. A store found without
// "profile.json" (an init cut short) is kept when it is as a setup made it,
// else INVALID.file_exists {path}. The profile as written, with a
// new instance id (12 lower-case hex digits) when none was given.
Result<Profile> profile_init(const std::filesystem::path& dir, Profile profile);

}  // namespace orvalin::headless
