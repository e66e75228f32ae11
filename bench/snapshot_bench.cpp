// Snapshot cells: their Base64, their part codec, and saving, reading and
// exporting a snapshot through a local session.
//
// Base64: snapshot::b64_encode / b64_decode of 8 MiB of pseudo-random bytes
// against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same bytes, each
// side allocating its output per call, taking turns in every iteration.
// Reports MiB/s of each and orv/evp ratios (> 1: ours is faster). The first
// run checks that both encoders agree and that both decoders give the bytes
// back.
//
// Codec: a snapshot of 100 000 references (5 realms' worth of NL and NR
// addresses) encoded into parts under the store's budget (the largest cell
// text) and joined back; encodes/s and joins/s. The join is checked.
//
// Session: a local store with one realm of 10 000 anchors (600 to 1400 bytes
// of text each; made untimed). Each iteration saves a snapshot of the
// newest version of every anchor (so each save freezes all 10 000 cells, in
// one commit), reads it back, and exports its texts to a file, once plain
// and once durable. Beside each export the same bytes are written with
// write(2) into a fresh file of the same folder (one fsync when durable).
// Reports ms of each step and export MiB/s against write(2) MiB/s
// (export_vs_write > 1: the export is faster). The reported time is save +
// get + exports.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "core/docs/views.h"
#include "core/serve/session.h"
#include "core/store/snapshot.h"
#include "core/store/store.h"

namespace {

using orvalin::model::Addr;
using orvalin::model::Lane;
namespace snapshot = orvalin::snapshot;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_snapshot_bench";
constexpr size_t kB64Bytes = 8u << 20;
constexpr size_t kCodecRefs = 100000;
constexpr uint64_t kSessionRefs = 10000;
constexpr uint64_t kRealm = 5;
constexpr double kMiB = 1024.0 * 1024.0;

struct Rng {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- Base64 ----

const std::vector<uint8_t>& random_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kB64Bytes);
    Rng rng;
    for (size_t i = 0; i < b.size(); i += 8) {
      const uint64_t r = rng.next();
      std::memcpy(b.data() + i, &r, std::min<size_t>(8, b.size() - i));
    }
    return b;
  }();
  return bytes;
}

struct EvpOut {
  std::unique_ptr<unsigned char[]> data;
  int size = 0;
};

// Like b64_encode, a fresh output buffer per call (left uninitialised).
EvpOut evp_encode(std::span<const uint8_t> in) {
  EvpOut out{std::unique_ptr<unsigned char[]>(new unsigned char[(in.size() + 2) / 3 * 4 + 1]), 0};
  out.size = EVP_EncodeBlock(out.data.get(), in.data(), static_cast<int>(in.size()));
  return out;
}

// EVP_DecodeBlock keeps the zero bytes that padding stands for; they are
// cut off as b64_decode does.
EvpOut evp_decode(std::string_view text) {
  EvpOut out{std::unique_ptr<unsigned char[]>(new unsigned char[text.size() / 4 * 3 + 3]), 0};
  out.size = EVP_DecodeBlock(out.data.get(), reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  if (out.size > 0 && text.ends_with("==")) out.size -= 2;
  else if (out.size > 0 && text.ends_with("=")) out.size -= 1;
  return out;
}

void BM_Base64(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = random_bytes();
  const std::span<const uint8_t> in(bytes);
  {
    const std::string ours = snapshot::b64_encode(in);
    const EvpOut theirs = evp_encode(in);
    if (ours != std::string_view(reinterpret_cast<const char*>(theirs.data.get()), static_cast<size_t>(theirs.size))) {
      state.SkipWithError("the encoders disagree");
      return;
    }
    auto back = snapshot::b64_decode(ours);
    const EvpOut evp_back = evp_decode(ours);
    if (!back || *back != bytes || evp_back.size != static_cast<int>(bytes.size()) ||
        std::memcmp(evp_back.data.get(), bytes.data(), bytes.size()) != 0) {
      state.SkipWithError("a decoder does not give the bytes back");
      return;
    }
  }
  const std::string text = snapshot::b64_encode(in);
  double orv_enc = 0, evp_enc = 0, orv_dec = 0, evp_dec = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string e = snapshot::b64_encode(in);
    benchmark::DoNotOptimize(e.data());
    const double enc = seconds_since(t0);

    t0 = Clock::now();
    EvpOut ee = evp_encode(in);
    benchmark::DoNotOptimize(ee.data.get());
    evp_enc += seconds_since(t0);

    t0 = Clock::now();
    auto d = snapshot::b64_decode(text);
    benchmark::DoNotOptimize(d);
    const double dec = seconds_since(t0);
    if (!d) {
      state.SkipWithError(d.error().to_string().c_str());
      return;
    }

    t0 = Clock::now();
    EvpOut dd = evp_decode(text);
    benchmark::DoNotOptimize(dd.data.get());
    evp_dec += seconds_since(t0);
    if (dd.size < 0) {
      state.SkipWithError("EVP_DecodeBlock failed");
      return;
    }
    orv_enc += enc;
    orv_dec += dec;
    state.SetIterationTime(enc + dec);
  }
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(kB64Bytes) / kMiB;
  state.counters["orv_enc_MiBps"] = mib / orv_enc;
  state.counters["evp_enc_MiBps"] = mib / evp_enc;
  state.counters["enc_orv_vs_evp"] = evp_enc / orv_enc;
  state.counters["orv_dec_MiBps"] = mib / orv_dec;
  state.counters["evp_dec_MiBps"] = mib / evp_dec;
  state.counters["dec_orv_vs_evp"] = evp_dec / orv_dec;
}
BENCHMARK(BM_Base64)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Part codec ----

