// The text corpus the index and search benchmarks share, generated from a
// fixed seed so every run and every benchmark sees the same documents:
// by default 100,000 documents of 20 to 2,000 words (log-normal, mean about
// 300) drawn from a Zipf vocabulary of 50,000 made-up words, some with German
// and French diacritics; 5% of the documents are Japanese or Chinese (runs
// of kana and ideographs without spaces, their own Zipf vocabulary).
//
// Sentences start with a capital and end in ". ", clauses in ", ". The
// generator uses only its own arithmetic on a 64-bit mixer, so the texts do
// not depend on the standard library's distributions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/value/utf8.h"

namespace orvbench {

class CorpusRng {
 public:
  explicit CorpusRng(uint64_t seed) : s_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

// Ranks 0..n-1 with weight 1 / (rank + 1).
class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  size_t draw(CorpusRng& rng) const {
    const double x = rng.unit();
    const size_t i = static_cast<size_t>(std::upper_bound(cdf_.begin(), cdf_.end(), x) - cdf_.begin());
    return std::min(i, cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

struct Corpus {
  std::vector<std::string> docs;
  uint64_t bytes = 0;
  uint64_t words = 0;
};

namespace corpus_detail {

inline std::string latin_word(CorpusRng& rng, size_t rank) {
  static const char* const onsets[] = {"b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                                       "z", "st", "sch", "ch", "tr", "br", "pl", "gr", "fr", "qu", "j"};
  static const char* const vowels[] = {"a", "e", "i", "o", "u", "ei", "au", "ie", "ou", "eu",
                                       "ä", "ö", "ü", "é", "è", "ê", "à", "â", "ô", "î"};
  static const char* const codas[] = {"", "", "", "n", "r", "s", "t", "l", "ng", "ß", "x", "ç"};
  // Frequent words are short, as in real text.
  const size_t syllables = rank < 100 ? 1 : rank < 2000 ? 1 + rng.below(2) : 2 + rng.below(3);
  std::string w;
  for (size_t i = 0; i < syllables; ++i) {
    w += onsets[rng.below(std::size(onsets))];
    // Plain vowels three times in four.
    w += vowels[rng.below(4) ? rng.below(10) : 10 + rng.below(10)];
  }
  w += codas[rng.below(std::size(codas))];
  return w;
}

inline std::string cjk_word(CorpusRng& rng) {
  std::string w;
  const size_t len = 1 + rng.below(4);
  const bool kana = rng.below(2) == 0;
  for (size_t i = 0; i < len; ++i) {
    uint32_t cp;
    if (kana && rng.below(3) != 0)
      cp = rng.below(2) ? 0x3041 + static_cast<uint32_t>(rng.below(0x56)) : 0x30A1 + static_cast<uint32_t>(rng.below(0x59));
    else
      cp = 0x4E00 + static_cast<uint32_t>(rng.below(0x2000));
    orvdb::utf8::append(w, cp);
  }
  return w;
}

// Distinct words: a repeat is drawn again.
template <class Make>
std::vector<std::string> vocabulary(size_t n, CorpusRng& rng, Make make) {
  std::vector<std::string> words;
  words.reserve(n);
  std::unordered_set<std::string> seen;
  for (size_t rank = 0; words.size() < n; ++rank) {
    std::string w = make(rng, rank);
    if (!seen.insert(w).second) continue;
    words.push_back(std::move(w));
  }
  return words;
}

inline size_t doc_words(CorpusRng& rng) {
  // Log-normal with median 200 and sigma 0.9 (mean about 300), kept in [20, 2000].
  const double u1 = std::max(rng.unit(), 1e-12), u2 = rng.unit();
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  const double n = std::exp(std::log(200.0) + 0.9 * z);
  return static_cast<size_t>(std::clamp(n, 20.0, 2000.0));
}

inline void capitalize(std::string& w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
}

}  // namespace corpus_detail

inline Corpus make_corpus(size_t n_docs = 100000, uint64_t seed = 20261215) {
  using namespace corpus_detail;
  CorpusRng rng(seed);
  const std::vector<std::string> latin =
      vocabulary(50000, rng, [](CorpusRng& r, size_t rank) { return latin_word(r, rank); });
  const std::vector<std::string> cjk = vocabulary(5000, rng, [](CorpusRng& r, size_t) { return cjk_word(r); });
  const Zipf zl(latin.size()), zc(cjk.size());
  Corpus c;
  c.docs.reserve(n_docs);
  for (size_t d = 0; d < n_docs; ++d) {
    const bool east = rng.below(20) == 0;
    const size_t n = doc_words(rng);
    std::string text;
    text.reserve(n * 8);
    size_t sentence_left = 0;
    for (size_t i = 0; i < n; ++i) {
      if (east) {
        text += cjk[zc.draw(rng)];
        if (sentence_left == 0) sentence_left = 5 + rng.below(20);
        if (--sentence_left == 0 || i + 1 == n) text += "。";
        else if (rng.below(8) == 0) text += "、";
        continue;
      }
      std::string w = latin[zl.draw(rng)];
      if (sentence_left == 0) {
        capitalize(w);
        sentence_left = 5 + rng.below(20);
      }
      text += w;
      if (--sentence_left == 0 || i + 1 == n) text += i + 1 == n ? "." : ". ";
      else text += rng.below(10) == 0 ? ", " : " ";
    }
    c.bytes += text.size();
    c.words += n;
    c.docs.push_back(std::move(text));
  }
  return c;
}

}  // namespace orvbench
