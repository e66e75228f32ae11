// Attachments beside OpenSSL, in the same run:
//  - 256 MiB through the upload operation in 4 MiB Base64 chunks with the
//    final digest check, against EVP_DecodeBlock + write(2) per chunk and
//    one SHA-256 (EVP_Digest) plus fsync: speed ratio, goal >= 0.7; the
//    download likewise (read + Base64) against pread + EVP_EncodeBlock.
//  - hash_file against EVP_Digest over the same file: goal >= 0.95.
//  - attach_add on a u-Bahn with 10,000 anchors of 100 KiB against an empty
//    one: goal <= 1.2x.
//  - attach_status and attach_add by digest for a caller who reads one
//    realm, in stores of 10 and 1,000 realms of 100 records each: time per
//    call, reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <span>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/ops/dispatch.h"
#include "core/attach/attach_ops.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"

namespace {

namespace attach = orvalin::store::attach;
namespace req = orvalin::protocol::req;
using orvalin::ops::Ctx;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kProgram = "orv_attach_bench";
// 4 MiB of raw bytes per chunk, before Base64.
constexpr uint64_t kChunk = 4'194'304;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The same seed gives the same bytes, and so the same digest, in every run. Only whole 8-byte
// words are filled, so a length of 20 would leave its last 4 bytes zero; the sizes used here (32,
// 64 and 256 MiB) are all multiples of 8.
Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

// Holds a new store in a folder of its own. If creation fails, `store` stays empty and `error` has
// the reason, so callers test `store` before anything else. Members are destroyed in reverse
// order, so the store goes before the folder it lives in.
struct StoreFx {
  orvbench::Folder folder{kProgram};
  std::optional<orvalin::store::Store> store;
  std::string error;
  explicit StoreFx(orvalin::store::StoreRole role = orvalin::store::StoreRole::server) {
    auto s = orvalin::store::Store::create(folder / "store", role);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    store.emplace(std::move(*s));
  }
  // Turns a result into a bool and keeps the failure's text in `error`, where it outlives the
  // result and can be handed to SkipWithError. A success leaves an earlier text in place.
  template <class T>
  bool check(const orvalin::Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
  // Sends a request through the operations layer. It dereferences `store` unchecked, so it may
  // only be called once creation has succeeded.
  orvalin::Result<orvalin::ops::Outcome> run(const Ctx& ctx, orvalin::protocol::Request r) {
    return orvalin::ops::execute_on_store(*store, ctx, std::move(r), std::nullopt);
  }
};

std::string encode_block(std::span<const uint8_t> in) {
  // Base64 makes 4 characters of every started group of 3 bytes, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte. One input byte needs 4 + 1 = 5; the resize below then drops
  // the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Runs four timed phases in a fixed order: upload, OpenSSL write, download, OpenSSL read. The
// download reads the blob the upload stored, and the last phase reads the plain.bin the second one
// wrote, so the phases cannot be reordered.
void BM_UploadDownloadVsOpenSsl(benchmark::State& state) {
  // The argument counts MiB: 256 becomes 268,435,456 bytes, which is 64 chunks.
  const uint64_t total = static_cast<uint64_t>(state.range(0)) << 20;
  StoreFx fx;
  if (!fx.store) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  const Bytes content = random_bytes(total, 1);
  const std::string sha = orvdb::crypto::sha256_hex(content);
  std::vector<std::string> texts;
  // Encoded before the clock starts, so both upload sides begin with the same finished Base64
  // text. The last chunk is shorter when the total is not a multiple of kChunk.
  for (uint64_t off = 0; off < total; off += kChunk)
    texts.push_back(encode_block(std::span<const uint8_t>(content.data() + off, std::min(kChunk, total - off))));
  const Ctx local = Ctx::local("bench");
  double orv_up = 0, ssl_up = 0, orv_down = 0, ssl_down = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    uint64_t off = 0;
    for (const std::string& t : texts) {
      // Every chunk repeats the digest and total size of the whole content; only the offset and
      // the text change.
      auto r = fx.run(local, req::AttachUpload{sha, total, off, t});
      if (!fx.check(r)) {
        state.SkipWithError(fx.error.c_str());
        return;
      }
      // The offset moves by raw bytes, not by the length of the Base64 text.
      off += std::min(kChunk, total - off);
    }
    orv_up = since(t0);

    // The yardstick: decode, write, one digest, one sync.
    const std::string plain = fx.folder / "plain.bin";
    t0 = Clock::now();
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EVP_DecodeBlock writes whole groups of 3 bytes and counts padding as data. A full chunk of
    // 4,194,304 bytes decodes to 4,194,306, so the buffer must be larger than kChunk.
    Bytes buf(kChunk + 3);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (const std::string& t : texts) {
      const int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
      size_t len = static_cast<size_t>(n);
      // Each '=' stands for one byte that was not in the input. A full chunk leaves 1 byte over
      // after division by 3 and so ends in "==", and these two lines bring 4,194,306 back to
      // 4,194,304.
      if (!t.empty() && t.back() == '=') --len;
      if (t.size() > 1 && t[t.size() - 2] == '=') --len;
      if (::write(fd, buf.data(), len) != static_cast<ssize_t>(len)) {
        state.SkipWithError("write failed");
        return;
      }
      EVP_DigestUpdate(md, buf.data(), len);
    }
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    ::fsync(fd);
    ::close(fd);
    // Read after the fsync, so the yardstick pays for getting its data to disk.
    ssl_up = since(t0);

    // Downloads.
    t0 = Clock::now();
    attach::Blobs blobs = attach::store_blobs(*fx.store);
    for (uint64_t o = 0; o < total; o += kChunk) {
      // Goes straight to the blob store, whereas the upload above went through execute_on_store.
      auto bytes = blobs.read_chunk(sha, o, kChunk);
      if (!bytes) {
        state.SkipWithError("read_chunk failed");
        return;
      }
      // Keeps the compiler from dropping an encoding whose result nobody uses.
      benchmark::DoNotOptimize(orvalin::export_::b64_encode(*bytes));
    }
    orv_down = since(t0);
    t0 = Clock::now();
    const int rfd = ::open(plain.c_str(), O_RDONLY);
    std::string out(4 * ((kChunk + 2) / 3) + 1, '\0');
    for (uint64_t o = 0; o < total; o += kChunk) {
      const ssize_t n = ::pread(rfd, buf.data(), kChunk, static_cast<off_t>(o));
      benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), buf.data(), static_cast<int>(n)));
    }
    ::close(rfd);
    ssl_down = since(t0);
  }
  state.counters["upload_s"] = orv_up;
  state.counters["openssl_up_s"] = ssl_up;
  // Yardstick seconds over ours: 2.0 s against 2.5 s gives 0.8, which meets the goal.
  state.counters["upload_speed_ratio"] = ssl_up / orv_up;  // goal >= 0.7
  state.counters["download_s"] = orv_down;
  state.counters["openssl_down_s"] = ssl_down;
  state.counters["download_speed_ratio"] = ssl_down / orv_down;  // goal >= 0.7
}

