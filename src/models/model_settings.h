// The environment settings of the model runtime: embedding threads, the
// embedding worker threads, parallel reranking, the query
// vector cache and the reasoning threads. Each is read at the moment its
// users need: once per process, or anew at each use, as noted. Reads the
// environment only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tq::models {

// Threads of every in-process embedding context (TAVELQUORN_EMBED_THREADS,
// read once per process): the value when it is a whole number above 0 that
// fits 32 signed bits; otherwise 4 on 8 or more logical processors that
// this process may run on, 2 on 2 to 7, 1 on one, 2 when the count is
// unknown.
uint32_t embed_thread_count();
// The processor-count default of embed_thread_count, for a given count
// (0: unknown).
uint32_t embed_threads_for_processors(unsigned processors);

// Whether the in-process embedder starts its three worker threads, from the
// value of TAVELQUORN_EMBED_WORKER (read at each load): off only when the
// trimmed value is exactly "0".
bool embed_worker_threads_enabled(const std::optional<std::string>& value);
bool embed_worker_threads_enabled_now();

// Parallel chunk scoring of the reranker (TAVELQUORN_RERANK_PARALLEL, read at
// every call): off only when the trimmed value is exactly "0".
bool rerank_parallel_enabled();

// The query vector cache (TAVELQUORN_QUERY_EMBED_CACHE, read at every use):
// off only when the untrimmed value is exactly "0".
bool query_embed_cache_enabled();

// Threads of every reasoning context (TAVELQUORN_REASONING_THREADS, read at
// every call): the trimmed value when it is a whole number from 1 to 64 (a
// leading "+" allowed), else the logical processor count (at least 1).
uint32_t reasoning_threads();

// The logical processors this process may run on (its affinity), at least 1.
uint32_t logical_processors();

}  // namespace tq::models
