// JSON reading and writing of values, side by side with RapidJSON (the
// yardstick) and nlohmann::json on the same bytes: a ~1 MiB document of journal-like records (texts with some
// non-ASCII, integers, floats, nested lists and dicts), made deterministically.
// Throughput is counted in bytes of that document for every benchmark.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>

#include "engine/value/val.h"

#if ORV_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#if ORV_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

class DocMaker {
 public:
  std::string make(size_t target_bytes) {
    List records;
    std::string text;
    size_t approx = 0;
    for (int64_t id = 1; approx < target_bytes; ++id) {
      records.push_back(record(id));
      text.clear();
      (void)records.back().write_json(text, false, false);
      approx += text.size() + 1;
    }
    Dict root;
    root.emplace_back("format", Val("orv-journal"));
    root.emplace_back("version", Val(3));
    root.emplace_back("records", Val(std::move(records)));
    return *Val(std::move(root)).to_json_unsorted();
  }

 private:
  Val record(int64_t id) {
    Dict r;
    r.emplace_back("id", Val(id));
    r.emplace_back("realm", Val(static_cast<int64_t>(1 + rng_() % 40)));
    r.emplace_back("u", Val(static_cast<int64_t>(1 + rng_() % 5000)));
    r.emplace_back("v", Val(static_cast<int64_t>(1 + rng_() % 30)));
    r.emplace_back("lane", Val(rng_() % 2 ? "NL" : "NR"));
    r.emplace_back("user", Val(pick(kUsers)));
    r.emplace_back("ts_ns", Val(static_cast<int64_t>(1718000000000000000LL + static_cast<int64_t>(rng_() % 100000000000000ULL))));
    r.emplace_back("op", Val(pick(kOps)));
    r.emplace_back("text", Val(words(8 + rng_() % 60)));
    List tags;
    for (size_t i = 0, n = rng_() % 5; i < n; ++i) tags.emplace_back(pick(kTags));
    r.emplace_back("tags", Val(std::move(tags)));
    Dict meta;
    meta.emplace_back("digest", Val(hex(32)));
    meta.emplace_back("size", Val(static_cast<int64_t>(rng_() % 1000000)));
    meta.emplace_back("ratio", Val(static_cast<double>(rng_() % 1000000) / 7919.0));
    meta.emplace_back("weight", Val(std::ldexp(static_cast<double>(rng_() % (1u << 20)), -10)));
    meta.emplace_back("flags", Val(List{Val(rng_() % 2 == 0), Val(), Val(static_cast<int64_t>(rng_() % 3))}));
    if (rng_() % 4 == 0) meta.emplace_back("parent", Val(static_cast<int64_t>(rng_() % 100000)));
    r.emplace_back("meta", Val(std::move(meta)));
    List cells;
    for (size_t i = 0, n = 1 + rng_() % 3; i < n; ++i) {
      Dict c;
      c.emplace_back("addr", Val(List{Val(static_cast<int64_t>(rng_() % 40)), Val(static_cast<int64_t>(rng_() % 5000)),
                                      Val(static_cast<int64_t>(rng_() % 30)), Val(static_cast<int64_t>(rng_() % 2))}));
      c.emplace_back("len", Val(static_cast<int64_t>(rng_() % 4096)));
      c.emplace_back("score", Val(static_cast<double>(rng_() % 100000) / 1000.0 - 50.0));
      cells.emplace_back(std::move(c));
    }
    r.emplace_back("cells", Val(std::move(cells)));
    return Val(std::move(r));
  }

  template <size_t N>
  const char* pick(const char* const (&a)[N]) {
    return a[rng_() % N];
  }

