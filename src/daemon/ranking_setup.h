// Start-up of the recall ranking models: the cross-encoder reranker (in a
// model worker when isolation is wanted, else in this process) wrapped in
// its deadline, then the learned ranker, each installed in the open store
// together with the ranking settings that go with it. Neither can fail the
// start: each ends on or off with one diagnostics line that says why. A
// reranker path that came from another program's configuration is loaded
// only in a worker. Runs once on the start-up path, before any connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// What a reranker's deadline keeps across its calls.
struct RerankGuard {
  std::shared_ptr<models::RerankModel> model;
  std::chrono::milliseconds deadline{0};
  // Calls whose waiter gave up and that have not returned yet.
  std::shared_ptr<std::atomic<uint64_t>> stalled = std::make_shared<std::atomic<uint64_t>>(0);
  // Calls that ended on the deadline.
  std::shared_ptr<std::atomic<uint64_t>> missed = std::make_shared<std::atomic<uint64_t>>(0);
};

// One scoring call on a "rerank-deadline" thread of its own, waited for up
// to the deadline ("reranker missed its <n> ms deadline"); refused at once
// while a late call has not returned ("reranker stalled: an earlier call
// has not returned"). When no thread can be started the call is scored on
// the calling thread, with no deadline.
models::RerankReply rerank_with_deadline(RerankGuard& guard, const std::string& query,
                                         const std::vector<std::string>& passages);

// The reranker unchanged without a deadline; otherwise a wrapper that
// scores every call through rerank_with_deadline.
std::shared_ptr<models::RerankModel> with_rerank_deadline(std::shared_ptr<models::RerankModel> reranker,
                                                          std::optional<std::chrono::milliseconds> deadline);

void setup_reranker(engine::Store& store, bool diagnostics);
void setup_ranker(engine::Store& store, bool diagnostics);

}  // namespace tq::daemon
