/*
 * Creates the directory of a headless profile and reads its file back. profile_init checks the
 * fields it was given before it touches the disk, then makes the folders, the store the mode needs
 * and last the profile file, so that this file marks a finished setup. A setup that stopped
 * earlier can be repeated, because make_store takes over a store that is still untouched.
 * Profile::load reads only the file and does not look at the stores.
 */
#include "core/headless/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/net/address.h"
#include "core/protocol/request.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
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

// For error messages only. Bytes that are not UTF-8 are replaced, so the text may not lead back to
// the file; file calls use the path itself.
std::string path_text(const fs::path& p) { return orvdb::utf8::lossy(p.native()); }

// Every missing folder on the way, each private (the profile holds the
// token and the local stores), and each synced into its parent.
Result<void> make_private_dirs(const fs::path& dir) {
  auto made = orvdb::fileutil::create_dirs(dir.string(), 0700);
  if (!made) return fail(Error::from_engine_path(std::move(made.error())));
  return {};
}

// The store of the mode. One there already is taken as it is when it is what
// a setup makes (the role asked, no journal, no server yet): a profile init
// cut short before "profile.json" left it. Any other refuses.
Result<void> make_store(const fs::path& dir, store::StoreRole role) {
  struct stat st {};
  // lstat does not follow links, so even a link that leads nowhere counts as something present and
  // is not created over.
  if (orvdb::platform::fs().lstat(store::Store::db_path(dir).c_str(), &st) != 0) {
    ORV_ASSIGN(store::Store made, store::Store::create(dir, role));
    return std::move(made).close();
  }
  ORV_ASSIGN(store::Store found, store::Store::open(dir));
  // The origin is read only when role and head already fit. One that is set makes the store count
  // as used even with a head of 0.
  bool fresh = found.role() == role && found.journal_head() == 0;
  if (fresh) {
    ORV_ASSIGN(std::optional<std::string> origin, found.get_meta(store::meta::kOrigin));
    fresh = !origin;
  }
  // Closed before the verdict, so that a refused store is not left open.
  ORV_TRY(std::move(found).close());
  if (!fresh) return fail(Error::msg("INVALID.file_exists", {{"path", path_text(store::Store::db_path(dir))}}));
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
  // Checked ahead of the JSON, so that bad bytes get a detail of their own. All three failures
  // share the key INVALID.file_read.
  if (!orvdb::utf8::valid(*text)) {
    return fail(Error::msg("INVALID.file_read", {{"path", path}, {"detail", "stream did not contain valid UTF-8"}}));
  }
  auto json = Val::from_json(*text);
  if (!json) return fail(Error::msg("INVALID.file_read", {{"path", path}, {"detail", json.error().to_string()}}));
  Profile p;
  ORV_ASSIGN(std::string mode, protocol::get_str(*json, "mode"));
  ORV_ASSIGN(p.mode, Mode::parse(mode));
  // A member that is not text counts as absent: "server": 5 loads as an empty server. The checks
  // of profile_init are not repeated, so a mirror profile without a server loads too.
  p.server = protocol::opt_str(*json, "server").value_or("");
  p.ca = protocol::opt_str(*json, "ca").value_or("");
  ORV_ASSIGN(p.user, protocol::get_str(*json, "user"));
  ORV_ASSIGN(p.instance, protocol::get_str(*json, "instance"));
  return p;
}

Result<Profile> profile_init(const fs::path& dir, Profile profile) {
  const fs::path file = dir / kProfileFile;
  std::error_code ec;
  // The link itself is looked at, so one that leads nowhere also counts as an existing profile. A
  // status that cannot be read is not not_found either, and init refuses.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    return fail(Error::msg("INVALID.profile_exists", {{"path", path_text(file)}}));
  }
  if (profile.mode != Mode::single && profile.server.empty()) {
    return fail(Error::msg("INVALID.profile_server_missing"));
  }
  // Single mode needs no server, but an address given anyway still has to be well formed.
  if (!profile.server.empty()) ORV_TRY(tls::server_address(profile.server));
  ORV_TRY(model::check_user_name(profile.user));
  if (profile.instance.empty()) {
    ORV_ASSIGN(profile.instance, new_instance_id());
  }
  ORV_TRY(make_private_dirs(dir));
  if (profile.mode != Mode::remote) {
    const bool single = profile.mode == Mode::single;
    ORV_TRY(make_store(dir / (single ? "daten" : "spiegel"), single ? store::StoreRole::local : store::StoreRole::mirror));
  }
  ORV_ASSIGN(std::string json, profile.to_val().to_json());
  // Never over a profile that appeared meanwhile.
  ORV_TRY(orvdb::fileutil::write_file_durable(file.string(), json, true));
  // Handed back with the instance id filled in, so the caller need not load the file to learn it.
  return profile;
}

}  // namespace orvalin::headless
