// Helpers for the package tests: crafting archive bytes by hand and small
// manifests. Only for tests and fuzz targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_manifest.h"
#include "engine/value/crypto.h"

namespace orvalin::package_test {

inline std::string sha_of(std::string_view bytes) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(bytes)); }

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A realm manifest carrying the given blob contents as attachments.
inline paket::Manifest manifest_with(const std::vector<std::string>& blobs) {
  paket::Manifest m;
  m.realm = 7;
  m.realm_name = "Seven";
  m.ubahns = {{1, std::nullopt, 0}};
  m.digest = std::string(64, '0');
  m.store_id = "store";
  m.user = "ann";
  m.ts_ms = 1234;
  for (const std::string& b : blobs) m.attachments.push_back({sha_of(b), b.size()});
  return m;
}

// Archive bytes put together piece by piece.
class Craft {
 public:
  void raw(std::string_view s) { b_.append(s); }
  void head() { b_.append(std::string("OVLP\x00\x01", 6)); }
  void entry_head(uint8_t kind, std::string_view name, uint64_t size) {
    b_.push_back(static_cast<char>(kind));
    be(name.size(), 2);
    b_.append(name);
    be(size, 8);
  }
  void entry(uint8_t kind, std::string_view name, std::string_view data) {
    entry_head(kind, name, data.size());
    b_.append(data);
  }
  void end() { b_.push_back(static_cast<char>(0xFF)); }
  // Appends the digest of everything so far.
  void seal() {
    const std::string hex = sha_of(b_);
    for (size_t i = 0; i < 64; i += 2) b_.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // Changes the byte at `offset` inside the first occurrence of `marker`.
  void flip_at(std::string_view marker, size_t offset) { b_[b_.find(marker) + offset] ^= 0x01; }
  void cut(size_t n) { b_.resize(b_.size() - n); }
  const std::string& text() const { return b_; }

 private:
  void be(uint64_t n, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  std::string b_;
};

}  // namespace orvalin::package_test