void BM_SnapshotCodec(benchmark::State& state) {
  std::vector<Addr> refs;
  refs.reserve(kCodecRefs);
  Rng rng;
  for (size_t i = 0; i < kCodecRefs; ++i) {
    const uint64_t anchor = 1 + rng.next() % 100000;
    refs.push_back(Addr{1 + i % 5, 1 + rng.next() % 40, anchor * orvalin::store::kAnchorStride + rng.next() % 9,
                        rng.next() % 4 == 0 ? Lane::NR : Lane::NL});
  }
  const std::string name = "Bench snapshot";
  double enc = 0, join = 0;
  size_t parts = 0, chars = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto texts = snapshot::encode(name, refs, orvalin::store::kMaxTextBytes);
    const double e = seconds_since(t0);
    if (!texts) {
      state.SkipWithError(texts.error().to_string().c_str());
      return;
    }
    t0 = Clock::now();
    auto back = snapshot::join(*texts);
    const double j = seconds_since(t0);
    if (!back) {
      state.SkipWithError(back.error().to_string().c_str());
      return;
    }
    if (back->first != name || back->second != refs) {
      state.SkipWithError("the joined snapshot differs");
      return;
    }
    parts = texts->size();
    chars = 0;
    for (const std::string& t : *texts) chars += t.size();
    enc += e;
    join += j;
    state.SetIterationTime(e + j);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["refs"] = static_cast<double>(kCodecRefs);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["chars"] = static_cast<double>(chars);
  state.counters["encodes_per_s"] = n / enc;
  state.counters["joins_per_s"] = n / join;
  state.counters["encode_ms"] = enc / n * 1e3;
  state.counters["join_ms"] = join / n * 1e3;
}
BENCHMARK(BM_SnapshotCodec)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Through the session ----

struct SessionFx {
  orvbench::Folder folder{kProgram};
  std::optional<orvalin::session::Session> s;
  std::vector<Addr> refs;  // the newest NL version of every anchor
  std::string error;

  SessionFx() { (void)setup(); }
  ~SessionFx() {
    if (s) (void)std::move(*s).close();
  }
  bool setup() {
    if (!folder.ok()) return fail(orvbench::no_folder());
    auto created = orvalin::store::Store::create(folder / "store", orvalin::store::StoreRole::local);
    if (!created) return fail(created.error().to_string());
    if (auto c = std::move(*created).close(); !c) return fail(c.error().to_string());
    auto opened = orvalin::session::Session::open_local(folder / "store", "bench");
    if (!opened) return fail(opened.error().to_string());
    s.emplace(std::move(*opened));
    if (auto r = s->realm_create(kRealm, "Bench"); !r) return fail(r.error().to_string());
    static const char* const kWords[] = {"a",     "snapshot", "names", "the",   "cells", "of",    "an",
                                         "outline", "at",     "one",   "time",  "and",   "keeps", "them",
                                         "frozen", "so",      "every", "export", "reads", "alike"};
    Rng rng;
    refs.reserve(kSessionRefs);
    for (uint64_t i = 0; i < kSessionRefs; ++i) {
      const size_t len = 600 + rng.next() % 800;
      std::string t = "Note " + std::to_string(i) + "\n\n";
      while (t.size() < len) {
        t += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
        t += rng.next() % 12 == 0 ? ".\n" : " ";
      }
      t += "\n";
      auto r = s->execute(orvalin::protocol::req::AnchorCreate{.realm = kRealm, .u = 1, .text = std::move(t)});
      if (!r) return fail(r.error().to_string());
      const orvdb::val::Val* v = r->get("v");
      if (!v || !v->as_i64()) return fail("anchor_create gave no v");
      refs.push_back(Addr{kRealm, 1, static_cast<uint64_t>(*v->as_i64()), Lane::NL});
    }
    return true;
  }
  bool fail(std::string why) {
    error = std::move(why);
    s.reset();
    return false;
  }
};

