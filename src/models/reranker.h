// The cross-encoder reranker: one GGUF model run by llama.cpp with rank
// pooling scores how well a passage answers a query, the two given to the
// model together as one token sequence. Owns `Reranker` (the loaded model,
// shared read-only by every call; each call makes its own contexts), its
// errors, the reranking interface `RerankModel` that both the in-process
// and the worker form implement, and the body of the thread that runs one
// scoring call under a caller's time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llama.h>

#include "base/result.h"
#include "models/channel.h"
#include "models/llama_backend.h"
#include "models/llama_util.h"

namespace tq::models {

struct RerankerOptions {
  std::optional<uint32_t> window;          // default: the model's trained context
  std::optional<uint32_t> threads;         // default: processors, at most 2
  std::optional<uint32_t> segment_offset;  // default: 0 (none)
  bool distinct_eos = false;               // use EOS only when it differs from SEP
  bool gpu = false;
};

// The options the daemon and the worker use: window 512, segment offset
// 30522, the distinct EOS rule on, CPU only.
RerankerOptions daemon_reranker_options(std::optional<uint32_t> threads);

struct RerankError {
  enum class Kind { Backend, ModelLoad, Unsupported, Tokenize, PairTooLong, Inference, Output };
  Kind kind = Kind::Inference;
  std::string text;
  std::string path;       // ModelLoad
  uint64_t count = 0;     // PairTooLong
  uint32_t window = 0;    // PairTooLong

  std::string message() const;
};

// The reranking interface of both forms.
class RerankModel {
 public:
  virtual ~RerankModel() = default;
  // One score per passage, in order, or the failure's text.
  virtual Result<std::vector<float>, std::string> score(const std::string& query,
                                                         const std::vector<std::string>& passages) = 0;
  // Whether the pair fits the window; false when it cannot be tokenised.
  virtual bool fits(const std::string& query, const std::string& passage) = 0;
  // (pair length, window), or none.
  virtual std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string& query,
                                                                   const std::string& passage) = 0;
  // True while an earlier call under a time limit has not returned.
  virtual bool stalled() { return false; }
};

class Reranker {
 public:
  static Result<Reranker, RerankError> load(const std::filesystem::path& path, const RerankerOptions& options);

  Result<std::vector<float>, RerankError> score(std::string_view query, const std::vector<std::string>& passages) const;
  Result<std::vector<float>, RerankError> score_many(const std::vector<std::vector<llama_token>>& sequences) const;
  Result<uint64_t, RerankError> pair_token_count(std::string_view query, std::string_view passage) const;
  std::vector<llama_token> pair_sequence(const std::vector<llama_token>& query,
                                         const std::vector<llama_token>& passage) const;
  Result<std::vector<llama_token>, RerankError> tokenize(std::string_view text) const;

  uint32_t window() const { return window_; }
  uint32_t threads() const { return threads_; }

  // How score_many splits n sequences over t threads: (chunks, sequences per
  // chunk, threads per chunk); one chunk means a single batch.
  struct ChunkPlan {
    size_t chunks = 1;
    size_t per_chunk = 0;
    uint32_t threads_per_chunk = 1;
  };
  static ChunkPlan plan_chunks(size_t sequences, uint32_t threads, bool parallel_allowed);

 private:
  Result<std::vector<float>, RerankError> score_batch(const std::vector<std::vector<llama_token>>& sequences,
                                                      size_t begin, size_t end, uint32_t threads) const;

  bool has_bos_ = false;
  llama_token bos_ = LLAMA_TOKEN_NULL;
  bool use_eos_ = false;
  llama_token eos_ = LLAMA_TOKEN_NULL;
  bool has_sep_ = false;
  llama_token sep_ = LLAMA_TOKEN_NULL;
  SharedLlamaModel model_;
  const LlamaBackend* backend_ = nullptr;
  uint32_t window_ = 0;
  uint32_t threads_ = 1;
  uint32_t segment_offset_ = 0;
  bool gpu_ = false;
};

// The in-process form of the reranking interface.
class InProcessRerankModel : public RerankModel {
 public:
  explicit InProcessRerankModel(Reranker reranker) : reranker_(std::move(reranker)) {}
  Result<std::vector<float>, std::string> score(const std::string& query,
                                                 const std::vector<std::string>& passages) override;
  bool fits(const std::string& query, const std::string& passage) override;
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string& query,
                                                           const std::string& passage) override;
  const Reranker& reranker() const { return reranker_; }

 private:
  Reranker reranker_;
};

// One scoring call on its own thread, for a waiter with a deadline.
using RerankReply = Result<std::vector<float>, std::string>;
enum class RerankDone : uint8_t { Running = 0, Finished = 1, Abandoned = 2 };
struct RerankCall {
  std::string query;
  std::vector<std::string> passages;
  std::shared_ptr<RerankModel> model;
  OneShot<RerankReply>::Sender reply;
  std::shared_ptr<std::atomic<uint8_t>> done;      // a RerankDone
  std::shared_ptr<std::atomic<uint64_t>> stalled;  // calls whose waiter gave up
};
inline constexpr std::string_view kRerankerNoAnswer = "reranker thread ended without an answer";

// The body of the "rerank-deadline" thread: names the thread, scores, sends
// the result, and when the waiter has abandoned the call takes it off the
// stalled count.
void rerank_call_thread(RerankCall call);

}  // namespace tq::models
