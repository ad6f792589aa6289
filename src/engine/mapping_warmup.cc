#include "engine/mapping_warmup.h"

#include <algorithm>

#include "engine/store.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::engine {

MappingWarmup warm_segment_mappings(SharedStore& shared, const std::atomic<bool>* stop) {
  MappingWarmup done;
  store::SegmentHandleCache& cache = store::SegmentHandleCache::instance();
  if (cache.capacity() == 0) return done;
  std::vector<uint64_t> ids;
  {
    StoreReadGuard guard = shared.blocking_lock();
    auto listed = store::list_segment_files(guard->dir(), guard->file_system());
    if (!listed.ok()) return done;
    ids = std::move(listed).value();
  }
  // Newest first, and no more than the cache keeps: warming more would only
  // push out the mappings warmed first.
  std::reverse(ids.begin(), ids.end());
  if (ids.size() > cache.capacity()) ids.resize(cache.capacity());
  for (uint64_t id : ids) {
    if (stop && stop->load()) break;
    std::shared_ptr<const store::MappedBytes> mapped;
    {
      // The store's folder and file system are read under the lock, which a
      // reopen takes to replace the store.
      StoreReadGuard guard = shared.blocking_lock();
      auto got = cache.mapping(guard->dir(), id, guard->file_system());
      if (!got.ok() || !*got) continue;
      mapped = std::move(got).value();
    }
    // The mapping stays valid while held here, even if the cache drops it.
    done.bytes += store::touch_mapped_pages(*mapped, stop);
    ++done.segments;
  }
  return done;
}

}  // namespace tq::engine
