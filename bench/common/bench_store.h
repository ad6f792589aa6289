// Store-building pieces the engine benchmarks share: an embedder with only
// an identity, deterministic keys, vectors and memory bodies, the bench
// folder, and a store written straight through the write log (optionally in
// a child process, so the measuring process holds only what it opens).
// Header-only; each benchmark includes it through its own include path.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/open_store.h"
#include "engine/record_sections.h"
#include "store/checkpoint.h"
#include "store/vector_bridge.h"
#include "store/write_log.h"
#include "vector/codebook.h"
#include "vector/fp16_section.h"

namespace tq::bench {

namespace fs = std::filesystem;

// A model identity of consecutive bytes from `first`.
inline engine::EmbeddingModelId counting_model_id(uint8_t first) {
  engine::EmbeddingModelId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + i);
  return id;
}

// An embedder with an identity and a width only: benchmarks write their
// vectors themselves and never embed.
class NoModelEmbedder : public engine::EmbedderHandle {
 public:
  NoModelEmbedder(engine::EmbeddingModelId id, uint16_t width) : id_(id), width_(width) {}
  engine::EmbeddingModelId model_id() const override { return id_; }
  uint16_t width() const override { return width_; }
  uint64_t max_document_tokens() const override { return 2048; }
  EngineResult<std::vector<float>> embed_query(std::string_view) const override { return refused(); }
  EngineResult<std::vector<float>> embed_document(std::string_view) const override { return refused(); }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view) const override {
    return refused();
  }
  EngineResult<std::vector<std::vector<float>>> embed_documents(
      const std::vector<std::string>&) const override {
    return make_err(no_model());
  }
  EngineResult<uint64_t> count_document_tokens(std::string_view) const override {
    return make_err(no_model());
  }
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view) const override {
    return make_err(no_model());
  }

 private:
  static EngineError no_model() {
    return EngineError(EngineError::Kind::Embedding, "no model in benchmarks");
  }
  static EngineResult<std::vector<float>> refused() { return make_err(no_model()); }
  engine::EmbeddingModelId id_;
  uint16_t width_;
};

inline engine::SharedEmbedder no_model_embedder(engine::EmbeddingModelId id, uint16_t width) {
  return std::make_shared<NoModelEmbedder>(id, width);
}

// Key n: random part n, time part 1_700_000_000_000 ms plus one millisecond
// for every `per_ms` keys, so keys sort by n and share milliseconds as a busy
// store's do.
inline ObjectKey sequence_key(uint64_t n, uint64_t per_ms = 1) {
  ObjectKey k{};
  const uint64_t ms = 1700000000000ull + n / per_ms;
  for (int i = 0; i < 6; ++i) k.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 8; ++i) k.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return k;
}

// Standard-normal components from a seed: spread like real embeddings, so
// nearest-neighbour searches do real work.
inline std::vector<float> normal_vector(uint32_t seed, uint16_t width) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(width);
  for (float& x : v) x = normal(rng);
  return v;
}

// A cheap vector for a number, never all zero, for benchmarks whose cost
// does not depend on what the vectors hold.
inline std::vector<float> ramp_vector(uint64_t n, uint16_t width) {
  std::vector<float> v(width);
  for (size_t i = 0; i < width; ++i) v[i] = static_cast<float>((n * 31 + i * 7) % 17 + 1) / 17.0f;
  return v;
}

// A live memory record: its text, its tags (no tags section when there are
// none) and its vector as fp16.
inline store::DataBody memory_body(std::string_view text, const std::vector<std::string>& tags,
                                   const std::vector<float>& vector, uint8_t block_type = 0) {
  store::DataBody body;
  body.header.block_type = block_type;
  body.header.vector_eligible = true;
  body.sections.push_back(
      store::Section{kind_byte(engine::SectionKind::Text), std::vector<uint8_t>(text.begin(), text.end())});
  if (!tags.empty())
    body.sections.push_back(store::Section{kind_byte(engine::SectionKind::Tags), engine::encode_tags_section(tags)});
  body.sections.push_back(
      store::Section{kind_byte(engine::SectionKind::Embedding), vector::fp16_section_from_f32(vector)});
  return body;
}

// $TQ_BENCH_DIR when set and not empty, else `fallback`.
inline fs::path bench_dir_or(const fs::path& fallback) {
  const char* env = std::getenv("TQ_BENCH_DIR");
  return env && *env ? fs::path(env) : fallback;
}

// What a store written through the write log holds.
struct LogStorePlan {
  engine::EmbeddingModelId model{};
  uint16_t width = 0;
  uint64_t count = 0;
  uint64_t group_size = 1000;
  std::function<ObjectKey(uint64_t)> key;
  std::function<store::DataBody(uint64_t)> memory;
  // When set, a product-quantisation codebook trained on up to 4000 of
  // these vectors is appended after the memories.
  std::function<std::vector<float>(uint64_t)> codebook_vector;
  // A checkpoint at the end, as a daemon leaves one at shutdown.
  bool checkpoint = true;
};

// Writes a store of plan.count memories with the write log alone (no
// indexes in memory but the key index the checkpoint needs). Returns the
// failure, if any.
inline std::optional<std::string> build_log_store(const fs::path& dir, const LogStorePlan& plan) {
  auto writer = store::Writer::create_new(dir, plan.model, plan.width, store::kDefaultSegmentSizeLimit, 0, store::FileSystem::real());
  if (!writer.ok()) return writer.error().to_string();
  store::KeyIndex index;
  for (uint64_t first = 0; first < plan.count; first += plan.group_size) {
    store::GroupBuilder group;
    for (uint64_t n = first; n < std::min(plan.count, first + plan.group_size); ++n)
      group.add(store::record_type::kMemory, plan.key(n), plan.memory(n));
    auto out = writer->commit(std::move(group));
    if (!out.ok()) return out.error().to_string();
    for (const store::MemberLocation& l : out->locations)
      index.insert(l.key, store::IndexEntry{out->lsn, l.segment_id, l.offset, l.record_type, l.deleted});
  }
  if (plan.codebook_vector) {
    std::vector<std::vector<float>> sample;
    for (uint64_t n = 0; n < std::min<uint64_t>(plan.count, 4000); ++n)
      sample.push_back(plan.codebook_vector(n * 7919 % plan.count));
    auto codebook =
        vector::Codebook::train(sample, plan.model, plan.width, vector::num_subquantizers_for(plan.width), 256, 1);
    if (!codebook.ok()) return codebook.error().to_string();
    if (auto out = writer->append_group(store::record_type::kCodebook, ObjectKey{},
                                        store::codebook_record_body(*codebook));
        !out.ok())
      return out.error().to_string();
  }
  if (plan.checkpoint) {
    if (auto written = store::write_store_checkpoint(dir, *writer, index, store::FileSystem::real()); !written.ok())
      return written.error().to_string();
  }
  return std::nullopt;
}

// build_log_store in a child process, so that this process stays small.
// The child prints its failure on stderr.
inline bool build_log_store_in_child(const fs::path& dir, const LogStorePlan& plan) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto failed = build_log_store(dir, plan);
    if (failed) std::fprintf(stderr, "%s\n", failed->c_str());
    ::_exit(failed ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tq::bench
