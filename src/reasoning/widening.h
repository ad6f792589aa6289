// Query widening: the model call that asks for up to three other phrasings
// of the question, and the merge rule of the widened object set (one object
// per memory key, with the smallest distance seen). The recalls of the
// phrasings and the hops along edges belong to the reasoning pass.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "models/completion_backend.h"
#include "reasoning/reasoning_object.h"

namespace tq::reasoning {

// At most three phrasings, in the model's order, or the failure
// ("widening variant-generation output did not parse: ..." among them).
Result<std::vector<std::string>, models::CompletionError> generate_widening_variants(
    models::CompletionBackend& backend, const std::string& question);

// The widened set: objects in the order their keys were first merged.
class WidenedObjectSet {
 public:
  // A known key keeps its first object and takes the smaller distance (a
  // distance that is not a number never replaces one); a new key is added.
  void merge(const ObjectKey& key, ReasoningObject object, float distance);

  size_t size() const { return entries_.size(); }
  const ReasoningObject& object(size_t i) const { return entries_[i].object; }
  float distance(size_t i) const { return entries_[i].distance; }
  // The objects by distance, nearest first (a stable sort on the total
  // order), at most `limit` of them.
  std::vector<ReasoningObject> nearest(size_t limit) const;

 private:
  struct Entry {
    ReasoningObject object;
    float distance;
  };
  std::vector<Entry> entries_;
  std::map<ObjectKey, size_t> index_;
};

inline void merge_widened_object(WidenedObjectSet& set, const ObjectKey& key, ReasoningObject object,
                                 float distance) {
  set.merge(key, std::move(object), distance);
}

}  // namespace tq::reasoning
