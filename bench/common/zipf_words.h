// The made-up vocabulary recall benchmarks draw their texts and queries
// from: 50,000 words spelled from sixteen syllables, ranked by Zipf's law
// with exponent 1, and queries of two words from rank 100 on (rare enough
// to select, common enough to match), and the texts of memories and of
// remembers made of twenty such words. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tq::bench {

inline constexpr uint64_t kZipfVocabulary = 50'000;
inline constexpr uint64_t kQueryWordsFrom = 100;

// Word `id` spelled from four of sixteen syllables.
inline std::string zipf_word(uint64_t id) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi",
                                           "pe", "du", "go", "fa", "zi", "bu", "ye", "ho"};
  std::string w;
  for (int i = 0; i < 4; ++i) {
    w += kSyllables[id % 16];
    id /= 16;
  }
  return w;
}

// Rank r (0-based) has weight 1 / (r + 1).
class ZipfWords {
 public:
  ZipfWords() : cdf_(kZipfVocabulary) {
    double sum = 0;
    for (uint64_t r = 0; r < kZipfVocabulary; ++r) cdf_[r] = (sum += 1.0 / static_cast<double>(r + 1));
    for (double& c : cdf_) c /= sum;
  }
  // A word rank at or above `from`.
  uint64_t draw(std::mt19937_64& rng, uint64_t from = 0) const {
    const double low = from == 0 ? 0.0 : cdf_[from - 1];
    const double u = low + (1.0 - low) * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return static_cast<uint64_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

inline const ZipfWords& zipf() {
  static const ZipfWords words;
  return words;
}

// Query `q`: the same two words in every run.
inline std::string zipf_query_text(uint64_t q) {
  std::mt19937_64 rng(q + 99);
  return zipf_word(zipf().draw(rng, kQueryWordsFrom)) + " " + zipf_word(zipf().draw(rng, kQueryWordsFrom));
}

// Memory `n`'s text: a number and twenty words, unlike every other's.
inline std::string zipf_memory_text(uint64_t n) {
  std::string text = "note " + std::to_string(n) + ":";
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 1);
  for (int i = 0; i < 20; ++i) text += " " + zipf_word(zipf().draw(rng));
  return text;
}

// The text remember call `n` saves: like a memory's, unlike any of them.
inline std::string zipf_remember_text(uint64_t n) {
  std::string text = "remembered " + std::to_string(n) + ":";
  std::mt19937_64 rng(n * 0xD1B54A32D192ED03ull + 7);
  for (int i = 0; i < 20; ++i) text += " " + zipf_word(zipf().draw(rng));
  return text;
}

}  // namespace tq::bench
