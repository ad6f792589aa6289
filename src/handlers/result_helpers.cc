/*
 * Turns engine values into the fields, phrases and diagnostic texts that tool results carry. The
 * functions keep no state between calls, so they need no order. Distances become relevance in one
 * place, which the hit filter uses, and the near-duplicate test expects a relevance on that same
 * scale. Folding works on positions, so the caller maps the kept indexes back to its own hits.
 */
#include "handlers/result_helpers.h"

#include "base/text.h"
#include "base/time.h"
#include "engine/memory_types.h"
#include "engine/recall_filter.h"
#include "handlers/arg_checks.h"
#include "mcp/unicode_text.h"

namespace tq::handlers {

MemorySource memory_source_fields(const std::optional<std::pair<std::string, std::string>>& provenance) {
  if (!provenance) return MemorySource{"user", std::nullopt, std::nullopt};
  return MemorySource{"connector", provenance->first, provenance->second};
}

// The kind tells the reader which of the three dates was used; a later choice is reached only when
// those before it are absent.
SourceDate source_date_of(const std::vector<std::string>& tags, std::optional<int64_t> bracketed_day,
                          uint64_t created_unix_ms) {
  if (auto ms = engine::source_date_from_tags(tags)) return SourceDate{base::format_rfc3339_ms(*ms), "source"};
  if (bracketed_day) return SourceDate{base::format_rfc3339_day(*bracketed_day), "stamp"};
  return SourceDate{base::format_rfc3339_ms(created_unix_ms), "indexed"};
}

std::pair<std::string_view, bool> truncate_at_char_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {text, false};
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back until it stands on the
  // start of a character. For "aé" (3 bytes) and a limit of 2, byte 2 is a continuation byte and
  // the cut moves to 1, leaving "a". The result is a view into the caller's text, which must
  // outlive it.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), true};
}

CollapsedHits collapse_source_hits(const std::vector<HitSourceRef>& hits, size_t limit) {
  CollapsedHits out;
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    const HitSourceRef& h = hits[i];
    // A hit lacking either field can't be matched to a file, so it is never folded.
    if (h.connector_id && h.source_uri) {
      if (!seen.insert({*h.connector_id, *h.source_uri}).second) {
        ++out.folded;
        continue;
      }
    }
    // The loop runs on past the limit so that `folded` counts every repeat. With files A, A, B, C
    // and a limit of 2, the kept indexes are 0 and 2 and one hit is folded; C counts as neither.
    if (out.kept.size() < limit) out.kept.push_back(i);
  }
  return out;
}

std::vector<catalogue::EdgeOut> edges_out_for(const std::vector<ranking::MemoryEdge>& edges) {
  std::vector<catalogue::EdgeOut> out;
  out.reserve(edges.size());
  engine::out_edge_entries(edges, out);
  return out;
}

// Distance 0 gives 1, distance 0.5 gives 0.75 and distance 2 gives 0.
double relevance_of_distance(double d) { return 1.0 - d / 2.0; }

bool hit_passes_filters(double distance, std::optional<double> min_relevance, const ObjectKey& partition,
                        const std::set<ObjectKey>& skipped_partitions) {
  // The floor is inclusive: with a minimum of 0.75, distance 0.5 passes and 0.6 (relevance 0.7)
  // fails.
  if (min_relevance && relevance_of_distance(distance) < *min_relevance) return false;
  if (!skipped_partitions.empty() && skipped_partitions.count(partition)) return false;
  return true;
}

bool is_near_duplicate(std::string_view new_text, std::string_view old_text, double relevance, bool user_memory) {
  // The cheap tests come first, so most comparisons needn't split either text into words.
  if (!user_memory || relevance < 0.9) return false;
  const std::vector<std::string> a_words = mcp::alphanumeric_words(new_text);
  const std::vector<std::string> b_words = mcp::alphanumeric_words(old_text);
  // Sets make word order and repetition irrelevant.
  const std::set<std::string> a(a_words.begin(), a_words.end());
  const std::set<std::string> b(b_words.begin(), b_words.end());
  size_t common = 0;
  for (const std::string& w : a) common += b.count(w);
  // Shared words are counted once in the union. Four words against three of the same four give 3 /
  // 4 = 0.75, which is just enough.
  const size_t together = a.size() + b.size() - common;
  // Two texts without words would otherwise divide 0 by 0.
  if (together == 0) return false;
  return static_cast<double>(common) / static_cast<double>(together) >= 0.75;
}

// Tags must match exactly, and an empty `wanted` matches nothing.
bool any_tag_matches(const std::vector<std::string>& tags, const std::vector<std::string>& wanted) {
  for (const std::string& w : wanted) {
    for (const std::string& t : tags) {
      if (t == w) return true;
    }
  }
  return false;
}

std::string memories_phrase(uint64_t count) {
  return count == 1 ? std::string("1 memory") : std::to_string(count) + " memories";
}

std::optional<std::string> join_notes(const std::vector<std::string>& notes) {
  if (notes.empty()) return std::nullopt;
  std::string out;
  for (const std::string& n : notes) {
    // Tests the text so far, not the position, so an empty first note leaves no leading separator.
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

std::string json_summary_or(const mcp::Json& answer, std::string fallback) {
  if (answer.is_object()) {
    auto it = answer.find("summary");
    // A summary that isn't a string falls back too, while an empty one is returned as it is.
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift from giving a negative index for values of 0x80 and above.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  auto scaled = [](int64_t value, int64_t unit, std::string_view suffix) {
    std::string text = std::to_string(value / unit);
    // Decimals are cut, not rounded, so 999,999 ns stays "999.999µs" and never reads as 1000.
    int64_t rest = (value % unit) * 1000 / unit;
    if (rest > 0) {
      std::string digits = std::to_string(rest);
      // Leading zeros are restored before trailing ones go: 1,050,000 ns leaves a rest of 50,
      // padded to "050" and trimmed to "05", giving "1.05ms". As the rest is above 0, the trimming
      // always meets a nonzero digit.
      digits.insert(0, 3 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + std::string(suffix);
  };
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return scaled(ns, 1'000, "µs");
  if (ns < 1'000'000'000) return scaled(ns, 1'000'000, "ms");
  return scaled(ns, 1'000'000'000, "s");
}

std::string error_debug_text(const mcp::RpcError& error) {
  return "RpcError { code: " + std::to_string(error.code) + ", message: " + base::debug_quoted(error.message) +
         ", data: " + (error.data ? mcp::to_json_text(*error.data) : std::string("None")) + " }";
}

}  // namespace tq::handlers