  std::string words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += rng_() % 12 == 0 ? "\n" : " ";
      s += pick(kWords);
    }
    return s;
  }

  std::string hex(size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[rng_() % 16];
    return s;
  }

  static constexpr const char* kUsers[] = {"alice", "bob", "carol", "dmitri", "\xe5\xa4\xaa\xe9\x83\x8e", "zo\xc3\xab"};
  static constexpr const char* kOps[] = {"put_cell", "new_version", "rename_realm", "delete_anchor", "import"};
  static constexpr const char* kTags[] = {"draft", "review", "math", "\xc3\xa9t\xc3\xa9", "todo", "urgent"};
  static constexpr const char* kWords[] = {
      "the",     "anchor", "version", "of",          "realm",   "text",   "Markdown", "**bold**",
      "cell",    "lane",   "and",     "with",        "$x^2$",   "# Heading", "list",  "-",
      "Gr\xc3\xbc\xc3\x9f" "e", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
      "Stra\xc3\x9f" "e", "\"quoted\"", "back\\slash", "tab\there", "emoji\xf0\x9f\x98\x80", "caf\xc3\xa9",
      "a",       "to",     "is",      "in",          "for",     "that",   "this",     "data",
  };

  std::mt19937_64 rng_{12345};
};

// Fresh pages cost a page fault each, which on virtual machines outweighs the
// work measured here and depends on what earlier benchmarks left in the heap.
// Keep freed memory in the process so that every benchmark, ours and
// nlohmann's alike, measures parsing and writing only.
const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

const std::string& doc() {
  static const std::string d = [] {
    std::string s = DocMaker().make(1 << 20);
    std::fprintf(stderr, "document: %zu bytes\n", s.size());
    return s;
  }();
  return d;
}

void BM_ParseOrv(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto v = Val::from_json(d);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseOrv);

// The same without the freeing of the previous tree (RapidJSON's pool frees
// its whole document at once; ours frees node by node): where the time of
// BM_ParseOrv goes.
void BM_ParseOrvNoFree(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto v = Val::from_json(d);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = Val();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseOrvNoFree);

// What the tree alone costs any reader that builds a `val::Val`: a copy of
// the parsed document allocates and frees the same nodes without reading a
// byte of JSON. What BM_ParseOrv spends above this is the reading itself.
void BM_TreeCopyOrv(benchmark::State& state) {
  const std::string& d = doc();
  const Val v = *Val::from_json(d);
  for (auto _ : state) {
    Val c = v;
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_TreeCopyOrv);

void BM_WriteOrvSorted(benchmark::State& state) {
  const std::string& d = doc();
  Val v = *Val::from_json(d);
  for (auto _ : state) {
    auto s = v.to_json();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriteOrvSorted);

void BM_WriteOrvUnsorted(benchmark::State& state) {
  const std::string& d = doc();
  Val v = *Val::from_json(d);
  for (auto _ : state) {
    auto s = v.to_json_unsorted();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriteOrvUnsorted);

#if ORV_HAVE_RAPIDJSON
// RapidJSON checks UTF-8 and rounds floats exactly only when asked; ours
// always does both, so the fair yardstick asks for both.
constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

void BM_ParseRapidJson(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    rapidjson::Document j;
    j.Parse<kRapidFlags>(d.data(), d.size());
    if (j.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseRapidJson);

// RapidJSON keeps members in document order and never sorts: one writer
// figure stands beside both of ours.
void BM_WriteRapidJson(benchmark::State& state) {
  const std::string& d = doc();
  rapidjson::Document j;
  j.Parse<kRapidFlags>(d.data(), d.size());
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    j.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriteRapidJson);
#endif

#if ORV_HAVE_NLOHMANN
// nlohmann::json keeps object keys in a std::map (sorted, like to_json);
// ordered_json keeps insertion order (like to_json_unsorted).
void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseNlohmann);

void BM_ParseNlohmannOrdered(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseNlohmannOrdered);

void BM_WriteNlohmann(benchmark::State& state) {
  const std::string& d = doc();
  auto j = nlohmann::json::parse(d);
  for (auto _ : state) {
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriteNlohmann);

void BM_WriteNlohmannOrdered(benchmark::State& state) {
  const std::string& d = doc();
  auto j = nlohmann::ordered_json::parse(d);
  for (auto _ : state) {
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriteNlohmannOrdered);
#endif

}  // namespace
