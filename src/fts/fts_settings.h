// The process-wide full-text normalisation switch, TAVELQUORN_FTS_NORMALIZE:
// read once, on first use; on only when the value, trimmed of white space,
// is exactly "1". Reads the environment only.
#pragma once

namespace tq::fts {

bool fts_normalize_enabled();

}  // namespace tq::fts
