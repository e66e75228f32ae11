// Storage layer speed: CRC-32C against memcpy of the same buffer, and the
// storage file's buffered appends against plain write(2) of the same bytes.
//
// The append benchmarks write 1 GiB in 64 KiB pieces plus one final sync into
// a file in $ORV_BENCH_DIR (else the system's temporary folder) and delete it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/crc32c.h"
#include "engine/platform/platform.h"
#include "engine/storage/storage.h"

namespace {

using namespace orvdb;

std::vector<uint8_t> random_buffer(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

void BM_Crc32c(benchmark::State& state) {
  auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(container::crc32c(buf));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetLabel(container::internal::crc32c_impl_name());
}
BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cTables(benchmark::State& state) {
  auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(container::internal::crc32c_extend_portable(0, buf.data(), buf.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTables)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> dst(buf.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20);

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kPiece = 64 << 10;

std::string bench_file(const char* name) {
  const char* dir = std::getenv("ORV_BENCH_DIR");
  std::filesystem::path d = dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
  return (d / (std::string(name) + "." + std::to_string(::getpid()))).string();
}

// Writes 1 GiB with write(2) from `buf`, one whole buffer per call, then
// one fsync; the file is deleted untimed after each round.
void plain_write_rounds(benchmark::State& state, const std::vector<uint8_t>& buf, const char* name) {
  std::string path = bench_file(name);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (size_t done = 0; done < kTotal; done += buf.size())
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) state.SkipWithError("write failed");
    if (::fsync(fd) != 0) state.SkipWithError("fsync failed");
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_PlainWrite1GiB(benchmark::State& state) { plain_write_rounds(state, random_buffer(kPiece), "orv_plain_bench"); }
// The kernel's dirty-page throttling adapts per task: the first gigabyte a
// process writes is slower whoever writes it. One untimed round first.
BENCHMARK(BM_PlainWrite1GiB)->Name("WarmUp/PlainWrite1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StorageAppend1GiB(benchmark::State& state) {
  auto piece = random_buffer(kPiece);
  std::string path = bench_file("orv_storage_bench");
  for (auto _ : state) {
    auto fd = platform::create_new(path, true);
    if (!fd) {
      state.SkipWithError(fd.error().to_string().c_str());
      return;
    }
    storage::Storage st(fd->release(), 0, platform::Durability::Fsync, false);
    for (size_t done = 0; done < kTotal; done += kPiece)
      if (!st.append(piece)) state.SkipWithError("append failed");
    if (!st.flush() || !st.sync() || !st.close()) state.SkipWithError("flush/sync failed");
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_StorageAppend1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK(BM_PlainWrite1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the storage's flushes are, without its copy into the buffer: plain
// write(2) of the same gigabyte in 8 MiB pieces from one 8 MiB buffer. Set
// beside BM_PlainWrite1GiB it shows what the size and the source of each
// write cost the kernel, apart from anything the storage does.
void BM_PlainWrite1GiBIn8MiB(benchmark::State& state) {
  constexpr size_t kBig = 8 << 20;
  std::vector<uint8_t> big(kBig);
  auto piece = random_buffer(kPiece);
  for (size_t at = 0; at < kBig; at += kPiece) std::memcpy(big.data() + at, piece.data(), kPiece);
  plain_write_rounds(state, big, "orv_plain8_bench");
}
BENCHMARK(BM_PlainWrite1GiBIn8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
