#include "models/model_settings.h"

#include <limits>

#include "base/settings.h"
#include "platform/usable_cores.h"

namespace tq::models {

uint32_t embed_threads_for_processors(unsigned processors) {
  if (processors == 0) return 2;
  if (processors >= 8) return 4;
  if (processors >= 2) return 2;
  return 1;
}

uint32_t embed_thread_count() {
  static const uint32_t threads = [] {
    const std::optional<int64_t> value = base::parse_integer(base::env_text_once("TAVELQUORN_EMBED_THREADS"));
    if (value && *value > 0 && *value <= std::numeric_limits<int32_t>::max()) return static_cast<uint32_t>(*value);
    // The processors this process may run on: pinned to fewer than the
    // machine has, more threads than those only take turns on them.
    return embed_threads_for_processors(static_cast<unsigned>(platform::usable_cores()));
  }();
  return threads;
}

bool embed_worker_threads_enabled(const std::optional<std::string>& value) { return base::read_switch(value); }

bool embed_worker_threads_enabled_now() {
  return embed_worker_threads_enabled(base::env_text_now("TAVELQUORN_EMBED_WORKER"));
}

bool rerank_parallel_enabled() { return base::read_switch(base::env_text_now("TAVELQUORN_RERANK_PARALLEL")); }

bool query_embed_cache_enabled() {
  return base::read_raw_switch(base::env_text_now("TAVELQUORN_QUERY_EMBED_CACHE"));
}

uint32_t logical_processors() {
  // The processors this process may run on: pinned or confined to a cpuset,
  // threads beyond them only take turns.
  static const uint32_t count = static_cast<uint32_t>(platform::usable_cores());
  return count;
}

uint32_t reasoning_threads() {
  const std::optional<uint64_t> value = base::parse_count(base::env_text_now("TAVELQUORN_REASONING_THREADS"));
  if (value && *value >= 1 && *value <= 64) return static_cast<uint32_t>(*value);
  return logical_processors();
}

}  // namespace tq::models
