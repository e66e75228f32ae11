// Value codec against JSON on the same records: schema-like definitions and
// journal-like entries (dicts of texts, integers, floats and lists; no byte
// strings, so JSON can write them). Each benchmark handles the whole record
// set once per iteration; items are records, bytes are those of the
// benchmark's own format.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/value/val.h"
#include "engine/value/valcodec.h"

namespace {

using orvdb::val::Val;

// Joins n random picks from the list with single spaces; n of zero gives an empty string and draws
// nothing. Each word costs one draw, so a changed count shifts all values generated after it.
std::string words(std::mt19937_64& rng, int n) {
  static const char* const kWords[] = {"realm",  "anchor", "version", "lane",   "Markdown", "Zelle",    "über",
                                       "texte",  "ändern", "search",  "index",  "journal",  "snapshot", "u-Bahn",
                                       "export", "cell",   "東京",    "schema", "value",    "the",      "of"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

Val schema_record(std::mt19937_64& rng, int64_t id) {
  static const char* const kTypes[] = {"u8", "u32", "i64", "f64", "bool", "varuint", "varint", "utf8"};
  Val fields = Val::list();
  // The remainder is 0 to 7, so a record has 3 to 10 fields, numbered from 1.
  int nf = 3 + static_cast<int>(rng() % 8);
  for (int i = 1; i <= nf; ++i) {
    Val f = Val::dict();
    f.set("v", Val(i));
    f.set("name", Val("field_" + std::to_string(i)));
    f.set("type", Val(kTypes[rng() % std::size(kTypes)]));
    // The draw is made for each field whether or not the enum is added; about one field in four
    // carries the nested dict.
    if (rng() % 4 == 0) {
      Val e = Val::dict();
      e.set("open", Val(0));
      e.set("closed", Val(1));
      e.set("archived", Val(2));
      f.set("enum", std::move(e));
    }
    if (rng() % 2) f.set("description", Val(words(rng, 6)));
    fields.push(std::move(f));
  }
  Val r = Val::dict();
  r.set("contract", Val("orvdb.schema.v1"));
  r.set("kind", Val("shape"));
  r.set("shape_id", Val(id));
  r.set("realm_id", Val(static_cast<int64_t>(rng() % 50 + 1)));
  r.set("name", Val("shape_" + std::to_string(id)));
  r.set("fields", std::move(fields));
  r.set("generation", Val(static_cast<int64_t>(rng() % 1000)));
  // The offset stays below 10^12 ns, under 1000 seconds, and the sum of about 1.7 * 10^18 fits an
  // int64_t.
  r.set("created_ns", Val(static_cast<int64_t>(1700000000000000000LL + static_cast<int64_t>(rng() % 1000000000000LL))));
  r.set("description", Val(words(rng, 10)));
  return r;
}

Val journal_record(std::mt19937_64& rng, int64_t seq) {
  static const char* const kOps[] = {"cell_put", "anchor_add", "version_new", "realm_rename", "grant"};
  Val r = Val::dict();
  r.set("seq", Val(seq));
  // Times rise strictly with seq, by 1,000,003 ns a step: seq 2 lies 2,000,006 ns after the base.
  r.set("ts_ns", Val(static_cast<int64_t>(1700000000000000000LL + seq * 1000003)));
  r.set("user", Val(rng() % 3 ? "alice" : "agent-7"));
  r.set("op", Val(kOps[rng() % std::size(kOps)]));
  r.set("realm", Val(static_cast<int64_t>(rng() % 20 + 1)));
  r.set("u", Val(static_cast<int64_t>(rng() % 5000 + 1)));
  r.set("v", Val(static_cast<int64_t>(rng() % 40 + 1)));
  r.set("lane", Val(rng() % 2 ? "NL" : "NR"));
  // The length, 20 to 79 words, is drawn before words() starts drawing the words themselves.
  r.set("text", Val(words(rng, 20 + static_cast<int>(rng() % 60))));
  Val tags = Val::list();
  // The count is drawn once, in the initializer: 0 to 3 tags, where 0 leaves an empty list.
  for (int i = static_cast<int>(rng() % 4); i > 0; --i) tags.push(Val(words(rng, 1)));
  r.set("tags", std::move(tags));
  // Sevenths mostly have no finite binary or decimal form: 1 / 7 is 0.142857..., while 7 / 7 is
  // exactly 1. Values run from 0 to about 1428.4.
  r.set("score", Val(static_cast<double>(rng() % 10000) / 7.0));
  // About half the entries get a default-constructed Val instead of a number. Records passes no
  // seq below 1 here, so seq - 1 does not go negative.
  r.set("prev", rng() % 2 ? Val() : Val(seq - 1));
  r.set("ok", Val(rng() % 5 != 0));
  return r;
}

// The three vectors run in parallel: index i is the same record as a tree, as codec bytes and as
// JSON text. The byte totals are for one pass over the set.
struct Records {
  std::vector<Val> values;
  std::vector<std::vector<uint8_t>> binary;
  std::vector<std::string> json;
  size_t binary_bytes = 0, json_bytes = 0;

  Records() {
    // The fixed seed gives the same draws in each run, so timings and byte totals stay comparable.
    // Adding or reordering a draw changes the records.
    std::mt19937_64 rng(7);
    // Multiples of 4 become schema records and the rest journal entries, 250 against 750, all fed
    // from the one generator.
    for (int i = 0; i < 1000; ++i)
      values.push_back(i % 4 == 0 ? schema_record(rng, i) : journal_record(rng, i));
    for (const Val& v : values) {
      binary.push_back(orvdb::valcodec::encode(v));
      binary_bytes += binary.back().size();
      // This text is the input of BM_JsonRead, and its size is the byte count for both JSON write
      // benchmarks.
      auto j = v.to_json_unsorted();
      if (!j) std::abort();
      json_bytes += j->size();
      json.push_back(std::move(*j));
    }
  }
};

// Built on the first call and kept until exit. The benchmarks call it before their timed loop, so
// building the set is not measured.
const Records& records() {
  static const Records r;
  return r;
}

// Must run after the loop, when iterations() holds the final count. The bytes argument is the size
// of one pass, so 10 iterations report 10,000 items and ten times the bytes.
void report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records().values.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ValcodecEncode(benchmark::State& state) {
  const Records& r = records();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    for (const Val& v : r.values) {
      // clear() keeps the vector's capacity, so the buffer is reused from record to record rather
      // than allocated afresh.
      out.clear();
      orvdb::valcodec::encode(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, r.binary_bytes);
}
BENCHMARK(BM_ValcodecEncode);

void BM_ValcodecDecode(benchmark::State& state) {
  const Records& r = records();
  for (auto _ : state) {
    for (const auto& b : r.binary) {
      auto v = orvdb::valcodec::decode_all(b);
      // A failed decode stops the program, since it would otherwise count as a very fast one. The
      // decoded tree is also freed inside the loop, so its destruction is part of the time.
      if (!v) std::abort();
      benchmark::DoNotOptimize(v);
    }
  }
  report(state, r.binary_bytes);
}
BENCHMARK(BM_ValcodecDecode);

// What the tree alone costs any decoder: copying the records allocates and
// frees the same nodes as decoding them, without reading any input.
void BM_TreeCopy(benchmark::State& state) {
  const Records& r = records();
  for (auto _ : state) {
    for (const Val& v : r.values) {
      // The copy has to be by value; a reference would build no nodes and leave nothing to
      // measure.
      Val c = v;
      benchmark::DoNotOptimize(c);
    }
  }
  // Uses the codec's byte total although no bytes are read, so the rate can be set beside that of
  // BM_ValcodecDecode.
  report(state, r.binary_bytes);
}
BENCHMARK(BM_TreeCopy);

void BM_JsonWriteSorted(benchmark::State& state) {
  const Records& r = records();
  for (auto _ : state) {
    for (const Val& v : r.values) {
      auto j = v.to_json();
      benchmark::DoNotOptimize(j);
    }
  }
  report(state, r.json_bytes);
}
BENCHMARK(BM_JsonWriteSorted);

void BM_JsonWriteUnsorted(benchmark::State& state) {
  const Records& r = records();
  for (auto _ : state) {
    for (const Val& v : r.values) {
      // Records already wrote each of these values this way and aborts on failure, so the result
      // is not tested again.
      auto j = v.to_json_unsorted();
      benchmark::DoNotOptimize(j);
    }
  }
  report(state, r.json_bytes);
}
BENCHMARK(BM_JsonWriteUnsorted);

void BM_JsonRead(benchmark::State& state) {
  const Records& r = records();
  for (auto _ : state) {
    for (const auto& j : r.json) {
      // As in BM_ValcodecDecode, the time covers building the tree and freeing it.
      auto v = Val::from_json(j);
      if (!v) std::abort();
      benchmark::DoNotOptimize(v);
    }
  }
  report(state, r.json_bytes);
}
BENCHMARK(BM_JsonRead);

}  // namespace
