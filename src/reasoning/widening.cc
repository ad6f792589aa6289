/*
 * Asks the model for other phrasings of a question, and collects the objects found for them
 * without duplicates. A set is filled through merge, which uses index_ to find a key's place in
 * entries_, and is then read through nearest. Entries are never removed or reordered, so the
 * positions held in index_ stay valid.
 */
#include "reasoning/widening.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ranking/float_order.h"
#include "reasoning/grammars.h"
#include "reasoning/model_output.h"
#include "reasoning/prompt_texts.h"
#include "records/reasoning_records.h"

namespace tq::reasoning {

Result<std::vector<std::string>, models::CompletionError> generate_widening_variants(
    models::CompletionBackend& backend, const std::string& question) {
  std::string prompt(prompt::kSystem);
  prompt += "\n\nOriginal question: " + question;
  prompt += "\n\nGenerate up to " + std::to_string(3);
  prompt.append(prompt::kWideningClose);
  auto output = backend.complete(prompt, std::string(kWideningGrammar));
  if (!output.ok()) return make_err(std::move(output).error());
  // JSON forbids raw control characters inside strings, so those in the model's output are escaped
  // before it is read.
  auto read = records::read_widening_variants(escape_controls_in_strings(*output));
  if (!read.ok()) {
    return make_err(models::CompletionError::generation("widening variant-generation output did not parse: " +
                                                        read.error().to_string()));
  }
  std::vector<std::string> variants = std::move(read->variants);
  // The prompt only asks for the limit; it is enforced here, so five variants are cut to the first
  // three.
  if (variants.size() > 3) variants.resize(3);
  return variants;
}

void WidenedObjectSet::merge(const ObjectKey& key, ReasoningObject object, float distance) {
  auto found = index_.find(key);
  if (found == index_.end()) {
    index_.emplace(key, entries_.size());
    entries_.push_back({std::move(object), distance});
    return;
  }
  float& stored = entries_[found->second].distance;
  // Comparisons with NaN are false, so a stored NaN needs its own test; without it no real
  // distance could replace it.
  if (!std::isnan(distance) && (std::isnan(stored) || distance < stored)) stored = distance;
}

std::vector<ReasoningObject> WidenedObjectSet::nearest(size_t limit) const {
  std::vector<size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not objects: distances 0.5, 0.2, 0.5 with limit 2 give positions 1, 0, the
  // tie going to the object merged first.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ranking::total_less(entries_[a].distance, entries_[b].distance);
  });
  if (order.size() > limit) order.resize(limit);
  std::vector<ReasoningObject> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(entries_[i].object);
  return out;
}

}  // namespace tq::reasoning
