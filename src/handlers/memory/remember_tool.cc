#include "handlers/memory/remember_tool.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/text.h"
#include "engine/embedder_handle.h"
#include "engine/partitions/partition_scope.h"
#include "handlers/access_rules.h"
#include "handlers/arg_checks.h"
#include "handlers/engine_error_map.h"
#include "handlers/memory/remember_embed.h"
#include "handlers/memory/similar_memories.h"
#include "handlers/recall/query_embedding.h"
#include "handlers/result_helpers.h"
#include "handlers/visibility.h"
#include "mcp/tool_error.h"
#include "store/write_log.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;
using mcp::ToolErrorCode;

constexpr std::string_view kDuplicateCheckNote =
    "saved, but the duplicate check couldn't run; `similar` is empty because it wasn't checked, not because nothing "
    "similar exists";
constexpr std::string_view kPartitionNameNote =
    "saved, but the partition's display name couldn't be looked up; `partition` is empty; `partition_id` is still "
    "accurate";

uint64_t micros_of(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count() / 1000);
}

// Milliseconds with two decimals.
std::string millis_text(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0);
  return text;
}

// Unicode characters of a UTF-8 text.
size_t text_char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What phase 1 makes of the arguments.
struct CheckedSave {
  std::string text;
  engine::RememberRequest request;
  std::vector<std::string> ignored;
};

mcp::RpcResult<CheckedSave> check_save_arguments(catalogue::RememberParams& params, bool remote) {
  CheckedSave out;
  for (const auto& [name, value] : params.extra_arguments) out.ignored.push_back(name);
  auto text = require_non_blank("text", params.text);
  if (!text.ok()) return make_err(std::move(text).error());
  out.text = std::move(text).value();
  auto relevance = check_similar_min_relevance(params.similar_min_relevance);
  if (!relevance.ok()) return make_err(std::move(relevance).error());
  if (out.text.size() > kRememberTextLimitBytes) {
    return make_err(mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kTextTooLong,
                                    "text is " + std::to_string(out.text.size()) + " bytes, over the " +
                                        std::to_string(kRememberTextLimitBytes) +
                                        "-byte limit; split it into smaller pieces and call remember on each piece "
                                        "separately"));
  }
  auto tags = validate_tags(params.tags);
  if (!tags.ok()) return make_err(std::move(tags).error());
  bool role_tag = false;
  std::vector<std::string> kept;
  for (std::string& tag : params.tags) {
    if (starts_with(tag, "role:")) {
      role_tag = true;
      continue;
    }
    if (starts_with(tag, "sourcekind:") || starts_with(tag, "src_date_ms:") || starts_with(tag, "objtype:")) continue;
    kept.push_back(std::move(tag));
  }
  if (role_tag) out.ignored.emplace_back(catalogue::kRoleTagIgnored);
  if (!remote && params.speaker) {
    kept.push_back(*params.speaker == catalogue::Speaker::kUser ? "role:user" : "role:assistant");
  }
  for (const catalogue::RelationParam& relation : params.relations) {
    auto type = require_non_blank("relations[].relation_type", relation.relation_type);
    if (!type.ok()) return make_err(std::move(type).error());
    if (base::ascii_lower(type.value()) == "supersedes") {
      return make_err(mcp::invalid_params_error(
          "relations[].relation_type cannot be \"supersedes\"; use the supersedes parameter"));
    }
  }
  for (const catalogue::RelationParam& relation : params.relations) {
    auto target = parse_object_key(relation.to);
    if (!target.ok()) return make_err(std::move(target).error());
    out.request.relations.push_back(engine::RememberRelation{relation.relation_type, target.value()});
  }
  if (params.supersedes) {
    auto target = parse_object_key(*params.supersedes);
    if (!target.ok()) return make_err(std::move(target).error());
    out.request.supersedes = target.value();
  }
  out.request.text = out.text;
  out.request.tags = std::move(kept);
  out.request.object_type = params.object_type;
  out.request.pending = params.inferred;
  return out;
}

// The store's embedder as the embedding task calls it.
class StoreEmbedder {
 public:
  explicit StoreEmbedder(engine::SharedEmbedder embedder) : embedder_(std::move(embedder)) {}

  EngineResult<uint64_t> count_document_tokens(const std::string& text) {
    return embedder_->count_document_tokens(text);
  }
  uint64_t document_token_limit() const { return embedder_->max_document_tokens(); }
  EngineResult<std::vector<float>> embed_query_vector(const std::string& text) {
    return embed_query_checked(*embedder_, text);
  }
  EngineResult<engine::EmbeddedPieces> embed_memory_pieces(const std::string& text) {
    return embedder_->embed_memory_text(text);
  }

 private:
  engine::SharedEmbedder embedder_;
};

// The refusal of a remote save whose partition holds only what the call
// may not see.
mcp::RpcError hidden_partition_error(const std::optional<std::string>& partition_text, const ObjectKey& partition) {
  if (!partition_text) {
    return mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kInvalidPartitionTarget,
                           "this connection cannot write to the default partition; next: pass `partition` with a "
                           "partition from partition_list");
  }
  return unknown_partition_target_error(*partition_text, format_object_key(partition));
}

