// Fitting one rank group's passage into the reranker's window: the passage
// is the end of the text before, a line feed, the group's text, a line feed
// and the start of the text after; the context is halved, then the text cut
// to 85 %, 72 %, ... until the reranker says the pair fits. Asks the
// reranker about token counts only, never for scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/reranker.h"

namespace tq::ranking {

// (context characters on each side, text characters; none: the whole text).
struct PassageSetting {
  uint64_t context = 0;
  std::optional<uint64_t> text;
  bool operator==(const PassageSetting&) const = default;
};

// The settings in order: (c, all), (c/2, all), ... (1, all), (0, all) —
// from (0, all) when c is 0 — then (0, t) for t = L x 85 / 100 repeated,
// ending with the step whose previous value x 85 was below 100.
std::vector<PassageSetting> passage_settings(uint64_t text_chars, uint64_t context_chars);

std::string build_passage(std::string_view before, std::string_view text, std::string_view after,
                          const PassageSetting& setting);

// The passage of the first setting that fits (the last setting, no context
// and an empty text part, fits without asking). `context_chars` is 0 for a
// condensed excerpt, whose sides are empty.
std::string fit_passage(models::RerankModel& reranker, const std::string& query, std::string_view text,
                        std::string_view before, std::string_view after, uint64_t context_chars);

}  // namespace tq::ranking
