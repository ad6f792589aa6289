// The hits of a recall answer: one RecallHitOut per ranked candidate, in
// candidate order, with the source fields, dates, edges, vault note,
// also-in files and piece position that result records show. Copies every
// text, so the candidates can be dropped afterwards. Takes no store lock;
// reads vault link graphs through the port only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "base/object_key.h"
#include "catalogue/recall_results.h"
#include "engine/recall_types.h"
#include "handlers/memory/vault_notes.h"

namespace tq::handlers {

// `piece_days`: the content day of later pieces whose own text and tags
// carry none; such a hit shows that day as a "stamp". `graphs` may be null
// (no vault notes then).
std::vector<catalogue::RecallHitOut> build_recall_hits(const std::vector<engine::RecallCandidate>& candidates,
                                                       const std::filesystem::path& store_dir,
                                                       const std::map<ObjectKey, int64_t>& piece_days,
                                                       VaultGraphs* graphs);

// 1 - d/2 of a squared distance between unit vectors: the cosine
// similarity, in 32-bit floating point and not clamped.
float hit_relevance(float distance);

}  // namespace tq::handlers
