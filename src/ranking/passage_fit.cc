/*
 * Picks the largest passage that fits the reranker's window from a list of ever smaller settings.
 * fit_passage first tests the whole text without context: if that fits, it searches the settings
 * with context, otherwise those with cut text. The searches rely on the list's order, in which a
 * later setting never gives a longer passage.
 */
#include "ranking/passage_fit.h"

#include <cmath>

#include "ranking/text_units.h"

namespace tq::ranking {

std::vector<PassageSetting> passage_settings(uint64_t text_chars, uint64_t context_chars) {
  std::vector<PassageSetting> settings;
  // Halving 1 gives 0, which ends the loop; 12 gives 12, 6, 3, 1.
  for (uint64_t c = context_chars; c >= 1; c /= 2) settings.push_back({c, std::nullopt});
  settings.push_back({0, std::nullopt});
  uint64_t t = text_chars;
  for (;;) {
    const uint64_t previous = t;
    t = t * 85 / 100;
    settings.push_back({0, t});
    // The last cut is always 0: a length of 10 gives 8, 6, 5, 4, 3, 2, 1, 0.
    if (previous * 85 < 100) break;
  }
  return settings;
}

std::string build_passage(std::string_view before, std::string_view text, std::string_view after,
                          const PassageSetting& setting) {
  std::string passage;
  passage.append(last_chars(before, setting.context));
  passage.push_back('\n');
  passage.append(setting.text ? first_chars(text, *setting.text) : text);
  passage.push_back('\n');
  passage.append(first_chars(after, setting.context));
  return passage;
}

namespace {

// The first setting in [lo, hi] that fits, given that hi fits and that
// fitting is monotone (a shorter passage fits whenever a longer one does).
template <typename Fits>
size_t first_fitting(size_t lo, size_t hi, Fits&& fits) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

std::string fit_passage(models::RerankModel& reranker, const std::string& query, std::string_view text,
                        std::string_view before, std::string_view after, uint64_t context_chars) {
  const uint64_t length = char_count(text);
  const std::vector<PassageSetting> settings = passage_settings(length, context_chars);
  const size_t last = settings.size() - 1;
  // Ends up at the setting (0, whole text), the border between context settings and cuts.
  size_t j = 0;
  while (settings[j].context != 0 || settings[j].text) ++j;
  auto passage = [&](size_t i) { return build_passage(before, text, after, settings[i]); };
  // The last setting counts as fitting unasked, which guarantees that every search below ends.
  auto fits = [&](size_t i) { return i == last || reranker.fits(query, passage(i)); };

  if (j > 0 && fits(0)) return passage(0);
  const std::string whole = passage(j);
  const std::optional<std::pair<uint64_t, uint32_t>> counted = reranker.pair_tokens(query, whole);
  if ((counted && counted->first <= counted->second) || (!counted && reranker.fits(query, whole))) {
    if (j == 0) return whole;
    // Setting 0 has already failed here and j is known to fit, so the search covers 1 to j.
    return passage(first_fitting(1, j, fits));
  }
  if (counted) {
    // Start near the right length: the text scaled by window / count, with a margin.
    const double estimate =
        std::floor(static_cast<double>(length) * counted->second / static_cast<double>(counted->first) * 0.92);
    // For 1000 characters, 600 tokens and a window of 512 this is 785; the cuts run 850, 722, so
    // the search starts at 722.
    const uint64_t d = estimate > 0 ? static_cast<uint64_t>(estimate) : 0;
    size_t at = last;
    for (size_t i = j + 1; i <= last; ++i) {
      if (settings[i].text && *settings[i].text <= d) {
        at = i;
        break;
      }
    }
    // The estimate may miss either way: step back to longer cuts while they fit, or on to shorter
    // ones until one does.
    if (fits(at)) {
      while (at > j + 1 && fits(at - 1)) --at;
    } else {
      while (!fits(at)) ++at;
    }
    return passage(at);
  }
  // No token counts: probe ever further cuts, then halve between the probes.
  size_t lo = j + 1;
  size_t hi = last;
  // Probes j + 1, j + 3, j + 5, j + 9 and so on, capped at `last`; each failure moves `lo` past
  // it.
  for (size_t step = 0;; step = step == 0 ? 2 : step * 2) {
    const size_t probe = std::min(last, j + 1 + step);
    if (fits(probe)) {
      hi = probe;
      break;
    }
    lo = probe + 1;
  }
  return passage(first_fitting(lo, hi, fits));
}

}  // namespace tq::ranking