// Hashes one 256 MiB file with hash_file and then with a plain read loop. Both times are
// overwritten in each iteration, so the counters show the last one.
void BM_HashFileVsEvp(benchmark::State& state) {
  orvbench::Folder folder(kProgram);
  const std::string path = folder / "f.bin";
  const Bytes content = random_bytes(256ull << 20, 2);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      state.SkipWithError("write failed");
      return;
    }
    ::close(fd);
  }
  double ours = 0, evp = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto h = attach::hash_file(path);
    ours = since(t0);
    if (!h) {
      state.SkipWithError("hash_file failed");
      return;
    }
    t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    // Allocated after the clock starts, so the yardstick pays for its own buffer.
    Bytes buf(1 << 20);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      // A read may return less than the buffer holds, so only the n bytes received are hashed.
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    ::close(fd);
    evp = since(t0);
  }
  state.counters["hash_file_s"] = ours;
  state.counters["evp_s"] = evp;
  state.counters["speed_ratio"] = evp / ours;  // goal >= 0.95
}

// attach_add on a full u-Bahn against an empty one: the records are a range
// read, the anchors are never touched.
void BM_AddBesideManyAnchors(benchmark::State& state) {
  StoreFx fx;
  if (!fx.store) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  auto& s = *fx.store;
  // Both u-Bahnen lie in the same realm and start with one anchor each, so they differ only in the
  // anchors added to the second one below.
  if (!fx.check(s.create_realm_owned(5, "r5", "", "bench", std::nullopt)) ||
      !fx.check(s.anchor_create(5, 1, "# empty", "bench")) || !fx.check(s.anchor_create(5, 2, "# full", "bench"))) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  const uint64_t anchors = static_cast<uint64_t>(state.range(0));
  const std::string text(100 * 1024, 'a');
  // Starts at 1 because "# full" already counts as the first anchor; an argument of 10,000 adds
  // 9,999 more.
  for (uint64_t i = 1; i < anchors; ++i) {
    if (!fx.check(s.anchor_create(5, 2, text, "bench"))) {
      state.SkipWithError(fx.error.c_str());
      return;
    }
  }
  std::vector<std::string> shas;
  attach::Blobs blobs = attach::store_blobs(s);
  // Stores 200 distinct blobs before the clock runs: the first 100 for the empty u-Bahn, the rest
  // for the full one. Neither side therefore attaches a digest the other has already used.
  for (int i = 0; i < 200; ++i) {
    const Bytes b = random_bytes(64, 100 + i);
    const std::string sha = orvdb::crypto::sha256_hex(b);
    if (!blobs.write_chunk(sha, b.size(), 0, b)) {
      state.SkipWithError("write_chunk failed");
      return;
    }
    shas.push_back(sha);
  }
  double empty_s = 0, full_s = 0;
  for (auto _ : state) {
    // The two sides alternate within a round and use the same file name, each on its own u-Bahn.
    // Both results are checked after both times are taken.
    for (int round = 0; round < 100; ++round) {
      const std::string name = std::string("f").append(std::to_string(round)).append(".bin");
      auto t0 = Clock::now();
      auto a = attach::attach_add_checked(s, 5, 1, std::nullopt, name, shas[round], 64, "bench");
      empty_s += since(t0);
      t0 = Clock::now();
      auto b = attach::attach_add_checked(s, 5, 2, std::nullopt, name, shas[100 + round], 64, "bench");
      full_s += since(t0);
      if (!fx.check(a) || !fx.check(b)) {
        state.SkipWithError(fx.error.c_str());
        return;
      }
    }
  }
  // The divisor is the 100 rounds of a single iteration, so it holds only while the benchmark is
  // registered with Iterations(1).
  state.counters["empty_ms"] = empty_s * 1000 / 100;
  state.counters["full_ms"] = full_s * 1000 / 100;
  // Time over time, so lower is better here, unlike the speed ratios above.
  state.counters["full_over_empty"] = full_s / empty_s;  // goal <= 1.2
}

