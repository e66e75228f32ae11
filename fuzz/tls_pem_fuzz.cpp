// Certificate files over arbitrary bytes: a CA file handed to a client, or
// the certificates of a server directory.
//
// Input: the whole file. Every input must give the first certificate's
// bytes or TLS_ERROR.file, never a crash. A certificate that reads must read
// the same once written back as PEM.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/tls.h"

namespace tls = orvalin::tls;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto der = tls::cert_from_pem(pem, "fuzz.crt");
  if (!der) {
    const auto* m = der.error().get_if<orvalin::error::Error::Msg>();
    if (m == nullptr || m->key != "TLS_ERROR.file") die("unexpected error", der.error().to_string());
    return 0;
  }
  auto again = tls::cert_from_pem(tls::cert_pem(*der), "again.crt");
  if (!again || *again != *der) die("PEM round trip changed the certificate", "");
  if (tls::fingerprint(*der).size() != 95) die("fingerprint length", tls::fingerprint(*der));
  return 0;
}
