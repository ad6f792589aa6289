// Which of the memories a recall found belong to the prompt the hook adds
// them to. The nearest memories of any prompt are never far in an
// embedder's terms, and how near says little once the embedder does not
// know the prompt's language, so the judgment is by words alone (read as
// fts/prompt_terms.h reads them), each weighed by how rare it is in the
// whole store (BM25's idf of the n of the store's N memories that hold
// it). A clause written without blanks weighs as one word, its letter
// pairs sharing that weight, and a memory holds it when it holds most of
// them; one that holds fewer, or holds a word only as a part split off a
// longer one (git of GitLab) or holds only the word's own parts (type of
// TypeScript), matches it weakly: half its weight at most, and never
// evidence. A word no memory holds, not even in part, tells nothing about
// which memory fits and counts neither way. A memory belongs when the
// words it shares with the prompt are both
// - most of what the prompt says (half of its words' weight), and
// - rare enough that they pick out one of the store's memories at
//   most: of the shared words, those that few memories hold (a twentieth
//   of the store at most) are the evidence, and the N memories times the
//   part of them holding each such word, multiplied over those words, must
//   be no more than one. Common words are no evidence, however many are
//   shared: they go together in many memories. So a short instruction of
//   common words adds nothing, while one word only a note holds
//   ("dentist") finds that note.
// One rare word alone must also be the prompt's subject: more than half of
// its words' weight and half of its words at least, in a prompt that is
// neither about the session's own material ("make this faster", "clean up
// the error handling") nor weighs alternatives ("jest or jasmine?"); a
// prompt that opens with an instruction needs three rare words at least.
// Of the memories that belong, the best is added with those that share the
// very same words; when one belongs by other words nearly as well, the
// prompt's subject is unsure and nothing is. Pure functions on the
// recall's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::stdio {

struct RecalledMemory {
  float relevance = 0.0f;
  std::string text;
};

// How many of the store's memories hold each of the prompt's words, as the
// daemon counted them with its recall.
struct StoreWordCounts {
  uint64_t documents = 0;
  std::map<std::string, uint64_t> words;
};

// The positions in `recalled` (ascending) of the memories that belong to
// `prompt`, at most `most` of them. Without the store's counts (a daemon
// that gives none) words are weighed among the recalled memories.
std::vector<size_t> memories_that_belong(std::string_view prompt, const std::vector<RecalledMemory>& recalled,
                                         const std::optional<StoreWordCounts>& store, size_t most);

}  // namespace tq::stdio
