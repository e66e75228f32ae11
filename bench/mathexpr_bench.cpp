// Math expression compilation and evaluation, side by side with CPython.
//
// Typical mapping texts are compiled and evaluated here and, in the same
// run, by CPython (`compile(text, "<m>", "eval")` and `eval` of the code
// object, timed with timeit in a python3 child): the counters "cpython_ns"
// and "speedup" (CPython's time over ours) set the two against each other.
// The goals are a speedup of 2 for compilation and 5 for evaluation in
// 64-bit arithmetic.
//
// Long texts from 1 KiB to 4 MiB show that compilation stays linear: a flat
// sum, a folding chain of the largest powers the 65536-bit limit admits,
// and the same powers kept as separate constants (the input with the most
// memory per byte found). "ns_per_KiB" and "peak_per_KiB" (the heap
// high-water mark above the start, GMP's limbs included) are reported.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "engine/math/mathexpr.h"

// ---- Heap high-water mark of this process ---------------------------------

namespace {

std::atomic<int64_t> g_live{0}, g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// Out of line: the compiler must not pair these mallocs and frees with
// the operators new and delete that call them.
[[gnu::noinline]] void* counted_malloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}

[[gnu::noinline]] void counted_free(void* p) {
  note_free(p);
  std::free(p);
}

void* gmp_alloc(size_t n) { return counted_malloc(n); }
void* gmp_realloc(void* p, size_t, size_t n) {
  note_free(p);
  void* q = std::realloc(p, n);
  note_alloc(q);
  return q;
}
void gmp_free(void* p, size_t) { counted_free(p); }

const bool g_gmp_hooked = [] {
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
  return true;
}();

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using orvdb::mathexpr::fast_eval;
using orvdb::mathexpr::MathExpression;

// ---- CPython in a child process --------------------------------------------

constexpr const char* kPython = R"py(
import sys, timeit
mode, text = sys.argv[1], sys.argv[2]
if mode == "compile":
    t = timeit.Timer(lambda: compile(text, "<m>", "eval"))
else:
    names = sys.argv[3].split(",")
    env = dict(zip(names, (int(v) for v in sys.argv[4].split(","))))
    code = compile(text, "<m>", "eval")
    t = timeit.Timer("eval(code, g, env)", globals={"code": code, "g": {}, "env": env})
n, total = t.autorange()
best = min(t.repeat(repeat=5, number=n)) / n
print(best * 1e9)
)py";

// CPython's time per operation in ns, or -1 when python3 cannot be run.
double cpython_ns(const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, double> cache;
  if (auto it = cache.find(args); it != cache.end()) return it->second;
  std::vector<std::string> argv = {"python3", "-c", kPython};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  double result = -1;
  if (pipe(fds) == 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) != 0;) {
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    close(fds[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      result = std::strtod(out.c_str(), nullptr);
  }
  cache[args] = result;
  return result;
}

struct Mapping {
  const char* text;
  std::vector<std::string> params;
  std::vector<int64_t> values;
};

const Mapping kMappings[] = {
    {"2*k + 1", {"k"}, {123456789}},
    {"(x - 1) * 1000 + y", {"x", "y"}, {4711, 17}},
    {"2**64 * n", {"n"}, {987654321}},
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

double per_iteration_ns(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? ns / static_cast<double>(state.iterations()) : -1;
}

void compare(benchmark::State& state, double ours_ns, double python_ns) {
  state.counters["ours_ns"] = ours_ns;
  state.counters["cpython_ns"] = python_ns;
  if (python_ns > 0 && ours_ns > 0) state.counters["speedup"] = python_ns / ours_ns;
}

void BM_Compile(benchmark::State& state) {
  const Mapping& m = kMappings[state.range(0)];
  state.SetLabel(m.text);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = MathExpression::compile(m.text, m.params);
    benchmark::DoNotOptimize(r);
  }
  compare(state, per_iteration_ns(state, start), cpython_ns({"compile", m.text}));
}
BENCHMARK(BM_Compile)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

void BM_Eval(benchmark::State& state) {
  const Mapping& m = kMappings[state.range(0)];
  state.SetLabel(m.text);
  auto c = MathExpression::compile(m.text, m.params);
  if (!c) {
    state.SkipWithError(c.error().to_string().c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto v = fast_eval(c->fast, m.values, 65536);
    benchmark::DoNotOptimize(v);
  }
  const double ours = per_iteration_ns(state, start);
  std::vector<std::string> vals;
  for (int64_t v : m.values) vals.push_back(std::to_string(v));
  compare(state, ours, cpython_ns({"eval", m.text, joined(m.params), joined(vals)}));
}
BENCHMARK(BM_Eval)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

// ---- Long texts -------------------------------------------------------------

std::string repeat_to(size_t bytes, const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  while (s.size() + unit.size() + tail.size() <= bytes) s += unit;
  return s + tail;
}

// 3**41343 has 65526 bits, the most the folding limit admits for a power
// of three. The folding chain alternates signs so that every fold stays
// within the limit and the chain folds to one constant.
std::string long_text(int kind, size_t bytes) {
  switch (kind) {
    case 0: return repeat_to(bytes, "x", " + 17 * x - y", "");
    case 1: return repeat_to(bytes, "3**41343", " - 3**41343 + 3**41343", "");
    default: return repeat_to(bytes, "x", " + 3**41343", "");
  }
}

void BM_CompileLong(benchmark::State& state) {
  static const char* kNames[] = {"flat sum", "folding chain of 65526-bit powers", "65526-bit powers kept apart"};
  const std::string text = long_text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(kNames[state.range(0)]);
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    {
      auto r = MathExpression::compile(text, {"x", "y"});
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  const double kib = static_cast<double>(text.size()) / 1024.0;
  state.counters["ns_per_KiB"] =
      benchmark::Counter(kib * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_per_KiB"] = static_cast<double>(peak) / kib;
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_CompileLong)
    ->ArgsProduct({{0, 1, 2}, {1 << 10, 16 << 10, 256 << 10, 1 << 20, 4 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
