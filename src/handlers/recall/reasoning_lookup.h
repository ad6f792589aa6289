// How the reasoning pass of recall fetches one memory the model asked to
// see, from a plain worker thread: the store is taken for this one lookup,
// and a memory outside the required partition, in a skipped partition or
// carrying a skipped tag is not shown (nor counted as read).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "handlers/result_helpers.h"

namespace tq::handlers {

// Store: load_object(key) -> a result whose value is an optional view with
// `partition` (ObjectKey) and `tags` (list of text); note_access(keys).
template <typename Store, typename Key>
auto load_reasoning_candidate(Store& store, const Key& key, const std::optional<ObjectKey>& required_partition,
                              const std::set<ObjectKey>& skipped_partitions,
                              const std::vector<std::string>& skipped_tags)
    -> std::remove_cvref_t<decltype(store.load_object(key).value())> {
  auto loaded = store.load_object(key);
  if (!loaded.ok() || !loaded.value()) return std::nullopt;
  auto view = std::move(loaded).value();
  if (required_partition && view->partition != *required_partition) return std::nullopt;
  if (skipped_partitions.count(view->partition)) return std::nullopt;
  if (any_tag_matches(skipped_tags, view->tags)) return std::nullopt;
  store.note_access(std::vector<Key>{key});
  return view;
}

// Takes the store with lock(shared) on the calling thread (never a runtime
// worker), looks the memory up, and releases the store before returning.
template <typename SharedStore, typename Key>
auto with_store_blocking(SharedStore& shared, const Key& key, const std::optional<ObjectKey>& required_partition,
                         const std::set<ObjectKey>& skipped_partitions, const std::vector<std::string>& skipped_tags) {
  auto guard = shared.blocking_lock();
  return load_reasoning_candidate(*guard, key, required_partition, skipped_partitions, skipped_tags);
}

}  // namespace tq::handlers
