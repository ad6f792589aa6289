#include "handlers/memory/remember_tool.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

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
#include "workers/worker_pool.h"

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
  EngineResult<std::pair<engine::EmbeddedPieces, EngineResult<std::vector<float>>>> embed_memory_pieces_and_query(
      const std::string& text) {
    auto both = embedder_->embed_memory_text_and_query(text, text);
    if (!both.ok()) return make_err(std::move(both).error());
    return std::make_pair(std::move(both.value().pieces), check_query_vector(*embedder_, std::move(both.value().query)));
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

// The partition the save is handed (none: the store's rules choose), after
// the relay scope, and for a relayed call the refusal of a partition that
// holds only what the call may not see.
mcp::RpcResult<std::optional<ObjectKey>> choose_target(CallContext& call, const engine::Store& store,
                                                       const catalogue::RememberParams& params,
                                                       const std::optional<ObjectKey>& bound) {
  std::optional<ObjectKey> target;
  const ObjectKey store_current = store.partitions().current().value_or(ObjectKey{});
  if (params.partition && *params.partition == "current") {
    target = bound.value_or(store_current);
  } else if (params.partition) {
    auto resolved = engine::resolve_partition_scope(store.partitions(), *params.partition);
    if (!resolved.ok()) return make_err(engine_error_to_mcp_error(resolved.error()));
    if (resolved.value().is_all()) {
      return make_err(mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kInvalidPartitionTarget,
                                      "\"all\" isn't a valid target for remember's `partition`; a memory belongs "
                                      "to exactly one partition"));
    }
    target = resolved.value().partition;
  }
  auto scoped = check_relay_scope_partition(&call.info(), "remember", params.partition.value_or("the default partition"),
                                            target, bound.has_value());
  if (!scoped.ok()) return make_err(std::move(scoped).error());
  target = scoped.value();
  if (call.remote()) {
    const ObjectKey effective = target.value_or(bound.value_or(store_current));
    if (partition_only_hidden_sources(store, effective, relay_hidden_source_tags(call, store))) {
      return make_err(hidden_partition_error(params.partition, effective));
    }
  }
  // A bound connection's partition is handed to the save itself, so the
  // store's current partition, which other connections rely on, never
  // changes here.
  return target ? target : bound;
}

// What the one read section finds: the partition the save is handed and,
// when the check ran, the memories like the new one in the partition the
// save will put it in.
struct ReadView {
  std::optional<ObjectKey> given;
  std::optional<ObjectKey> lands_in;
  std::optional<SimilarSearch> similar;
};

// The one read section, within the read deadline: the partition, the relay
// checks, and the similar memories. The new memory is not in the store yet,
// so none of its own pieces can be among them; the memory it supersedes is
// passed over, as it stops being current with the save. The word leg
// searched ahead serves only when no write came in between. None past the
// deadline: the save still goes ahead, without the check.
mcp::RpcResult<std::optional<ReadView>> read_section(CallContext& call, const catalogue::RememberParams& params,
                                                     const CheckedSave& save, const std::optional<ObjectKey>& bound,
                                                     const std::optional<EngineResult<std::vector<float>>>& check,
                                                     std::optional<WordsAhead> ahead,
                                                     engine::RememberLatencySample& sample, uint64_t& similar_us) {
  const auto asked = Clock::now();
  auto held = call.lock_with_deadline();
  sample.lock1_wait_us = micros_of(Clock::now() - asked);
  if (!held.ok()) {
    call.diag("remember: similar-check could not take the read lock, continuing anyway: " + held.error().message);
    return std::optional<ReadView>();
  }
  const engine::Store& store = *held.value();
  auto given = choose_target(call, store, params, bound);
  if (!given.ok()) return make_err(std::move(given).error());
  ReadView view;
  view.given = given.value();
  // A save the store will refuse for its targets gets no check; the save
  // gives the refusal.
  auto lands_in = engine::save_partition(store, save.request, view.given);
  if (!lands_in.ok() || !check || !check->ok()) return std::optional<ReadView>(std::move(view));
  view.lands_in = lands_in.value();
  std::vector<ObjectKey> left_out;
  if (save.request.supersedes) left_out.push_back(*save.request.supersedes);
  std::optional<engine::TextHits> words = words_still_current(ahead, *call.services().store);
  const bool searched_ahead = words.has_value();
  const auto similar_started = Clock::now();
  auto found = find_similar_memories(store, save.text, check->value(), left_out, *view.lands_in, params.inferred,
                                     params.similar_min_relevance, relay_hidden_source_tags(call, store),
                                     std::move(words));
  similar_us = micros_of(Clock::now() - similar_started);
  if (found.ok()) {
    view.similar = std::move(found).value();
    sample.similar_vector_us = view.similar->vector_us;
    sample.similar_fts_us = searched_ahead ? ahead->us : view.similar->fts_us;
  } else {
    call.diag("remember: similar-check failed, continuing anyway: " + found.error().to_string());
  }
  return std::optional<ReadView>(std::move(view));
}

