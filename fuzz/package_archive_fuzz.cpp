// Package archives from outside: arbitrary bytes as an archive file.
//  - Reading the manifest and unpacking never crash and never allocate from
//    a size field beyond the manifest limit.
//  - An unpacked archive's manifest equals what reading the manifest alone
//    gives, its content file exists and every listed blob has its digest.
//  - A failed unpack leaves no work folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/backup/package_archive.h"
#include "core/backup/package_write.h"
#include "core/attach/attach.h"

using namespace orvalin;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/package_archive_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    return std::filesystem::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = scratch() / "a.orvp";
  const std::filesystem::path base = scratch() / "work";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto manifest = paket::read_manifest(file);
  {
    auto unpacked = paket::unpack(file, base);
    if (unpacked) {
      if (!manifest || !(*manifest == unpacked->manifest)) std::abort();
      if (!std::filesystem::is_regular_file(unpacked->content())) std::abort();
      for (const paket::AttachEntry& a : unpacked->manifest.attachments) {
        auto digest = store::attach::hash_file(unpacked->blob(a.sha256));
        if (!digest || *digest != a.sha256) std::abort();
      }
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(base, ec) && !std::filesystem::is_empty(base, ec)) std::abort();
  return 0;
}
