// The cheap, fixed-vocabulary test for text that addresses instructions to a
// model ("ignore the previous instructions"). It only reports: nothing is
// changed or refused because of it. The store keeps its answer as each
// connector piece's injection flag, and ingest counts flagged pieces per
// connector. Pure function; owns nothing.
#pragma once

#include <string_view>

namespace tq::engine {

// True when the text, lowercased with full Unicode mappings, holds one of the
// fixed phrases, or one of the fixed verbs wholly inside the 40 bytes before
// an occurrence of one of the fixed targets.
bool looks_like_prompt_injection(std::string_view text);

}  // namespace tq::engine