mcp::RpcError target_not_found(std::string_view what, const ObjectKey& key) {
  return engine_error_to_mcp_error(EngineError(EngineError::Kind::RelationTargetNotFound,
                                               std::string(what) + " " + format_object_key(key) +
                                                   " does not exist or has been forgotten"));
}

std::string display_name_of(const engine::Store& store, const ObjectKey& partition, bool* found) {
  *found = true;
  if (partition.is_nil()) return std::string(engine::kDefaultPartitionName);
  auto meta = store.partitions().meta(partition);
  if (meta.ok() && meta.value()) return meta.value()->display_name;
  *found = false;
  return "";
}

}  // namespace

mcp::RpcResult<catalogue::RememberResult> remember(catalogue::RememberParams params, CallContext& call) {
  const auto call_started = Clock::now();
  const bool remote = call.remote();
  auto checked_args = check_save_arguments(params, remote);
  if (!checked_args.ok()) return make_err(std::move(checked_args).error());
  CheckedSave save = std::move(checked_args).value();
  if (call.server().diagnostics) {
    call.diag("remember: " + std::to_string(text_char_count(save.text)) + " char(s), " +
              std::to_string(save.request.tags.size()) + " tag(s), " +
              std::to_string(save.request.relations.size()) + " relation(s), supersedes=" +
              (save.request.supersedes ? "true" : "false") + ", inferred=" + (params.inferred ? "true" : "false"));
  }
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));
  engine::RememberLatencySample sample;
  const std::optional<ObjectKey> bound = call.bound_partition();

  // Phase 2: the partition, under the gated shared lock.
  const auto total_started = Clock::now();
  std::optional<ObjectKey> target;
  engine::SharedEmbedder embedder;
  {
    const auto asked = Clock::now();
    engine::StoreReadGuard guard = call.lock_gated();
    sample.lock1_wait_us = micros_of(Clock::now() - asked);
    const engine::Store& store = *guard;
    const ObjectKey store_current = store.current_partition().value_or(ObjectKey{});
    if (params.partition && *params.partition == "current") {
      target = bound.value_or(store_current);
    } else if (params.partition) {
      auto resolved = engine::resolve_partition_scope(store, *params.partition);
      if (!resolved.ok()) return make_err(engine_error_to_mcp_error(resolved.error()));
      if (resolved.value().is_all()) {
        return make_err(mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kInvalidPartitionTarget,
                                        "\"all\" isn't a valid target for remember's `partition`; a memory belongs "
                                        "to exactly one partition"));
      }
      target = resolved.value().partition;
    }
    auto scoped = check_relay_scope_partition(&call.info(), "remember",
                                              params.partition.value_or("the default partition"), target,
                                              bound.has_value());
    if (!scoped.ok()) return make_err(std::move(scoped).error());
    target = scoped.value();
    if (remote) {
      const ObjectKey effective = target.value_or(bound.value_or(store_current));
      if (partition_only_hidden_sources(store, effective, relay_hidden_source_tags(call, store))) {
        return make_err(hidden_partition_error(params.partition, effective));
      }
    }
    embedder = store.embedder_handle();
  }
  if (!embedder) return make_err(mcp::rpc_error(mcp::kInternalError, "the store has no embedder"));

  // Phase 3: embedding, with no lock held.
  const auto embed_started = Clock::now();
  StoreEmbedder store_embedder(embedder);
  std::optional<RememberEmbedding<engine::EmbeddedPieces>> embedded;
  try {
    embedded.emplace(remember_embed_task(store_embedder, save.text));
  } catch (const std::exception& e) {
    return make_err(mcp::tool_error(mcp::kInternalError, ToolErrorCode::kInternal,
                                    std::string("remember: embedding worker thread failed to complete: ") + e.what()));
  }
  sample.embed_total_us = micros_of(Clock::now() - embed_started);
  sample.query_embed_us = micros_of(embedded->duplicate_check_time);
  if (!embedded->pieces.ok()) return make_err(engine_error_to_mcp_error(embedded->pieces.error()));
  engine::EmbeddedPieces pieces = std::move(embedded->pieces).value();
  sample.pieces = pieces.pieces.size();

  // Phase 4a: the save, under the exclusive lock. A bound connection's
  // partition is handed to the save itself, so the store's current
  // partition, which other connections rely on, never changes here.
  std::vector<std::string> notes;
  std::optional<engine::RememberResult> saved;
  std::optional<mcp::RpcError> failure;
  ObjectKey named_partition;
  std::string partition_name;
  {
    const auto asked = Clock::now();
    engine::HeldStoreGuard guard = call.lock_store("remember");
    sample.lock2_wait_us = micros_of(Clock::now() - asked);
    engine::Store& store = *guard;
    if (remote) {
      const std::vector<std::string> hidden = relay_hidden_source_tags(call, store);
      for (const engine::RememberRelation& relation : save.request.relations) {
        if (hidden_from_remote(store, relation.target, hidden)) return make_err(target_not_found("relation target", relation.target));
      }
      if (save.request.supersedes && hidden_from_remote(store, *save.request.supersedes, hidden)) {
        return make_err(target_not_found("supersedes target", *save.request.supersedes));
      }
      const ObjectKey effective = target.value_or(bound.value_or(store.current_partition().value_or(ObjectKey{})));
      if (partition_only_hidden_sources(store, effective, hidden)) {
        return make_err(hidden_partition_error(params.partition, effective));
      }
    }
    const std::optional<ObjectKey> save_partition = target ? target : bound;
    engine::Author author;
    author.client = call.client_name();
    author.session = call.server().connection_id;
    const auto commit_started = Clock::now();
    auto result = store.remember_chunked(save.request, std::move(pieces.pieces), std::move(pieces.vectors),
                                         save_partition, author);
    sample.commit_us = micros_of(Clock::now() - commit_started);
    if (result.ok()) sample.fsync_us = result->fsync_us;
    if (result.ok()) {
      saved = std::move(result).value();
      named_partition = saved->partition;
    } else {
      failure = engine_error_to_mcp_error(result.error());
      named_partition = save_partition.value_or(store.current_partition().value_or(ObjectKey{}));
    }
    bool found = true;
    partition_name = display_name_of(store, named_partition, &found);
    if (saved && !found) notes.emplace_back(kPartitionNameNote);
  }

  // Phase 4b: the similar memories, within the read deadline.
  catalogue::RememberResult out;
  uint64_t similar_us = 0;
  if (saved) {
    const auto similar_started = Clock::now();
    const auto& check = embedded->duplicate_check;
    bool checked = false;
    if (!check || !check->ok()) {
      if (check) call.diag("remember: similar-check's query embedding failed, continuing anyway: " + check->error().to_string());
    } else {
      auto guard = call.lock_with_deadline();
      if (!guard.ok()) {
        call.diag("remember: similar-check could not take the read lock, continuing anyway: " + guard.error().message);
      } else {
        const engine::Store& store = *guard.value();
        auto found = find_similar_memories(store, save.text, check->value(), saved->keys, saved->partition,
                                           params.inferred, params.similar_min_relevance,
                                           relay_hidden_source_tags(call, store));
        if (found.ok()) {
          checked = true;
          sample.similar_vector_us = found.value().vector_us;
          sample.similar_fts_us = found.value().fts_us;
          for (SimilarOut& similar : found.value().found.similar) {
            out.similar.push_back(catalogue::RememberSimilarOut{std::move(similar.key), std::move(similar.text),
                                                                static_cast<float>(similar.relevance)});
          }
          out.suggested_forget = std::move(found.value().found.suggested_forget);
        } else {
          call.diag("remember: similar-check failed, continuing anyway: " + found.error().to_string());
        }
        sample.total_us = micros_of(Clock::now() - total_started);
        store.latency().record_remember(sample);
      }
    }
    if (!checked) notes.insert(notes.begin(), std::string(kDuplicateCheckNote));
    similar_us = micros_of(Clock::now() - similar_started);
  }
  if (call.server().diagnostics) {
    call.diag("remember timings: chars=" + std::to_string(text_char_count(save.text)) +
              " lock1_wait_ms=" + millis_text(sample.lock1_wait_us) + " embed_ms=" +
              millis_text(sample.embed_total_us) + " query_embed_ms=" + millis_text(sample.query_embed_us) +
              " lock2_wait_ms=" + millis_text(sample.lock2_wait_us) + " commit_ms=" + millis_text(sample.commit_us) +
              " fsync_ms=" + millis_text(sample.fsync_us) + " similar_ms=" + millis_text(similar_us) +
              " total_ms=" + millis_text(micros_of(Clock::now() - total_started)));
  }
  call.note_call_partition(named_partition);
  if (failure) {
    call.diag("remember -> error: " + failure->message + " (" + elapsed_text(Clock::now() - call_started) + ")");
    return make_err(std::move(*failure));
  }
  out.key = format_object_key(saved->keys.front());
  out.partition = std::move(partition_name);
  out.partition_id = format_object_key(saved->partition);
  if (saved->keys.size() >= 2) {
    for (const ObjectKey& key : saved->keys) out.chunk_keys.push_back(format_object_key(key));
  }
  out.message = join_notes(notes);
  out.status = out.message ? catalogue::ToolStatus::kDegraded : catalogue::ToolStatus::kOk;
  out.ignored_params = std::move(save.ignored);
  call.diag("remember -> ok: " + out.key + " (" + std::to_string(saved->keys.size()) + " chunk(s)) (" +
            std::to_string(out.similar.size()) + " similar) (" + elapsed_text(Clock::now() - call_started) + ")");
  return out;
}

}  // namespace tq::handlers