// What the write section did: the save or its refusal, and the partition it
// names.
struct WriteOutcome {
  std::optional<engine::RememberResult> saved;
  std::optional<mcp::RpcError> failure;
  ObjectKey named_partition;
  std::string partition_name;
  bool name_found = true;
  std::shared_ptr<engine::LatencyWindows> latency;
};

// What the write section does under the hold: what a relayed call may not
// reach, checked on the store as it is now, the save, and the partition's
// name. The partition is chosen here only when the read section did not
// run. A refusal comes back; the save's outcome goes into `out`.
std::optional<mcp::RpcError> save_under_hold(engine::Store& store, CallContext& call,
                                             const catalogue::RememberParams& params, const CheckedSave& save,
                                             const std::optional<ObjectKey>& bound,
                                             const std::optional<ReadView>& view, engine::EmbeddedPieces& pieces,
                                             engine::RememberLatencySample& sample, WriteOutcome& out) {
  std::optional<ObjectKey> save_partition;
  if (view) {
    save_partition = view->given;
  } else {
    auto given = choose_target(call, store, params, bound);
    if (!given.ok()) return std::move(given).error();
    save_partition = given.value();
  }
  if (call.remote()) {
    const std::vector<std::string> hidden = relay_hidden_source_tags(call, store);
    for (const engine::RememberRelation& relation : save.request.relations) {
      if (hidden_from_remote(store, relation.target, hidden)) return target_not_found("relation target", relation.target);
    }
    if (save.request.supersedes && hidden_from_remote(store, *save.request.supersedes, hidden)) {
      return target_not_found("supersedes target", *save.request.supersedes);
    }
    const ObjectKey effective = save_partition.value_or(store.partitions().current().value_or(ObjectKey{}));
    if (partition_only_hidden_sources(store, effective, hidden)) {
      return hidden_partition_error(params.partition, effective);
    }
  }
  engine::Author author;
  author.client = call.client_name();
  author.session = call.server().connection_id;
  const auto commit_started = Clock::now();
  auto result = store.remember_chunked(save.request, std::move(pieces.pieces), std::move(pieces.vectors),
                                       save_partition, author);
  sample.commit_us = micros_of(Clock::now() - commit_started);
  if (result.ok()) {
    out.saved = std::move(result).value();
    out.named_partition = out.saved->partition;
  } else {
    out.failure = engine_error_to_mcp_error(result.error());
    out.named_partition = save_partition.value_or(store.partitions().current().value_or(ObjectKey{}));
  }
  out.partition_name = display_name_of(store, out.named_partition, &out.name_found);
  out.latency = store.latency_handle();
  return std::nullopt;
}

