// The backlink bonus of recall: among the hits of one note vault, each note
// rises by a share (the weight) of the score of the best-scoring hit note it
// links to or that links to it, using the vault's saved link graph. Off
// unless TAVELQUORN_BACKLINK_SIGNAL switches it on; when on, recall fetches
// three times as many candidates, and the bonus re-sorts and cuts them back.
// Runs on recall's thread; takes no lock but the graph cache's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/link_graph.h"

namespace tq::ingest {

inline constexpr float kDefaultBacklinkWeight = 0.15f;

// What the bonus reads and changes of a recall candidate; `origin` lets the
// caller find its own record again.
struct BacklinkCandidate {
  std::optional<std::string> connector_id;
  std::string source_path;
  float score = 0.0f;
  size_t origin = 0;
};

// TAVELQUORN_BACKLINK_SIGNAL, read at every call: 0 (off) when unset, empty,
// "0", "off" or "false"; 0.15 for "1", "on" or "true"; else the value when it
// parses as a finite float above 0.
float backlink_signal_weight();
float backlink_weight_from(const std::optional<std::string>& value);

// The candidates with every vault note's pieces raised by its bonus, sorted
// by score (highest first, ties keep their order) and cut to `requested`.
std::vector<BacklinkCandidate> backlink_bonus(const std::filesystem::path& data_dir,
                                              std::vector<BacklinkCandidate> candidates, size_t requested,
                                              float weight);

// One vault's (path, best score) pairs with their new scores, highest first.
std::vector<std::pair<std::string, float>> rescore_vault_notes(std::vector<std::pair<std::string, float>> pairs,
                                                               const LinkGraph& graph, float weight);

}  // namespace tq::ingest