// Status and add by digest for a caller who reads one realm.
void BM_KnownDigest(benchmark::State& state) {
  StoreFx fx;
  if (!fx.store) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  auto& s = *fx.store;
  const uint64_t realms = static_cast<uint64_t>(state.range(0));
  attach::Blobs blobs = attach::store_blobs(s);
  std::vector<std::string> shas;
  for (uint64_t r = 1; r <= realms; ++r) {
    // Realm numbers start at 101, the one the grant and the adds below refer to.
    const uint64_t realm = 100 + r;
    if (!fx.check(s.create_realm_owned(realm, std::string("r").append(std::to_string(realm)), "", "bench", std::nullopt)) ||
        !fx.check(s.anchor_create(realm, 1, "# x", "bench"))) {
      state.SkipWithError(fx.error.c_str());
      return;
    }
    // One commit per realm: the records are written as their cells.
    uint64_t counter = s.journal_head();
    orvalin::Result<void> out;
    // Stops at the first failed write. `out` then carries that error into finish, which is called
    // either way.
    for (uint64_t i = 0; i < 100 && out; ++i) {
      // With i below 100 the seeds never overlap (1000 to 1099 for the first realm, 2000 to 2099
      // for the second), so each record gets its own content.
      const Bytes b = random_bytes(32, r * 1000 + i);
      const std::string sha = orvdb::crypto::sha256_hex(b);
      if (r == 1) (void)blobs.write_chunk(sha, b.size(), 0, b);  // only these are asked for
      attach::Attachment a{i + 1, std::string("f").append(std::to_string(i)), 32, sha, std::nullopt, "bench", 1};
      // The record's cell position repeats its id: i = 0 gives id 1 at kRecordBase + 1. The two
      // must stay in step.
      out = s.put_j(counter, orvalin::model::Addr{realm, 1, attach::kRecordBase + i + 1, orvalin::model::Lane::NL},
                    a.to_cell(), "bench");
      if (r == 1) shas.push_back(sha);
    }
    if (!fx.check(s.finish(counter, std::move(out)))) {
      state.SkipWithError(fx.error.c_str());
      return;
    }
  }
  // The derived lists of the asked digests exist before the clock runs.
  for (const std::string& sha : shas) {
    if (!fx.check(attach::naming_realms(s, sha))) {
      state.SkipWithError(fx.error.c_str());
      return;
    }
  }
  auto user = s.add_user("reader", orvalin::model::Role::user, orvalin::model::AccountKind::ai,
                         "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
  // The caller's only grant is for realm 101, where the digests asked for are recorded and where
  // the adds go.
  if (!fx.check(user) || !fx.check(s.set_grant(orvalin::model::Grant{user->id, 101, true, true}))) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  // Carries the granted user and is marked remote, unlike the Ctx::local used for the upload.
  Ctx ctx;
  ctx.user = *user;
  ctx.remote = true;
  double status_s = 0, add_s = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < shas.size(); ++i) {
      auto t0 = Clock::now();
      auto st = fx.run(ctx, req::AttachStatus{shas[i]});
      status_s += since(t0);
      t0 = Clock::now();
      // Attaches content by its digest alone, without sending bytes, since the blobs were stored
      // during setup. Each call uses a new name, and 32 is the size those blobs were written with.
      auto ad = fx.run(ctx, req::AttachAdd{101, 1, std::nullopt, "copy" + std::to_string(i), shas[i], 32});
      add_s += since(t0);
      if (!fx.check(st) || !fx.check(ad)) {
        state.SkipWithError(fx.error.c_str());
        return;
      }
      // Counts pairs of one status and one add, so the same number divides both sums: 0.02 s over
      // 100 pairs is 200 µs per call.
      ++calls;
    }
  }
  state.counters["status_us"] = status_s * 1e6 / static_cast<double>(calls);
  state.counters["add_us"] = add_s * 1e6 / static_cast<double>(calls);
}

}  // namespace

BENCHMARK(BM_UploadDownloadVsOpenSsl)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);
// Three iterations, of which only the last shows in the counters.
BENCHMARK(BM_HashFileVsEvp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddBesideManyAnchors)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
// The argument is the number of realms, so the two runs hold 1,000 and 100,000 records.
BENCHMARK(BM_KnownDigest)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
