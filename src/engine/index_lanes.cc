// The lanes of a run of commits: the store's pointer to the queue while they
// are open, and the queued writes made on the store's worker pool, one
// thread for each index, so that each index takes them in commit order.
#include "engine/index_lanes.h"

#include <utility>

#include "engine/store.h"

namespace tq::engine {

IndexLanes::IndexLanes(Store& store) : store_(store) { store_.queued_index_writes_ = &queued_; }

IndexLanes::~IndexLanes() { finish(); }

void IndexLanes::beside(const std::function<void()>& work) {
  QueuedIndexWrites ready = std::exchange(queued_, {});
  write(ready, &work);
}

void IndexLanes::finish() {
  if (!open_) return;
  open_ = false;
  store_.queued_index_writes_ = nullptr;
  write(queued_, nullptr);
  queued_ = {};
}

void IndexLanes::write(QueuedIndexWrites& writes, const std::function<void()>* work) {
  if (writes.empty()) {
    if (work) (*work)();
    return;
  }
  const auto texts = [&] {
    for (const QueuedIndexWrites::Text& text : writes.texts) store_.write_text_index(text.key, text.text);
  };
  const auto vectors = [&] {
    for (const QueuedIndexWrites::Vector& vector : writes.vectors)
      store_.write_vector_index(vector.key, vector.fp16 ? &*vector.fp16 : nullptr);
  };
  // The caller's work first, so that the thread that claims the first
  // piece, most often the caller's own, takes the longest.
  const size_t lanes_from = work ? 1 : 0;
  store_.env_.workers->run(lanes_from + 2, [&](size_t i) {
    if (i < lanes_from) (*work)();
    else if (i == lanes_from) texts();
    else vectors();
  });
}

}  // namespace tq::engine