// Writes `bytes` into a new file with write(2), one fsync when durable.
bool write_file(const std::string& path, std::string_view bytes, bool durable) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (ok && durable && ::fsync(fd) != 0) ok = false;
  return ::close(fd) == 0 && ok;
}

std::string read_all(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void BM_SessionSnapshot(benchmark::State& state) {
  SessionFx fx;
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  orvalin::session::Session& s = *fx.s;
  std::vector<Addr> refs = fx.refs;
  const std::string target = fx.folder / "snapshot.md";
  const std::string plain = fx.folder / "plain.md";
  std::string expected;  // the export's bytes, read back after the first
  double save = 0, get = 0, ex[2] = {0, 0}, wr[2] = {0, 0};
  uint64_t bytes = 0, frozen = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto saved = snapshot::save(s, nullptr, 1, "bench", std::nullopt, refs);
    const double t_save = seconds_since(t0);
    if (!saved) {
      state.SkipWithError(saved.error().to_string().c_str());
      return;
    }
    const orvdb::val::Val* v = saved->get("v");
    const orvdb::val::Val* fz = saved->get("frozen");
    if (!v || !v->as_i64() || !fz || !fz->if_list()) {
      state.SkipWithError("snapshot_save gave no v or frozen");
      return;
    }
    frozen = fz->if_list()->size();
    const uint64_t at = static_cast<uint64_t>(*v->as_i64());

    t0 = Clock::now();
    auto got = snapshot::get(s, 1, at);
    const double t_get = seconds_since(t0);
    if (!got || got->second != refs) {
      state.SkipWithError(got ? "the snapshot reads back wrong" : got.error().to_string().c_str());
      return;
    }

    double t_ex[2];
    for (int durable = 0; durable < 2; ++durable) {
      // Each timed step starts with nothing dirty from the step before, so
      // neither side pays for the other's writeback.
      ::sync();
      t0 = Clock::now();
      auto r = snapshot::export_snapshot(s, 1, at, target, durable != 0);
      t_ex[durable] = seconds_since(t0);
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      if (expected.empty()) expected = read_all(target);
      if (r->entries != kSessionRefs || r->bytes != expected.size()) {
        state.SkipWithError("the export wrote other bytes than the first");
        return;
      }
      bytes = r->bytes;

      std::error_code ec;
      std::filesystem::remove(plain, ec);
      // The export lets go of the file it replaced on a thread of its own;
      // give that a moment so freeing it does not fall into the write timed
      // next.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::sync();
      t0 = Clock::now();
      const bool ok = write_file(plain, expected, durable != 0);
      wr[durable] += seconds_since(t0);
      if (!ok) {
        state.SkipWithError("write(2) of the yardstick file failed");
        return;
      }
    }
    save += t_save;
    get += t_get;
    ex[0] += t_ex[0];
    ex[1] += t_ex[1];
    state.SetIterationTime(t_save + t_get + t_ex[0] + t_ex[1]);
    // The frozen copies are now the newest versions.
    for (Addr& a : refs) a.v += 1;
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = n * static_cast<double>(bytes) / kMiB;
  state.counters["refs"] = static_cast<double>(kSessionRefs);
  state.counters["frozen"] = static_cast<double>(frozen);
  state.counters["export_MiB"] = static_cast<double>(bytes) / kMiB;
  state.counters["save_ms"] = save / n * 1e3;
  state.counters["get_ms"] = get / n * 1e3;
  state.counters["export_ms"] = ex[0] / n * 1e3;
  state.counters["export_durable_ms"] = ex[1] / n * 1e3;
  state.counters["export_MiBps"] = mib / ex[0];
  state.counters["write_MiBps"] = mib / wr[0];
  state.counters["export_vs_write"] = wr[0] / ex[0];
  state.counters["export_durable_MiBps"] = mib / ex[1];
  state.counters["write_fsync_MiBps"] = mib / wr[1];
  state.counters["export_durable_vs_write"] = wr[1] / ex[1];
}
BENCHMARK(BM_SessionSnapshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
