// What the backup and package benchmarks fill stores with: 64 KiB texts and
// blob files of random bytes, neither of which compresses (benchmarks only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace orvbench {

inline constexpr size_t kStoreTextBytes = 65536;
inline constexpr size_t kStoreCellsPerU = 512;

// A new local store at dir (limiter log off) with realm `realm` holding
// about `mib` MiB of texts from u 10 on, 512 per u-Bahn; the error text
// otherwise.
inline std::optional<std::string> make_text_store(const std::filesystem::path& dir, uint64_t realm, uint64_t mib,
                                                  std::optional<orvalin::store::Store>& out) {
  using namespace orvalin;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto s = store::Store::create(dir, store::StoreRole::local);
  if (!s) return s.error().to_string();
  auto made = s->create_realm_owned(realm, "bench", "", "bench", std::nullopt);
  if (!made) return made.error().to_string();
  std::mt19937_64 rng(7);
  std::vector<std::string> texts(kStoreCellsPerU, std::string(kStoreTextBytes, ' '));
  const uint64_t cells = mib * (uint64_t{1} << 20) / kStoreTextBytes;
  std::vector<store::ImportCellView> batch;
  for (uint64_t done = 0, u = 10; done < cells; ++u) {
    batch.clear();
    for (uint64_t v = 1; v <= kStoreCellsPerU && done < cells; ++v, ++done) {
      std::string& text = texts[v - 1];
      for (size_t i = 0; i < text.size(); i += 8) {
        uint64_t r = rng();
        for (size_t k = 0; k < 8 && i + k < text.size(); ++k, r >>= 6) text[i + k] = static_cast<char>('0' + (r & 63));
      }
      batch.push_back(store::ImportCellView{v, model::Lane::NR, text});
    }
    auto r = s->import_cells(realm, u, batch, "bench");
    if (!r) return r.error().to_string();
  }
  out.emplace(std::move(*s));
  return std::nullopt;
}

// Fills `words` from rng and writes their first `bytes` bytes as the file
// tmp; the error text when it cannot.
inline std::optional<std::string> write_random_file(const std::filesystem::path& tmp, std::mt19937_64& rng,
                                                    std::vector<uint64_t>& words, size_t bytes) {
  for (auto& x : words) x = rng();
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
  if (!f) return "cannot write " + tmp.string();
  return std::nullopt;
}

}  // namespace orvbench
