// Which of the memories a recall found belong to the prompt the hook adds
// them to. The nearest memories of any prompt are never far in an
// embedder's terms: common words alone carry ordinary paragraphs close to
// a prompt about something else, and how close differs from one model to
// the next. So a memory belongs only when both of recall's readings agree:
// its words cover at least half of what the prompt's words say, each word
// weighed by how rare it is among the memories recalled (a word most of
// them hold tells nothing apart), and the embedder places it at or above
// the middle of the same memories' relevance. Words are read as the word
// search reads them; a run of a script written without blanks between
// words (Chinese, Japanese, Thai) counts by its pairs of neighbouring
// characters, so that it still has words to weigh. A prompt whose words the
// store does not hold, or that is mostly words every prompt has, adds
// nothing. Pure functions on the recall's answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::stdio {

struct RecalledMemory {
  float relevance = 0.0f;
  std::string text;
};

// The positions in `recalled` (ascending) of the memories that belong to
// `prompt`, at most `most` of them.
std::vector<size_t> memories_that_belong(std::string_view prompt, const std::vector<RecalledMemory>& recalled,
                                         size_t most);

}  // namespace tq::stdio
