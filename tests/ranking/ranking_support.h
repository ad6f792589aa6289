// What the ranking and reasoning tests share: keys in a chosen order, an
// in-memory store behind `RankingStore` and `ReasoningStore`, a reranker
// whose window and scores a test decides, a scripted completion backend,
// temporary folders and the tiny models' paths.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_contents.h"
#include "models/completion_backend.h"
#include "models/reranker.h"
#include "ranking/ranking_store.h"
#include "ranking/recall_candidate.h"
#include "reasoning/reasoning_store.h"

namespace tq::test {

// The n-th key: keys sort in n order.
ObjectKey key_n(uint32_t n);
ObjectKey partition_n(uint32_t n);

std::string tiny_model(const char* file);
std::filesystem::path make_temp_dir(std::string_view tag);
using tq::testing::file_text;
void write_text(const std::filesystem::path& path, std::string_view text);
// The reasoning log of this test binary (a private data folder).
std::filesystem::path reasoning_log_path();

// A memory of the fixture store.
struct FixtureMemory {
  ranking::MemoryObject object;
  std::optional<ranking::MemoryGroupView> group;  // set for a piece of a split memory
};

class FixtureStore : public ranking::RankingStore, public reasoning::ReasoningStore {
 public:
  ranking::RankingSettings settings;
  std::map<ObjectKey, FixtureMemory> memories;  // the ordered set of memory keys
  std::set<ObjectKey> user_keys;
  std::set<ObjectKey> injection_keys;
  std::optional<ObjectKey> failing_key;  // object_detail and load_object fail for it
  uint64_t stalled_skips = 0;
  uint64_t rerank_errors = 0;
  uint64_t rerank_us = 0;
  uint64_t load_us_calls = 0;
  // Reasoning side.
  std::map<std::string, std::vector<ranking::RecallCandidate>> recall_answers;  // by phrasing
  std::set<std::string> unembeddable;
  std::vector<ObjectKey> accessed;
  uint64_t holds = 0;

  // Adds a whole memory with the given text in partition 0.
  ranking::MemoryObject& add(const ObjectKey& key, std::string text, ObjectKey partition = {});
  // Adds a memory split in the given parts (keys in piece order).
  void add_split(const std::vector<ObjectKey>& keys, const std::vector<std::string>& parts, ObjectKey partition = {});
  // The candidate of a stored memory at a distance.
  ranking::RecallCandidate candidate(const ObjectKey& key, float distance) const;

  // RankingStore.
  const ranking::RankingSettings& ranking_settings() const override { return settings; }
  bool is_user_role_key(const ObjectKey& key) const override { return user_keys.count(key) > 0; }
  bool is_injection_key(const ObjectKey& key) const override { return injection_keys.count(key) > 0; }
  std::optional<ObjectKey> memory_key_before(const ObjectKey& key) const override;
  std::optional<ObjectKey> memory_key_after(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const ObjectKey& key) const override;
  std::optional<ObjectKey> partition_of_key(const ObjectKey& key) const override;
  EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) const override;
  void add_load_us(uint64_t) override { ++load_us_calls; }
  void count_rerank_stalled_skip() override { ++stalled_skips; }
  void count_rerank_error() override { ++rerank_errors; }
  void add_rerank_us(uint64_t micros) override { rerank_us += micros; }

  // ReasoningStore.
  std::unique_ptr<reasoning::ReasoningStoreHold> hold() override;
  std::optional<std::vector<float>> embed_query(const std::string& text) override;
  reasoning::ObjectDate source_date_of(const std::vector<std::string>& tags, const std::string& text,
                                       uint64_t created_unix_ms) override;
};

// A reranker that scores with a function of (query, passage) and sees a
// window counted in characters of query plus passage.
class StubReranker : public models::RerankModel {
 public:
  std::function<float(const std::string& query, const std::string& passage)> scorer;
  uint64_t window = UINT64_MAX;  // characters
  bool counts_tokens = true;     // pair_tokens answers; else only fits does
  std::optional<std::string> failure;
  bool one_score_short = false;
  bool is_stalled = false;
  uint64_t fits_calls = 0;
  uint64_t pair_calls = 0;
  uint64_t score_calls = 0;
  std::vector<std::string> scored_passages;

  Result<std::vector<float>, std::string> score(const std::string& query,
                                                 const std::vector<std::string>& passages) override;
  bool fits(const std::string& query, const std::string& passage) override;
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string& query,
                                                           const std::string& passage) override;
  bool stalled() override { return is_stalled; }
};

// The number of distinct lower-cased query words the passage holds.
float word_overlap(const std::string& query, const std::string& passage);

// A completion backend that answers from a script, in order, and records
// what it was asked.
class ScriptedBackend : public models::CompletionBackend {
 public:
  struct Reply {
    std::optional<std::string> text;           // else the error
    models::CompletionError error;
    std::function<void()> before;              // runs when the call is made
  };
  std::deque<Reply> script;
  std::vector<std::string> prompts;
  std::vector<std::string> grammars;
  std::optional<uint64_t> budget;
  std::function<std::optional<uint64_t>(const std::string&)> counter;
  bool grounded = true;
  uint64_t groundedness_calls = 0;
  models::CancelFlag cancel;

  ScriptedBackend& then(std::string text);
  ScriptedBackend& then_error(models::CompletionError error);

  Result<std::string, models::CompletionError> complete(const std::string& prompt,
                                                        const std::optional<std::string>& grammar) override;
  void set_cancel_flag(models::CancelFlag flag) override { cancel = std::move(flag); }
  bool hit_max_tokens() const override { return false; }
  std::optional<uint64_t> prompt_budget_tokens() const override { return budget; }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override;
  Result<bool, models::CompletionError> groundedness_fast(
      const std::string& query, const std::string& answer,
      const std::vector<std::pair<ObjectKey, std::string>>& cited) override;
};

// Step outputs in the grammar's member order.
std::string answer_json(const std::string& answer, const std::vector<ObjectKey>& cited,
                        const std::string& reasoning = "The objects state it directly.");
std::string abstain_json(const std::string& reasoning = "Nothing above says anything about this.");
std::string expand_json(const std::string& id, const std::string& reasoning = "One edge leads further.");
std::string conflict_json(const std::vector<ObjectKey>& cited, const std::string& summary,
                          const std::string& reasoning = "The two objects disagree on it.");

}  // namespace tq::test