// The one write section. The save runs in the hold of a batch of saves
// that came at the same time, and is acknowledged only once it is on disk:
// its flush waits until the store is given back and is shared with the
// rest of the batch and the saves queued behind it.
mcp::RpcResult<WriteOutcome> write_section(CallContext& call, const catalogue::RememberParams& params,
                                           const CheckedSave& save, const std::optional<ObjectKey>& bound,
                                           const std::optional<ReadView>& view, engine::EmbeddedPieces pieces,
                                           engine::RememberLatencySample& sample, Clock::time_point total_started) {
  const auto asked = Clock::now();
  WriteOutcome out;
  std::optional<mcp::RpcError> refused;
  Clock::time_point flush_started;
  EngineStatus durable = call.write_in_batch("remember", [&](engine::Store& store) {
    sample.lock2_wait_us = micros_of(Clock::now() - asked);
    refused = save_under_hold(store, call, params, save, bound, view, pieces, sample, out);
    flush_started = Clock::now();
  });
  if (refused) return make_err(std::move(*refused));
  if (out.saved && !durable.ok()) {
    out.failure = engine_error_to_mcp_error(durable.error());
    out.saved.reset();
  }
  if (out.saved) sample.fsync_us = micros_of(Clock::now() - flush_started);
  if (out.saved && view) {
    sample.total_us = micros_of(Clock::now() - total_started);
    out.latency->record_remember(sample);
  }
  return out;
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
  const auto total_started = Clock::now();

  // The embedding, with no lock held: the store's embedder stays the same
  // for the shared store's life, so taking it needs no lock either. Beside
  // it, on the pool, the similar check's word leg.
  const engine::SharedEmbedder& embedder = call.services().store->embedder();
  if (!embedder) return make_err(mcp::rpc_error(mcp::kInternalError, "the store has no embedder"));
  StoreEmbedder store_embedder(embedder);
  std::optional<RememberEmbedding<engine::EmbeddedPieces>> embedded;
  std::optional<std::string> embed_failure;
  std::optional<WordsAhead> ahead;
  workers::WorkerPool::shared().run(2, [&](size_t task) {
    if (task == 1) {
      ahead = search_words_ahead(*call.services().store, save.text, save.request.supersedes ? 1 : 0);
      return;
    }
    const auto embed_started = Clock::now();
    try {
      embedded.emplace(remember_embed_task(store_embedder, save.text));
    } catch (const std::exception& e) {
      embed_failure = e.what();
    } catch (...) {
      embed_failure = "unknown failure";
    }
    sample.embed_total_us = micros_of(Clock::now() - embed_started);
  });
  if (embed_failure) {
    return make_err(mcp::tool_error(mcp::kInternalError, ToolErrorCode::kInternal,
                                    "remember: embedding worker thread failed to complete: " + *embed_failure));
  }
  sample.query_embed_us = micros_of(embedded->duplicate_check_time);
  if (!embedded->pieces.ok()) return make_err(engine_error_to_mcp_error(embedded->pieces.error()));
  sample.pieces = embedded->pieces.value().pieces.size();
  const auto& check = embedded->duplicate_check;
  if (check && !check->ok()) {
    call.diag("remember: similar-check's query embedding failed, continuing anyway: " + check->error().to_string());
  }

  uint64_t similar_us = 0;
  auto read = read_section(call, params, save, bound, check, std::move(ahead), sample, similar_us);
  if (!read.ok()) return make_err(std::move(read).error());
  std::optional<ReadView> view = std::move(read).value();
  auto written =
      write_section(call, params, save, bound, view, std::move(embedded->pieces).value(), sample, total_started);
  if (!written.ok()) return make_err(std::move(written).error());
  WriteOutcome outcome = std::move(written).value();

  // A check made for another partition than the one the save chose (the
  // store changed in between) says nothing about this memory.
  std::vector<std::string> notes;
  catalogue::RememberResult out;
  if (outcome.saved) {
    if (view && view->similar && view->lands_in == outcome.saved->partition) {
      for (SimilarOut& similar : view->similar->found.similar) {
        out.similar.push_back(catalogue::RememberSimilarOut{std::move(similar.key), std::move(similar.text),
                                                            static_cast<float>(similar.relevance)});
      }
      out.suggested_forget = std::move(view->similar->found.suggested_forget);
    } else {
      notes.emplace_back(kDuplicateCheckNote);
    }
    if (!outcome.name_found) notes.emplace_back(kPartitionNameNote);
  }
  if (call.server().diagnostics) {
    call.diag("remember timings: chars=" + std::to_string(text_char_count(save.text)) +
              " lock1_wait_ms=" + millis_text(sample.lock1_wait_us) + " embed_ms=" +
              millis_text(sample.embed_total_us) + " query_embed_ms=" + millis_text(sample.query_embed_us) +
              " lock2_wait_ms=" + millis_text(sample.lock2_wait_us) + " commit_ms=" + millis_text(sample.commit_us) +
              " fsync_ms=" + millis_text(sample.fsync_us) + " similar_ms=" + millis_text(similar_us) +
              " total_ms=" + millis_text(micros_of(Clock::now() - total_started)));
  }
  call.note_call_partition(outcome.named_partition);
  if (outcome.failure) {
    call.diag("remember -> error: " + outcome.failure->message + " (" + elapsed_text(Clock::now() - call_started) +
              ")");
    return make_err(std::move(*outcome.failure));
  }
  const engine::RememberResult& saved = *outcome.saved;
  out.key = format_object_key(saved.keys.front());
  out.partition = std::move(outcome.partition_name);
  out.partition_id = format_object_key(saved.partition);
  if (saved.keys.size() >= 2) {
    for (const ObjectKey& key : saved.keys) out.chunk_keys.push_back(format_object_key(key));
  }
  out.message = join_notes(notes);
  out.status = out.message ? catalogue::ToolStatus::kDegraded : catalogue::ToolStatus::kOk;
  out.ignored_params = std::move(save.ignored);
  call.diag("remember -> ok: " + out.key + " (" + std::to_string(saved.keys.size()) + " chunk(s)) (" +
            std::to_string(out.similar.size()) + " similar) (" + elapsed_text(Clock::now() - call_started) + ")");
  return out;
}

}  // namespace tq::handlers
