/*
 * Turns links between notes into score increases and re-orders the candidates by them. The bonus
 * is worked out per connector: pieces are folded into one best score per path, the paths are
 * rescored against that connector's link graph, and each note's increase is then added to its
 * pieces. Candidates without a connector id, or whose connector has no graph, keep their score but
 * still take part in the final sort and cut.
 */
#include "ingest/backlink_bonus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "base/settings.h"
#include "base/text.h"
#include "notes/note_index.h"

namespace tq::ingest {

float backlink_weight_from(const std::optional<std::string>& value) {
  if (!value) return 0.0f;
  const std::string v = base::ascii_lower(base::trim_unicode_space(*value));
  if (v.empty() || v == "0" || v == "off" || v == "false") return 0.0f;
  // A bare "1" is a switch and gives 0.15, while "1.0" goes through the parser below and gives a
  // weight of 1.
  if (v == "1" || v == "on" || v == "true") return kDefaultBacklinkWeight;
  std::string_view text = v;
  if (text.starts_with('+')) text.remove_prefix(1);
  float parsed = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be used up, so "0.2x" means off rather than 0.2.
  if (ec != std::errc() || end != text.data() + text.size()) return 0.0f;
  // from_chars also reads "inf" and "nan", which are turned away here along with zero and negative
  // numbers.
  if (!std::isfinite(parsed) || !(parsed > 0.0f)) return 0.0f;
  return parsed;
}

float backlink_signal_weight() { return backlink_weight_from(base::env_text_now("TAVELQUORN_BACKLINK_SIGNAL")); }

std::vector<std::pair<std::string, float>> rescore_vault_notes(std::vector<std::pair<std::string, float>> pairs,
                                                               const LinkGraph& graph, float weight) {
  if (pairs.size() < 2 || !(weight > 0.0f)) return pairs;
  float n = std::numeric_limits<float>::lowest();
  for (const auto& [path, score] : pairs) {
    if (!std::isnan(score) && score > n) n = score;
  }
  // n is a divisor below: the floor keeps it positive when the scores are all zero, negative or
  // NaN.
  n = std::max(n, 1.1920929e-7f);
  std::unordered_map<std::string, float> normalized;
  // Neighbours are looked up in these scores from before the bonus, so a raised note does not lift
  // its neighbours further and the order of the loop below does not matter.
  for (const auto& [path, score] : pairs) normalized[notes::note_path_key(path)] = score / n;
  std::vector<std::pair<std::string, float>> out;
  out.reserve(pairs.size());
  for (const auto& [path, score] : pairs) {
    const std::string own_key = notes::note_path_key(path);
    std::vector<std::string> neighbours;
    if (const std::optional<uint32_t> number = find_graph_note(graph, path); number && *number < graph.out.size()) {
      for (uint32_t target : graph.out[*number]) {
        if (target < graph.notes.size()) neighbours.push_back(graph.notes[target]);
      }
    }
    for (std::string& back : backlinks_of(graph, path)) neighbours.push_back(std::move(back));
    float m = 0.0f;
    for (const std::string& neighbour : neighbours) {
      const std::string key = notes::note_path_key(neighbour);
      if (key == own_key) continue;
      const auto it = normalized.find(key);
      // Only the best neighbour counts, however many there are. m starts at 0, so a neighbour with
      // a negative or NaN score adds nothing.
      if (it != normalized.end() && it->second > m) m = it->second;
    }
    // With linked notes at 0.8 and 0.4 and weight 0.15, n is 0.8 and the shares are 1 and 0.5: the
    // first gains 0.5 * 0.15 * 0.8 = 0.06 and ends at 0.86, the second gains 0.12 and ends at
    // 0.52.
    const float bonus = (m * weight) * n;
    out.emplace_back(path, score + bonus);
  }
  const auto rank = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return rank(a.second) > rank(b.second); });
  return out;
}

std::vector<BacklinkCandidate> backlink_bonus(const std::filesystem::path& data_dir,
                                              std::vector<BacklinkCandidate> candidates, size_t requested,
                                              float weight) {
  if (weight > 0.0f) {
    std::set<std::string> connectors;
    for (const BacklinkCandidate& c : candidates) {
      if (c.connector_id) connectors.insert(*c.connector_id);
    }
    for (const std::string& connector : connectors) {
      const std::shared_ptr<const LinkGraph> graph = load_link_graph(data_dir, connector);
      if (!graph) continue;
      std::map<std::string, float> best;
      for (const BacklinkCandidate& c : candidates) {
        if (c.connector_id != connector) continue;
        // The -infinity stays when every piece of the note is NaN; the increase worked out below
        // is then not finite and is not applied.
        auto [it, inserted] = best.emplace(c.source_path, -std::numeric_limits<float>::infinity());
        if (!std::isnan(c.score) && c.score > it->second) it->second = c.score;
      }
      std::vector<std::pair<std::string, float>> pairs(best.begin(), best.end());
      std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });  // no NaN: skipped above
      std::unordered_map<std::string, float> rescored;
      for (auto& [path, score] : rescore_vault_notes(pairs, *graph, weight)) rescored[path] = score;
      for (BacklinkCandidate& c : candidates) {
        if (c.connector_id != connector) continue;
        const auto b = best.find(c.source_path);
        const auto r = rescored.find(c.source_path);
        if (b == best.end() || r == rescored.end()) continue;
        // Each piece rises by what the note's best piece gained, which keeps the distances between
        // them: when 0.4 goes to 0.52, a piece at 0.3 goes to 0.42.
        const float increase = r->second - b->second;
        if (std::isfinite(increase)) c.score = increase + c.score;
      }
    }
  }
  // A NaN score sorts last, so the order stays a strict weak one.
  const auto rank = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const BacklinkCandidate& a, const BacklinkCandidate& b) { return rank(a.score) > rank(b.score); });
  // The cut follows the sort so that a candidate raised from beyond `requested` can still get in.
  if (candidates.size() > requested) candidates.resize(requested);
  return candidates;
}

}  // namespace tq::ingest
