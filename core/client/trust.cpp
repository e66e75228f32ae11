#include "core/client/trust.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/net/client.h"
#include "core/store/error.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/unicode.h"

namespace orvalin::connect {

namespace fs = std::filesystem;
namespace fu = orvdb::fileutil;
using error::Error;

namespace {

constexpr size_t kSlugMax = 40;



// The spelled-out form of a German letter encoded as 0xC3 and `second`.
const char* spelled(unsigned char second) {
  switch (second) {
    case 0x84:  // Ä
    case 0xA4:  // ä
      return "ae";
    case 0x96:  // Ö
    case 0xB6:  // ö
      return "oe";
    case 0x9C:  // Ü
    case 0xBC:  // ü
      return "ue";
    case 0x9F:  // ß
      return "ss";
    default:
      return nullptr;
  }
}

// Makes a new folder next to any that exist: the name, else the name with
// "-2", "-3", ... Whatever exists at a path (also a file or a dangling
// link) makes mkdir refuse it, so two trusts never share a folder.
Result<fs::path> new_folder(const fs::path& base, const std::string& name) {
  for (uint64_t n = 1;; ++n) {
    const fs::path dir = base / (n == 1 ? name : name + "-" + std::to_string(n));
    if (orvdb::platform::fs().mkdir(dir.c_str(), 0700) == 0) {
      if (auto synced = fu::sync_dir(base.string(), orvdb::platform::Durability::Fsync); !synced)
        return fail(Error::from_engine_path(synced.error()));
      return dir;
    }
    if (errno != EEXIST) return fail(error::io_at(errno, dir.string()));
  }
}

}  // namespace

std::string slug(std::string_view label) {
  const std::string_view t = orvdb::unicode::trim_white_space(label);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (const char* s = (c == 0xC3 && i + 1 < t.size()) ? spelled(static_cast<unsigned char>(t[i + 1])) : nullptr) {
      out += s;
      ++i;
    } else if (!out.empty() && out.back() != '-') {
      // Any other character, and each byte of one, adds at most one "-".
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kSlugMax) out.resize(kSlugMax);
  return out.empty() ? std::string("server") : out;
}

std::optional<fs::path> find_server_dir(const fs::path& base, std::string_view fingerprint) {
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path ca = it->path() / "ca.crt";
    std::error_code st;
    if (!fs::is_regular_file(ca, st)) continue;
    auto der = tls::load_cert(ca);
    if (!der) continue;
    if (tls::fingerprint(*der) == fingerprint) return it->path();
  }
  return std::nullopt;
}

Result<Probed> probe(std::string_view addr, const fs::path& base) {
  ORV_ASSIGN(tls::Probe p, client::probe(addr));
  std::optional<fs::path> dir = find_server_dir(base, p.fingerprint);
  return Probed{std::move(p), std::move(dir)};
}

Result<fs::path> trust(std::string_view addr, const fs::path& base, std::string_view label,
                       std::string_view fingerprint) {
  ORV_ASSIGN(tls::Probe p, client::probe(addr));
  if (p.fingerprint != fingerprint) {
    return fail(Error::msg("CERT_CHANGED.fingerprint", {{"addr", std::string(addr)}, {"fingerprint", p.fingerprint}}));
  }
  if (std::optional<fs::path> known = find_server_dir(base, p.fingerprint)) return *known;
  if (auto made = fu::create_dirs(base.string(), 0700); !made) return fail(Error::from_engine_path(made.error()));
  ORV_ASSIGN(fs::path dir, new_folder(base, slug(label) + "_" + p.short_id()));
  // The folder exists already, so save_ca creates none of its own.
  ORV_TRY(p.save_ca(dir / "ca.crt"));
  return dir;
}

}  // namespace orvalin::connect
