// The simple tokenizer of the TOKEN and FULLTEXT indexes over documents of
// mixed Latin and CJK text (about 1 MiB in ~600-byte documents, made
// deterministically), with and without case folding; Latin-only and CJK-only
// documents beside them for comparison. Throughput counts the documents' bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/index/textindex.h"
#include "engine/value/utf8.h"

namespace {

using orvdb::val::Val;

enum Mix { kMixed = 0, kLatin = 1, kCjk = 2 };

// Accented Latin, Greek and Cyrillic words and ones in capitals stand beside plain ASCII, so case
// folding meets both one-byte and multi-byte letters.
const char* const kWords[] = {
    "the",   "index", "Straße", "Müller", "café",    "naïve", "über",  "Ærø",    "déjà",  "vu",
    "Hello", "WORLD", "data_1", "2024",   "résumé",  "ABC",   "x²",    "Œuvre",  "señor", "Zürich",
    "of",    "and",   "value",  "token",  "TRIGRAM", "ñu",    "façade", "Ελλάδα", "Москва", "år",
};
// The space is listed four times among eleven entries, so it follows about 4 words in 11.
const char* const kPunct[] = {" ", " ", " ", " ", ", ", ". ", "; ", " - ", " (", ") ", "\n"};
const char* const kCjkPunct[] = {"、", "。", "・", "「", "」", " "};

// Appends 2 to 9 code points with no separator between them: about 60% ideographs, 30% hiragana
// and 10% katakana. Each takes three bytes in UTF-8, so a run adds 6 to 27 bytes.
void add_cjk_run(std::string& out, std::mt19937& rng) {
  size_t len = 2 + rng() % 8;
  for (size_t i = 0; i < len; ++i) {
    uint32_t r = rng() % 10;
    uint32_t cp = r < 6 ? 0x4E00 + rng() % 0x5000      // ideographs
                  : r < 9 ? 0x3041 + rng() % 0x56      // hiragana
                          : 0x30A1 + rng() % 0x59;     // katakana
    orvdb::utf8::append(out, cp);
  }
}

// The fixed seed gives the same documents for the same arguments. A document stops at the first
// whole piece that reaches its target of 200 to 999 bytes, so both it and the total can run
// slightly over; `*bytes` receives the real sum, which the throughput needs.
std::vector<Val> make_docs(Mix mix, size_t total_bytes, size_t* bytes) {
  std::mt19937 rng(7);
  std::vector<Val> docs;
  *bytes = 0;
  while (*bytes < total_bytes) {
    std::string d;
    size_t target = 200 + rng() % 800;
    while (d.size() < target) {
      // In the mixed case about one piece in three is a CJK run; the other mixes draw no random
      // number here.
      bool cjk = mix == kCjk || (mix == kMixed && rng() % 3 == 0);
      if (cjk) {
        add_cjk_run(d, rng);
        d += kCjkPunct[rng() % std::size(kCjkPunct)];
      } else {
        d += kWords[rng() % std::size(kWords)];
        d += kPunct[rng() % std::size(kPunct)];
      }
    }
    *bytes += d.size();
    docs.emplace_back(std::move(d));
  }
  return docs;
}

void BM_SimpleTokens(benchmark::State& state) {
  const auto mix = static_cast<Mix>(state.range(0));
  const bool casefold = state.range(1) != 0;
  size_t bytes = 0;
  std::vector<Val> docs = make_docs(mix, 1 << 20, &bytes);
  // Summed over all iterations, hence the division by iterations times documents below.
  size_t tokens = 0;
  for (auto _ : state) {
    for (const Val& d : docs) {
      auto t = orvdb::textindex::simple_tokens(d, casefold);
      tokens += t.size();
      benchmark::DoNotOptimize(t.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["tokens/doc"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * docs.size());
  state.SetLabel(std::string(mix == kMixed ? "mixed" : mix == kLatin ? "latin" : "cjk") +
                 (casefold ? " casefold" : " as-is"));
}
BENCHMARK(BM_SimpleTokens)->ArgsProduct({{kMixed, kLatin, kCjk}, {0, 1}})->ArgNames({"mix", "casefold"});

}  // namespace
