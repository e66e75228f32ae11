#include "core/headless/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/net/address.h"
#include "core/protocol/request.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"
#include "engine/value/utf8.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::Val;
namespace fs = std::filesystem;

namespace {

// A profile file is a few hundred bytes; anything near this is not one.
constexpr uint64_t kMaxProfileBytes = 1 << 20;

std::string path_text(const fs::path& p) { return orvdb::utf8::lossy(p.native()); }

// Every missing folder on the way, each private: the profile holds the
// token and the local stores.
Result<void> make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(ENOTDIR), path_text(dir))));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) ORV_TRY(make_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(errno), path_text(dir))));
  }
  return {};
}

Result<std::string> new_instance_id() {
  ORV_ASSIGN(auto bytes, orvdb::crypto::random_bytes(6));
  return orvdb::crypto::hex(bytes);
}

}  // namespace

Result<Mode> Mode::parse(std::string_view text) {
  if (text == "mirror") return Mode(mirror);
  if (text == "remote") return Mode(remote);
  if (text == "single") return Mode(single);
  return fail(Error::msg("INVALID.profile_mode", {{"mode", std::string(text)}}));
}

std::string_view Mode::name() const noexcept {
  switch (v_) {
    case mirror: return "mirror";
    case remote: return "remote";
    case single: break;
  }
  return "single";
}

Val Profile::to_val() const {
  return Val(Dict{{"format", Val(kProfileFormat)},
                  {"mode", Val(mode.name())},
                  {"server", Val(server)},
                  {"ca", Val(ca)},
                  {"user", Val(user)},
                  {"instance", Val(instance)}});
}

Result<Profile> Profile::load(const fs::path& dir) {
  const fs::path file = dir / kProfileFile;
  const std::string path = path_text(file);
  auto text = orvdb::fileutil::read_file(file.string(), kMaxProfileBytes);
  if (!text) return fail(Error::msg("INVALID.file_read", {{"path", path}, {"detail", text.error().to_string()}}));
  if (!orvdb::utf8::valid(*text)) {
    return fail(Error::msg("INVALID.file_read", {{"path", path}, {"detail", "stream did not contain valid UTF-8"}}));
  }
  auto json = Val::from_json(*text);
  if (!json) return fail(Error::msg("INVALID.file_read", {{"path", path}, {"detail", json.error().to_string()}}));
  Profile p;
  ORV_ASSIGN(std::string mode, protocol::get_str(*json, "mode"));
  ORV_ASSIGN(p.mode, Mode::parse(mode));
  p.server = protocol::opt_str(*json, "server").value_or("");
  p.ca = protocol::opt_str(*json, "ca").value_or("");
  ORV_ASSIGN(p.user, protocol::get_str(*json, "user"));
  ORV_ASSIGN(p.instance, protocol::get_str(*json, "instance"));
  return p;
}

Result<Profile> profile_init(const fs::path& dir, Profile profile) {
  const fs::path file = dir / kProfileFile;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    return fail(Error::msg("INVALID.profile_exists", {{"path", path_text(file)}}));
  }
  if (profile.mode != Mode::single && profile.server.empty()) {
    return fail(Error::msg("INVALID.profile_server_missing"));
  }
  if (!profile.server.empty()) ORV_TRY(tls::server_address(profile.server));
  ORV_TRY(model::check_user_name(profile.user));
  if (profile.instance.empty()) {
    ORV_ASSIGN(profile.instance, new_instance_id());
  }
  ORV_TRY(make_private_dirs(dir));
  if (profile.mode != Mode::remote) {
    const bool single = profile.mode == Mode::single;
    ORV_ASSIGN(store::Store st, store::Store::create(dir / (single ? "daten" : "spiegel"),
                                                     single ? store::StoreRole::local : store::StoreRole::mirror));
    ORV_TRY(std::move(st).close());
  }
  ORV_ASSIGN(std::string json, profile.to_val().to_json());
  // Never over a profile that appeared meanwhile.
  ORV_TRY(orvdb::fileutil::write_file_durable(file.string(), json, true));
  return profile;
}

}  // namespace orvalin::headless
