// `RankingStore`: what the ranking pass needs of the open store, as one
// interface the store implements. The pass runs on the thread that holds the
// store (shared or exclusive) for the whole recall; every method is called
// under that hold and none takes a lock of its own, except the two counters,
// which are atomic, and the load time, which goes to the recall's own
// timings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "ranking/memory_object.h"
#include "ranking/ranking_settings.h"
#include "base/engine_error.h"

namespace tq::ranking {

class RankingStore {
 public:
  virtual ~RankingStore() = default;

  // The store's ranking settings (fixed after start-up).
  virtual const RankingSettings& ranking_settings() const = 0;

  // Membership of the live memories tagged exactly "role:user", and of the
  // live memories whose record carries the prompt-injection flag.
  virtual bool is_user_role_key(const ObjectKey& key) const = 0;
  virtual bool is_injection_key(const ObjectKey& key) const = 0;

  // The ordered set of memory object keys: the greatest key below `key`,
  // and the smallest key above it.
  virtual std::optional<ObjectKey> memory_key_before(const ObjectKey& key) const = 0;
  virtual std::optional<ObjectKey> memory_key_after(const ObjectKey& key) const = 0;

  // The memory-group view of a live memory object; none when the key is no
  // live memory, its record is no data record or has no memory-group section.
  virtual EngineResult<std::optional<MemoryGroupView>> object_detail(const ObjectKey& key) const = 0;
  // The partition of a live key; none when it is missing, deleted or unreadable.
  virtual std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const = 0;
  // The key's newest record as a memory object; none when there is none.
  virtual EngineResult<std::optional<MemoryObject>> load_object(const ObjectKey& key) const = 0;

  // Adds to `load_us` of the recall's timings.
  virtual void add_load_us(uint64_t micros) = 0;

  // The store's `rerank_stalled_skips` and `rerank_errors` counters.
  virtual void count_rerank_stalled_skip() = 0;
  virtual void count_rerank_error() = 0;
  // Adds to the store's reranking-time counter (microseconds).
  virtual void add_rerank_us(uint64_t micros) = 0;
};

}  // namespace tq::ranking
