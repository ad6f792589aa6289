#include "memory_fit.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <set>

#include "base/text.h"
#include "fts/tokenizer.h"

namespace tq::stdio {
namespace {

// Of the memories recalled, the part of the prompt's word weight that one
// must cover.
constexpr double kCoverageNeeded = 0.5;
// Words a prompt has whatever it is about, beyond the word search's own
// stop words: asking, pointing and joining words. A store small enough to
// be recalled whole cannot tell them common by itself.
constexpr std::string_view kPromptWords[] = {
    "about", "above", "after", "again", "all", "also", "am", "any", "anything", "because", "before", "being",
    "both", "could", "each", "ever", "every", "few", "find", "get", "give", "go", "got", "help", "here", "hey",
    "hi", "him", "how", "if", "into", "just", "know", "let", "like", "make", "me", "more", "most", "much", "must",
    "need", "no", "nor", "not", "now", "off", "often", "ok", "okay", "once", "one", "only", "other", "our", "ours",
    "out", "over", "own", "please", "really", "remind", "said", "same", "say", "should", "show", "so", "some",
    "still", "such", "tell", "than", "thank", "thanks", "them", "then", "there", "these", "they", "thing", "things",
    "this", "those", "through", "too", "under", "until", "up", "us", "use", "very", "want", "way", "we", "what",
    "when", "where", "which", "while", "who", "whom", "why", "will", "would", "yes", "your", "yours",
};

bool is_prompt_word(std::string_view token) {
  return std::find(std::begin(kPromptWords), std::end(kPromptWords), token) != std::end(kPromptWords);
}

// Scripts written with no blank between words (Chinese, Japanese, Thai and
// their neighbours), where a run of letters is a phrase and not a word.
bool written_without_blanks(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) ||    // Thai, Lao
         (c >= 0x1000 && c <= 0x109F) ||    // Myanmar
         (c >= 0x1780 && c <= 0x17FF) ||    // Khmer
         (c >= 0x2E80 && c <= 0x2FDF) ||    // CJK radicals
         (c >= 0x3005 && c <= 0x303B) ||    // ideographic marks and numbers
         (c >= 0x3040 && c <= 0x31FF) ||    // kana and its extensions
         (c >= 0x3400 && c <= 0x9FFF) ||    // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0xFF66 && c <= 0xFF9F) ||    // halfwidth katakana
         (c >= 0x20000 && c <= 0x3134F);    // CJK ideographs beyond the first plane
}

// The terms compared: each word as it is, but a run in a script written
// without blanks as the pairs of neighbouring characters it holds, which is
// how far such a run can be split without a dictionary.
std::set<std::string> comparable_terms(const std::vector<std::string>& tokens) {
  std::set<std::string> terms;
  for (const std::string& token : tokens) {
    std::vector<size_t> starts;
    bool unblanked = false;
    for (size_t at = 0; at < token.size();) {
      char32_t c = 0;
      const size_t length = base::decode_utf8_at(token, at, c);
      starts.push_back(at);
      unblanked = unblanked || (length > 0 && written_without_blanks(c));
      at += length > 0 ? length : 1;
    }
    if (!unblanked || starts.size() < 3) {
      terms.insert(token);
      continue;
    }
    starts.push_back(token.size());
    for (size_t i = 0; i + 2 < starts.size(); ++i) terms.insert(token.substr(starts[i], starts[i + 2] - starts[i]));
  }
  return terms;
}

// The prompt's words that can tell memories apart: the word search's
// reading of them, less the words every prompt has and single letters.
std::set<std::string> prompt_terms(std::string_view prompt) {
  std::vector<std::string> tokens = fts::fts_tokenize(prompt);
  std::erase_if(tokens, [](const std::string& t) { return t.size() < 2 || is_prompt_word(t); });
  fts::normalise_tokens(tokens);
  return comparable_terms(tokens);
}

std::set<std::string> memory_terms(std::string_view text) {
  std::vector<std::string> tokens = fts::fts_tokenize(text);
  fts::normalise_tokens(tokens);
  return comparable_terms(tokens);
}

// A few letters of ending either way count as the same word ("water",
// "watering"), as long as the shorter is a word of four letters or more.
constexpr size_t kShortestStem = 4;
constexpr size_t kLongestEnding = 3;

bool holds(const std::set<std::string>& terms, const std::string& term) {
  if (terms.contains(term)) return true;
  if (term.size() < kShortestStem) return false;
  for (auto it = terms.lower_bound(term); it != terms.end() && it->starts_with(term); ++it) {
    if (it->size() - term.size() <= kLongestEnding) return true;
  }
  for (size_t cut = 1; cut <= kLongestEnding && term.size() - cut >= kShortestStem; ++cut) {
    if (terms.contains(term.substr(0, term.size() - cut))) return true;
  }
  return false;
}

float median_relevance(const std::vector<RecalledMemory>& recalled) {
  std::vector<float> values;
  values.reserve(recalled.size());
  for (const RecalledMemory& m : recalled) values.push_back(m.relevance);
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  return values[middle];
}

}  // namespace

std::vector<size_t> memories_that_belong(std::string_view prompt, const std::vector<RecalledMemory>& recalled,
                                         size_t most) {
  std::vector<size_t> belong;
  const std::set<std::string> wanted = prompt_terms(prompt);
  if (wanted.empty() || recalled.empty() || most == 0) return belong;
  std::vector<std::set<std::string>> held;
  held.reserve(recalled.size());
  for (const RecalledMemory& m : recalled) held.push_back(memory_terms(m.text));

  // A word's weight: how few of the recalled memories hold it. A word none
  // holds weighs most: the prompt asks about something the store lacks.
  const double pool = static_cast<double>(recalled.size());
  std::vector<std::pair<std::string, double>> weights;
  double total = 0.0;
  for (const std::string& term : wanted) {
    const auto holders = std::count_if(held.begin(), held.end(), [&](const auto& terms) { return holds(terms, term); });
    const double weight = std::log((pool + 1.0) / (static_cast<double>(holders) + 0.5));
    weights.emplace_back(term, weight);
    total += weight;
  }
  if (!(total > 0.0)) return belong;

  const float middle = median_relevance(recalled);
  for (size_t i = 0; i < recalled.size() && belong.size() < most; ++i) {
    if (recalled[i].relevance < middle) continue;
    double covered = 0.0;
    for (const auto& [term, weight] : weights) {
      if (holds(held[i], term)) covered += weight;
    }
    if (covered >= kCoverageNeeded * total) belong.push_back(i);
  }
  return belong;
}

}  // namespace tq::stdio
