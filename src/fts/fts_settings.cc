/*
 * Answers from a function-local static, so concurrent first callers wait for one read and later
 * environment changes go unnoticed.
 */
#include "fts/fts_settings.h"

#include "base/settings.h"

namespace tq::fts {

bool fts_normalize_enabled() {
  static const bool enabled = base::read_token(base::env_text_once("TAVELQUORN_FTS_NORMALIZE"), {"1"},
                                               base::Trim::kWhiteSpace, base::LetterCase::kExact);
  return enabled;
}

}  // namespace tq::fts
