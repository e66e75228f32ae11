// Trusting a server by its own certificate authority. Before the first
// connection the user confirms the fingerprint of the CA the server
// presents; the confirmed certificate is then kept as "ca.crt" in a
// connection folder under one base folder, and every later connection pins
// exactly that file. A folder belongs to a server by the fingerprint of its
// "ca.crt" alone; its name is only a label. The same folder later holds the
// drafts database and the mirror, so folders are made 0700.
//
// Promises: a folder is only created, never renamed or removed; "ca.crt"
// appears whole or not at all (written to "ca.crt.part", synced, renamed).
//
// Errors: those of the probe (INVALID.server_address {addr, detail},
// INVALID.server_address_none {addr}, connect I/O errors, TLS_ERROR.connect
// and TLS_ERROR.chain_invalid {addr, detail}); CERT_CHANGED.fingerprint
// {addr, fingerprint} when the server presents another CA than the one
// confirmed (nothing written); I/O errors of making the folder or the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/tls.h"
#include "core/store/error.h"

namespace orvalin::connect {

// The first folder directly under `base` whose "ca.crt" has exactly that
// fingerprint; none also when the base or an entry cannot be read.
std::optional<std::filesystem::path> find_server_dir(const std::filesystem::path& base, std::string_view fingerprint);

// The CA a server presents and the folder that already trusts it.
struct Probed {
  tls::Probe probe;
  std::optional<std::filesystem::path> dir;
};
Result<Probed> probe(std::string_view addr, const std::filesystem::path& base);

// The folder that trusts the server's CA, made when there is none: probes
// again and accepts only the confirmed fingerprint (byte for byte).
Result<std::filesystem::path> trust(std::string_view addr, const std::filesystem::path& base, std::string_view label,
                                    std::string_view fingerprint);

// The label as a folder name part: lower-case ASCII letters and digits,
// German umlauts and "ß" spelled out, any other run of characters one "-",
// at most 40 characters, "server" when nothing is left.
std::string slug(std::string_view label);

}  // namespace orvalin::connect
