#include "memory_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// A word held in part gives at most this part of its weight: one letter
// pair of a long clause, or a word held only as a part split off a longer
// one (git in GitLab) or as one of the prompt word's parts (type of
// TypeScript), is a weak match and never evidence.
constexpr double kWeakShare = 0.5;

// A memory's words as written and the parts split off them, each stemmed
// as the prompt's are, ascending.
struct MemoryWords {
  std::vector<std::string> whole;
  std::vector<std::string> parts;
};

MemoryWords memory_words(std::string_view text) {
  fts::WrittenTerms written = fts::fts_tokenize_written(text, SIZE_MAX);
  MemoryWords words;
  for (size_t t = 0; t < written.terms.size(); ++t) {
    (written.parts[t] ? words.parts : words.whole).push_back(fts::stem_token(written.terms[t]));
  }
  for (std::vector<std::string>* list : {&words.whole, &words.parts}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return words;
}

bool holds(const std::vector<std::string>& words, const std::string& term) {
  if (!fts::held_inside_words(term)) return std::ranges::binary_search(words, term);
  return std::ranges::any_of(words, [&](const std::string& word) { return fts::word_holds_term(word, term); });
}

bool holds_anyhow(const MemoryWords& words, const std::string& term) {
  return holds(words.whole, term) || holds(words.parts, term);
}

struct WeighedTerm {
  std::string term;
  double weight = 0.0;
  double held_part = 1.0;  // of the store's memories
  bool rare = false;
};

// One word of the prompt as the store weighs it: its terms (the word, or
// the letter pairs of a clause) share the word's weight, so that a clause
// weighs as one word however long it is, and its parts weigh only as a
// weak match.
struct WeighedWord {
  std::vector<WeighedTerm> terms;  // every term, held or not, each an equal share
  std::vector<std::string> parts;  // that some memory holds
  double weight = 0.0;             // the mean of its terms' weights
};

}  // namespace

std::vector<size_t> memories_that_belong(std::string_view prompt, const std::vector<RecalledMemory>& recalled,
                                         const std::optional<StoreWordCounts>& store, size_t most) {
  std::vector<size_t> belong;
  const fts::PromptReading reading = fts::read_prompt(prompt);
  const std::vector<fts::PromptWord>& words = reading.words;
  if (words.empty() || recalled.empty() || most == 0) return belong;
  std::vector<MemoryWords> held;
  held.reserve(recalled.size());
  for (const RecalledMemory& m : recalled) held.push_back(memory_words(m.text));

  const double documents = static_cast<double>(std::max<uint64_t>(1, store ? store->documents : recalled.size()));
  const auto holders_of = [&](const std::string& term) -> uint64_t {
    if (store) {
      const auto counted = store->words.find(term);
      if (counted != store->words.end()) return counted->second;
    }
    return static_cast<uint64_t>(
        std::count_if(held.begin(), held.end(), [&](const MemoryWords& words) { return holds_anyhow(words, term); }));
  };
  // BM25's idf, which stays above 0 in a store of one memory.
  const auto idf = [&](double n) { return std::log(1.0 + (documents - n + 0.5) / (n + 0.5)); };
  std::vector<WeighedWord> weighed(words.size());
  double total = 0.0;
  for (size_t word = 0; word < words.size(); ++word) {
    WeighedWord& w = weighed[word];
    bool any_held = false;
    for (const std::string& term : words[word].terms) {
      const double n = static_cast<double>(holders_of(term));
      any_held = any_held || n > 0;
      const bool rare = n > 0 && n <= std::max(kFewHolders, kRarePart * documents);
      w.terms.push_back(WeighedTerm{term, idf(n), std::min(1.0, n / documents), rare});
      w.weight += w.terms.back().weight;
    }
    for (const std::string& part : words[word].parts) {
      if (holders_of(part) > 0) w.parts.push_back(part);
    }
    // A word no memory holds, not even in part, tells nothing about which
    // memory fits and counts neither way.
    if (!any_held && w.parts.empty()) {
      w.weight = 0.0;
      continue;
    }
    w.weight /= static_cast<double>(w.terms.size());
    total += w.weight;
  }
  if (!(total > 0.0)) return belong;

  struct Fit {
    double covered = 0.0;
    size_t memory = 0;
    std::vector<bool> shared;  // by the prompt's words, each held fully
  };
  std::vector<Fit> fitting;
  for (size_t i = 0; i < recalled.size(); ++i) {
    double covered = 0.0;
    double covered_fully = 0.0;
    std::vector<bool> shared(words.size(), false);
    // Of each word held fully, the part of the store that holds its rarest
    // term this memory shares: the letter pairs of one word are one piece
    // of evidence.
    std::vector<double> rare_part(words.size(), 2.0);
    std::vector<const WeighedTerm*> rare;
    for (size_t word = 0; word < words.size(); ++word) {
      const WeighedWord& w = weighed[word];
      if (!(w.weight > 0.0)) continue;
      double share = 0.0;
      std::vector<const WeighedTerm*> rare_here;
      for (const WeighedTerm& t : w.terms) {
        if (!holds(held[i].whole, t.term)) continue;
        share += 1.0 / static_cast<double>(w.terms.size());
        if (t.rare) rare_here.push_back(&t);
      }
      // Most of a clause's weight, or the word itself: held fully.
      if (share > kWeakShare) {
        shared[word] = true;
        covered += w.weight * share;
        covered_fully += w.weight * share;
        for (const WeighedTerm* t : rare_here) {
          rare.push_back(t);
          rare_part[word] = std::min(rare_part[word], t->held_part);
        }
        continue;
      }
      const bool in_part = std::ranges::any_of(w.terms, [&](const WeighedTerm& t) { return holds(held[i].parts, t.term); }) ||
                           std::ranges::any_of(w.parts, [&](const std::string& p) { return holds_anyhow(held[i], p); });
      covered += w.weight * std::max(share, in_part ? kWeakShare : 0.0);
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
    const auto holds_all = [&](const MemoryWords& words) {
      return std::ranges::all_of(rare, [&](const WeighedTerm* w) { return holds(words.whole, w->term); });
    };
    chance_holders = std::max(chance_holders, static_cast<double>(std::ranges::count_if(held, holds_all)));
    if (chance_holders > kChanceHolders) continue;
    // One rare word alone is evidence only when it is what the prompt is
    // about: more than half of what its words weigh, held fully, half of
    // its words counted (in a long sentence, one word that a single memory
    // happens to hold is chance), and not a name in the session's own
    // material (make this faster, clean up the error handling) or one of
    // alternatives the prompt weighs (jest or jasmine?).
    // An instruction names the session's own material, whose words two
    // notes may share by chance (write a unit test for the parser: unit,
    // test); it takes three rare words at least.
    if (reading.instructs && rare_words < 3) continue;
    if (rare_words == 1 && (!(covered_fully > kCoverageNeeded * total) ||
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
