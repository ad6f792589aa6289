#include "memory_fit.h"

#include <algorithm>
#include <cmath>

#include "fts/prompt_terms.h"
#include "fts/tokenizer.h"

namespace tq::stdio {
namespace {

// The part of the prompt's word weight that a memory's shared words must
// carry.
constexpr double kCoverageNeeded = 0.5;
// How many of the store's memories the shared rare words may pick out by
// chance, at most.
constexpr double kChanceHolders = 1.0;
// A word is rare when at most this part of the store's memories hold it
// (or two of them, in a small store). Common words say little
// about one memory and go together in many (the same licence, the same
// changelog), so they are no evidence, however many are shared.
constexpr double kRarePart = 0.05;
constexpr double kFewHolders = 2.0;
// A memory that belongs by other shared words than the best one's and
// carries at least this part of its weight makes the prompt's subject
// unsure.
constexpr double kNearBest = 0.8;

// A memory's words, stemmed as the prompt's are.
std::vector<std::string> memory_words(std::string_view text) {
  std::vector<std::string> words = fts::fts_tokenize(text);
  for (std::string& word : words) word = fts::stem_token(word);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

bool holds(const std::vector<std::string>& words, const std::string& term) {
  return std::ranges::any_of(words, [&](const std::string& word) { return fts::word_holds_term(word, term); });
}

struct WeighedTerm {
  std::string term;
  size_t word = 0;  // its position in the prompt's words
  double weight = 0.0;
  double held_part = 1.0;  // of the store's memories
  bool rare = false;
};

}  // namespace

std::vector<size_t> memories_that_belong(std::string_view prompt, const std::vector<RecalledMemory>& recalled,
                                         const std::optional<StoreWordCounts>& store, size_t most) {
  std::vector<size_t> belong;
  const fts::PromptReading reading = fts::read_prompt(prompt);
  const std::vector<fts::PromptWord>& words = reading.words;
  if (words.empty() || recalled.empty() || most == 0) return belong;
  std::vector<std::vector<std::string>> held;
  held.reserve(recalled.size());
  for (const RecalledMemory& m : recalled) held.push_back(memory_words(m.text));

  const double documents = static_cast<double>(std::max<uint64_t>(1, store ? store->documents : recalled.size()));
  std::vector<WeighedTerm> weighed;
  double total = 0.0;
  for (size_t word = 0; word < words.size(); ++word) {
    for (const std::string& term : words[word].terms) {
      uint64_t holders = 0;
      const auto counted = store ? store->words.find(term) : std::map<std::string, uint64_t>::const_iterator();
      if (store && counted != store->words.end()) {
        holders = counted->second;
      } else {
        holders = static_cast<uint64_t>(
            std::count_if(held.begin(), held.end(), [&](const auto& words) { return holds(words, term); }));
      }
      if (holders == 0) continue;
      const double n = static_cast<double>(holders);
      // BM25's idf, which stays above 0 in a store of one memory.
      const double weight = std::log(1.0 + (documents - n + 0.5) / (n + 0.5));
      const bool rare = n <= std::max(kFewHolders, kRarePart * documents);
      weighed.push_back(WeighedTerm{term, word, weight, std::min(1.0, n / documents), rare});
      total += weight;
    }
  }
  if (!(total > 0.0)) return belong;

  struct Fit {
    double covered = 0.0;
    size_t memory = 0;
    std::vector<bool> shared;  // by the prompt's words
  };
  std::vector<Fit> fitting;
  for (size_t i = 0; i < recalled.size(); ++i) {
    double covered = 0.0;
    std::vector<bool> shared(words.size(), false);
    // Of each word, the part of the store that holds its rarest term this
    // memory shares: the letter pairs of one word are one piece of
    // evidence.
    std::vector<double> rare_part(words.size(), 2.0);
    std::vector<const WeighedTerm*> rare;
    for (const WeighedTerm& w : weighed) {
      if (!holds(held[i], w.term)) continue;
      covered += w.weight;
      shared[w.word] = true;
      if (w.rare) {
        rare.push_back(&w);
        rare_part[w.word] = std::min(rare_part[w.word], w.held_part);
      }
    }
    if (rare.empty() || covered < kCoverageNeeded * total) continue;
    double chance_holders = documents;  // of the shared rare words together
    size_t rare_words = 0;
    for (const double part : rare_part) {
      if (part > 1.0) continue;
      chance_holders *= part;
      ++rare_words;
    }
    // Words are not independent (the same passage in several texts), so
    // the memories recalled that hold every one of them count too: the
    // store holds at least those.
    const auto holds_all = [&](const std::vector<std::string>& words) {
      return std::ranges::all_of(rare, [&](const WeighedTerm* w) { return holds(words, w->term); });
    };
    chance_holders = std::max(chance_holders, static_cast<double>(std::ranges::count_if(held, holds_all)));
    if (chance_holders > kChanceHolders) continue;
    // One rare word alone is evidence only when it is what the prompt is
    // about: more than half of what its words weigh, half of its words
    // counted (in a long sentence, one word that a single memory happens to
    // hold is chance), and not a name in the session's own material (make
    // this faster, clean up the error handling) or one of alternatives the
    // prompt weighs (jest or jasmine?).
    if (rare_words == 1 && (!(covered > kCoverageNeeded * total) ||
                            2 * static_cast<size_t>(std::ranges::count(shared, true)) < words.size() ||
                            reading.about_the_session || reading.names_alternatives)) {
      continue;
    }
    fitting.push_back(Fit{covered, i, std::move(shared)});
  }
  if (fitting.empty()) return belong;
  std::stable_sort(fitting.begin(), fitting.end(), [](const Fit& a, const Fit& b) { return a.covered > b.covered; });
  // The memories that share the very words the best one shares hold the
  // same thing (a passage in several texts, a note and its copy); one that
  // shares other words nearly as well tells of another subject the prompt
  // may be about, and then the hook cannot tell which.
  const Fit& best = fitting.front();
  for (const Fit& fit : fitting) {
    if (fit.shared == best.shared) {
      if (belong.size() < most) belong.push_back(fit.memory);
    } else if (fit.covered >= kNearBest * best.covered) {
      return {};
    }
  }
  std::sort(belong.begin(), belong.end());
  return belong;
}

}  // namespace tq::stdio
