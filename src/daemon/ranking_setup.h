// Start-up of the recall ranking models: the cross-encoder reranker (in a
// model worker when isolation is wanted, else in this process) wrapped in
// its deadline, then the learned ranker, each installed in the open store
// together with the ranking settings that go with it. Neither can fail the
// start: each ends on or off with one diagnostics line that says why. A
// reranker path that came from another program's configuration is loaded
// only in a worker. Runs once on the start-up path, before any connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/reranker.h"

namespace tq::engine {
class Store;
}

namespace tq::daemon {

// TAVELQUORN_RERANK_THREADS when it is a positive 32-bit whole number
// (trimmed, an optional sign); else the processor count, at most 8, or 2
// when the count is unknown (0).
uint32_t rerank_threads_from(const std::optional<std::string>& value, unsigned processors);
uint32_t rerank_thread_count();

// TAVELQUORN_RERANK_DEADLINE_MS: trimmed, optional "+", digits; "0" means
// no deadline; unset or anything else 8 seconds.
std::optional<std::chrono::milliseconds> rerank_deadline_from(const std::optional<std::string>& value);

// The reranker unchanged without a deadline; otherwise a wrapper that runs
// each scoring call on a thread of its own, gives up after the deadline
// ("reranker missed its <n> ms deadline") and refuses further calls while
// a late one has not returned ("reranker stalled: an earlier call has not
// returned").
std::shared_ptr<models::RerankModel> with_rerank_deadline(std::shared_ptr<models::RerankModel> reranker,
                                                          std::optional<std::chrono::milliseconds> deadline);

void setup_reranker(engine::Store& store, bool diagnostics);
void setup_ranker(engine::Store& store, bool diagnostics);

}  // namespace tq::daemon
