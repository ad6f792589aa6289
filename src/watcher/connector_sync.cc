#include "watcher/connector_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unordered_map>

#include "base/time.h"
#include "daemon/exit_ledger.h"
#include "engine/commit_run.h"
#include "engine/recall_filter.h"
#include "ingest/connector_scan.h"
#include "ingest/link_graph.h"
#include "ingest/private_reason.h"
#include "ingest/source_failures.h"
#include "ingest/structure_memory.h"
#include "ingest/walk_rules.h"
#include "sources/repo_head.h"
#include "sources/repo_walk.h"
#include "watcher/source_bookkeeping.h"

namespace tq::watcher {
namespace {

using sources::SourceEntry;

constexpr size_t kRefreshBatch = 256;
// Unchanged files touch nothing, so the registry is looked at again only
// after this many of them in a row (and before any file that needs work).
constexpr uint64_t kSkipsBetweenRegistryChecks = 256;
// Embedded files wait for one commit run (one flush for all of them) until
// this many are waiting, or the first of them has waited this long.
constexpr size_t kCommitBatchFiles = 256;
constexpr std::chrono::milliseconds kCommitBatchWait{1000};

// Runs `step` inside a recoverable scope: a fault that unwinds out of it is
// contained to this one file (the exit ledger does not count it).
template <typename Step>
auto guarded(Step&& step) -> std::optional<decltype(step())> {
  daemon::enter_thread_scope();
  std::optional<decltype(step())> out;
  try {
    out.emplace(step());
  } catch (...) {
  }
  daemon::leave_thread_scope();
  return out;
}

struct FileList {
  std::vector<SourceEntry> entries;
  // The walk's look at each entry (see ScanOutcome); empty when it had none.
  std::vector<std::optional<ingest::FileSignature>> signatures;
  std::set<std::string> kept;
  // Targeted: source URIs of changed paths that are gone, or that the walk
  // now leaves out as private.
  std::vector<std::string> vanished;
  // What the walk left out as private (targeted: of the changed paths).
  std::vector<ingest::PrivateFile> private_files;
  bool complete = false;
  bool targeted = false;
};

// A file gone from a folder that is still there, so its stored source can
// go without a walk. A cloud file evicted to its placeholder keeps its
// source, as the walk keeps it; a path that cannot be looked at is left to
// the next full walk.
bool file_is_gone(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  const fs::path folder = path.parent_path();
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((folder / ("." + path.filename().string() + ".icloud")).c_str(), &st) != 0 && errno == ENOENT;
}

// What a targeted pass looks at: each changed path below the root that
// the walk would take, once each, in source order; and the URIs of the
// changed paths that are gone, with those the walk now leaves out as
// private, whose stored pieces go at once as a full walk's would.
void list_changed_paths(const fs::path& root, const std::set<fs::path>& paths, const sources::ScanSettings& settings,
                        FileList& list) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  const std::optional<fs::path> canonical_root = ec ? std::nullopt : std::optional<fs::path>(canonical);
  std::set<std::string> taken;
  for (const fs::path& path : paths) {
    const std::optional<fs::path> below = ingest::path_under_root(root, canonical_root, path);
    if (!below) continue;
    std::optional<std::string> private_reason;
    std::optional<SourceEntry> entry = ingest::scan_connector_path(root, *below, settings, &private_reason);
    if (!entry) {
      const std::string uri = ingest::relative_slash_path(root, *below);
      if (uri.empty() || fs::path(uri).is_absolute()) continue;
      if (private_reason) {
        if (taken.insert(uri).second) {
          list.vanished.push_back(uri);
          list.private_files.push_back(ingest::PrivateFile{uri, std::move(*private_reason)});
        }
      } else if (file_is_gone(*below) && taken.insert(uri).second) {
        list.vanished.push_back(uri);
      }
      continue;
    }
    if (!taken.insert(entry->source_uri).second) continue;
    list.entries.push_back(std::move(*entry));
  }
  std::sort(list.entries.begin(), list.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
  std::sort(list.vanished.begin(), list.vanished.end());
}

class ConnectorSync {
 public:
  ConnectorSync(PassInputs& inputs, const daemon::ConnectorList& registry, const daemon::ConnectorEntry& entry,
                const RegistrySnapshot& baseline, const WatchScope& scope, PassBudget& budget, WatchPassReport& report)
      : in_(inputs),
        entry_(entry),
        id_(entry.connector_id),
        root_(entry.root),
        baseline_(baseline),
        scope_(scope),
        budget_(budget),
        report_(report),
        settings_(scan_settings_of(registry, entry, inputs.private_check)) {}

  SyncEnd run() {
    generation_ = in_.generations.current(id_);
    partition_ = daemon::partition_key(entry_);
    if (std::optional<sources::GitHead> head = sources::read_git_head(root_)) head_label_ = sources::git_head_label(*head);
    moving_ = pieces_outside_partition();

    std::optional<FileList> files = list_files();
    if (!files) return SyncEnd::kDone;
    if (files->targeted && files->entries.empty() && files->vanished.empty()) {
      report_.rows.push_back(ConnectorPassOutcome::skipped(id_, "no changed paths under this root"));
      return SyncEnd::kDone;
    }

    if (!files->targeted && !scope_.rehash) load_stored_states();
    const bool signed_walk = files->signatures.size() == files->entries.size();
    for (size_t i = 0; i < files->entries.size(); ++i) {
      if (in_.stop && in_.stop->load()) {
        commit_waiting();
        flush_refreshes();
        return SyncEnd::kStopped;
      }
      const ingest::FileSignature* seen =
          signed_walk && files->signatures[i] ? &*files->signatures[i] : nullptr;
      if (sync_file(files->entries[i], seen) == SyncEnd::kRegistryChanged) {
        commit_waiting();
        return registry_changed();
      }
      commit_waiting_when_due();
    }
    commit_waiting();
    if (unchecked_skips_ > 0 && baseline_.changed_since(in_.store_dir)) return registry_changed();
    flush_refreshes();

    if (files->targeted) {
      remove_vanished(*files);
    } else if (files->complete) {
      reconcile(*files);
    } else {
      in_.log.line("connector watch: " + id_ +
                   "; walk was incomplete (an unreadable subdirectory was skipped); deletion reconciliation skipped "
                   "this pass");
    }
    if (!files->targeted && !entry_.kind) sync_structure_memory(files->entries);
    update_link_graph(*files);
    finish(*files);
    return SyncEnd::kDone;
  }

 private:
  std::optional<FileList> list_files() {
    FileList list;
    if (entry_.gitignore_aware) {
      auto listed = sources::list_repo_files(root_, ingest::private_file_judge(root_, settings_.private_check));
      if (!listed.ok()) return walk_failed(listed.error().text());
      list.entries = std::move(listed->files);
      list.private_files = std::move(listed->private_files);
      list.complete = listed->complete;
      return list;
    }
    if (scope_.is_targeted() && !entry_.kind) {
      list_changed_paths(root_, *scope_.changes.changed_paths, settings_, list);
      list.targeted = true;
      return list;
    }
    auto scanned = ingest::scan_connector_root(root_, settings_);
    if (!scanned.ok()) return walk_failed(scanned.error().to_string());
    list.entries = std::move(scanned->entries);
    list.signatures = std::move(scanned->signatures);
    list.kept = std::move(scanned->keep_paths);
    list.private_files = std::move(scanned->private_files);
    list.complete = scanned->complete;
    return list;
  }

  SyncEnd registry_changed() {
    flush_refreshes();
    report_.registry_changed = true;
    return SyncEnd::kRegistryChanged;
  }

  // The stored state of every source of the connector, read once after the
  // walk (never during it), so that an unchanged file is judged without the
  // store. When a record cannot be read each file is looked up alone, and
  // the lookup of the file whose record it is reports the failure.
  void load_stored_states() {
    engine::StoreReadGuard held = in_.store.blocking_lock();
    auto states = held->sources().states_of(id_);
    if (!states.ok()) return;
    stored_states_ = *std::move(states);
  }

  // What the file's stored state says of it: judged against the states read
  // after the walk, without copying them, or else against its own lookup.
  uint8_t file_action(const SourceEntry& file, const ingest::FileSignature* seen) {
    const auto judge = [&](const engine::SourceState* stored) {
      return seen ? ingest::source_file_action(stored, *seen)
                  : ingest::source_file_action(stored, ingest::file_signature(file.path));
    };
    if (stored_states_) {
      auto it = stored_states_->find(file.source_uri);
      return judge(it == stored_states_->end() ? nullptr : &it->second);
    }
    EngineResult<std::optional<engine::SourceState>> stored = [&] {
      engine::StoreReadGuard held = in_.store.blocking_lock();
      return held->sources().state(id_, file.source_uri);
    }();
    if (!stored.ok()) return ingest::kMetadataFailed;
    return judge(*stored ? &**stored : nullptr);
  }

  std::optional<FileList> walk_failed(const std::string& error) {
    in_.log.line("connector watch: sync failed for " + id_ + ": " + error);
    report_.rows.push_back(ConnectorPassOutcome::skipped(id_, "walk failed"));
    return std::nullopt;
  }

  void fail(const std::string& source_uri, std::string message) {
    failures_.push_back(SourceFailure{source_uri, std::move(message)});
  }

  // The commit-time check: nobody forgot, paused-and-moved or re-rooted the
  // connector since this sync began. Called with the store held.
  bool still_ours() const {
    return in_.generations.current(id_) == generation_ && ingest::connector_still_registered(in_.store_dir, id_, root_, *in_.store.file_system());
  }

  // Whether some piece of the connector lies outside the partition it is
  // bound to: it was moved there, and this sync takes every unchanged file
  // along, not just the files it reads again. Counted from the store's
  // listing counts, without reading a record.
  bool pieces_outside_partition() const {
    if (!partition_) return false;
    engine::RecallFilter filter;
    filter.scope = engine::ScopeConnector{id_};
    engine::StoreReadGuard held = in_.store.blocking_lock();
    auto outside = held->filter_index_count(filter, {*partition_});
    return outside.ok() && *outside > 0;
  }

  // Unchanged files still have their pieces brought to the head label and,
  // while the connector is moving, into its partition.
  bool refreshes_unchanged() const { return head_label_ || moving_; }

  void refresh_for_label(engine::Store& store, const std::string& source_uri) {
    if (!refreshes_unchanged()) return;
    if (auto refreshed = store.sources().reindex(id_, source_uri, head_label_, partition_); !refreshed.ok())
      fail(source_uri, refreshed.error().to_string());
  }

  // `seen`: the walk's look at the file, when it took one.
  SyncEnd sync_file(const SourceEntry& file, const ingest::FileSignature* seen) {
    if (!ingest::is_ingestible_entry(file)) return SyncEnd::kDone;
    std::optional<uint8_t> action;
    if (!scope_.rehash) action = file_action(file, seen);
    const bool unchanged = action == ingest::kSkipFile;
    if (unchanged && !refreshes_unchanged() && ++unchecked_skips_ < kSkipsBetweenRegistryChecks) return SyncEnd::kDone;
    unchecked_skips_ = 0;
    if (baseline_.changed_since(in_.store_dir)) return SyncEnd::kRegistryChanged;

    bool charged = false;
    if (action) {
      if (unchanged) {
        if (refreshes_unchanged()) {
          engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
          refresh_for_label(*held, file.source_uri);
        }
        return SyncEnd::kDone;
      }
      if (*action == ingest::kRechunkFile) {
        if (budget_.time_used_up() || !budget_.admit_reindex(id_)) {
          ++deferred_reindex_;
          return SyncEnd::kDone;
        }
        charged = true;
      }
    }
    if (ingest::failure_book().in_failure_backoff(id_, file)) return SyncEnd::kDone;

    std::optional<EngineResult<ingest::LoadedSource>> loaded =
        guarded([&] { return ingest::load_source_entry(file, settings_); });
    if (!loaded) {
      fail(file.source_uri, "reading this file panicked");
      return SyncEnd::kDone;
    }
    if (!loaded->ok()) {
      fail(file.source_uri, loaded->error().to_string());
      return SyncEnd::kDone;
    }
    ingest::LoadedSource source = std::move(*loaded).value();

    EngineResult<ContentDecision> decision = [&] {
      engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
      auto decided = source_content_decision(*held, id_, file.source_uri, source.content_stamp);
      if (decided.ok() && (*decided == ContentDecision::kUnchanged || *decided == ContentDecision::kUserDeleted))
        refresh_for_label(*held, file.source_uri);
      return decided;
    }();
    if (!decision.ok()) {
      fail(file.source_uri, decision.error().to_string());
      return SyncEnd::kDone;
    }
    switch (*decision) {
      case ContentDecision::kUnchanged:
        if (!scope_.rehash && source.mtime_ns) {
          refreshes_.push_back(MetadataRefresh{file.source_uri, source.size, *source.mtime_ns});
          if (refreshes_.size() >= kRefreshBatch) flush_refreshes();
        }
        return SyncEnd::kDone;
      case ContentDecision::kUserDeleted:
        return SyncEnd::kDone;
      case ContentDecision::kIngest:
        if (budget_.time_used_up()) {
          if (charged) {
            ++deferred_reindex_;
          } else {
            deferred_sources_.insert(file.source_uri);
          }
          return SyncEnd::kDone;
        }
        break;
      case ContentDecision::kReindex:
        if (!charged && !budget_.admit_reindex(id_)) {
          ++deferred_reindex_;
          return SyncEnd::kDone;
        }
        if (budget_.time_used_up()) {
          ++deferred_reindex_;
          return SyncEnd::kDone;
        }
        break;
    }

    const auto started = budget_.now();
    std::optional<ingest::ExtractedSource> extracted =
        guarded([&] { return ingest::extract_source_file(file, std::move(source)); });
    if (!extracted) {
      fail(file.source_uri, "content extraction panicked while reading this file");
      return SyncEnd::kDone;
    }
    std::optional<EmbeddedFile> embedded = guarded(
        [&] { return embed_extracted_file(*in_.embedder, in_.embed_chunks, id_, std::move(*extracted)); });
    budget_.charge(started);
    if (!embedded) {
      fail(file.source_uri, "embedding this file's content panicked");
      return SyncEnd::kDone;
    }

    if (waiting_.empty()) first_waiting_since_ = budget_.now();
    waiting_.push_back(WaitingFile{file, std::move(*embedded)});
    return SyncEnd::kDone;
  }

  void commit_waiting_when_due() {
    if (waiting_.empty()) return;
    if (waiting_.size() >= kCommitBatchFiles || budget_.now() - first_waiting_since_ >= kCommitBatchWait)
      commit_waiting();
  }

  // Commits the embedded files that wait, each file its own write group with
  // its source record, in one commit run: one flush to disk for all. A file
  // counts as synced, and its status settles, only once that flush is done.
  void commit_waiting() {
    if (waiting_.empty()) return;
    std::vector<WaitingFile> files = std::move(waiting_);
    waiting_.clear();
    std::vector<SourceSyncOutcome> outcomes;
    outcomes.reserve(files.size());
    {
      engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
      if (!still_ours()) return;
      engine::CommitRun run(*held);
      for (const WaitingFile& waiting : files)
        outcomes.push_back(commit_source_file(*held, id_, waiting.entry, waiting.embedded, partition_, head_label_));
      if (const EngineStatus durable = run.finish(); !durable.ok()) {
        for (SourceSyncOutcome& outcome : outcomes)
          if (outcome.ingested()) outcome = SourceSyncOutcome::failed(durable.error().to_string());
      }
      for (size_t i = 0; i < files.size(); ++i)
        if (outcomes[i].ingested()) in_.status.settle(id_, files[i].entry.source_uri);
    }
    for (size_t i = 0; i < files.size(); ++i) count(files[i].entry.source_uri, outcomes[i]);
  }

  void count(const std::string& source_uri, const SourceSyncOutcome& outcome) {
    if (outcome.ingested()) ++synced_;
    if (outcome.kind == SourceSyncOutcome::Kind::kRemoved) ++removed_;
    if (outcome.kind == SourceSyncOutcome::Kind::kFailed) fail(source_uri, outcome.message);
  }

  void flush_refreshes() { flush_metadata_refreshes(in_.store, id_, refreshes_, failures_); }

  // A removal is told apart when the walk left the file out as private:
  // the file is still on disk.
  void count_removal(const FileList& files, const std::string& source_uri, const SourceSyncOutcome& outcome) {
    count(source_uri, outcome);
    if (outcome.kind != SourceSyncOutcome::Kind::kRemoved) return;
    if (std::any_of(files.private_files.begin(), files.private_files.end(),
                    [&](const ingest::PrivateFile& file) { return file.source_uri == source_uri; }))
      ++removed_as_private_;
  }

  void reconcile(const FileList& files) {
    engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
    if (!still_ours()) return;
    for (const auto& [uri, outcome] : reconcile_deleted_sources(*held, id_, files.entries, files.kept,
                                                                files.private_files.size(), in_.log)) {
      if (outcome.kind == SourceSyncOutcome::Kind::kRemoved) in_.status.settle(id_, uri);
      count_removal(files, uri, outcome);
    }
  }

  void remove_vanished(const FileList& files) {
    if (files.vanished.empty()) return;
    engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
    if (!still_ours()) return;
    for (const auto& [uri, outcome] : remove_vanished_sources(*held, id_, files.vanished))
      count_removal(files, uri, outcome);
  }

  void sync_structure_memory(const std::vector<SourceEntry>& entries) {
    const std::string manifest_hash = ingest::structure_manifest_hash(id_, entries);
    const std::string uri(engine::kConnectorStructureUri);
    EngineResult<StructureCheck> check = [&]() -> EngineResult<StructureCheck> {
      engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
      if (!still_ours()) return StructureCheck{SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUnchanged)};
      return check_structure_memory(*held, id_, manifest_hash, partition_, head_label_);
    }();
    if (!check.ok()) {
      count(uri, SourceSyncOutcome::failed(check.error().to_string()));
      return;
    }
    if (check->final_outcome) {
      count(uri, *check->final_outcome);
      return;
    }
    const std::vector<engine::SourceChunk> chunks = ingest::structure_chunks(id_, entries);
    using Embedded = EngineResult<std::pair<std::vector<engine::SourceChunk>, std::vector<std::vector<float>>>>;
    std::optional<Embedded> embedded = guarded([&]() -> Embedded {
      if (in_.embed_chunks) return in_.embed_chunks(*in_.embedder, chunks);
      std::vector<std::string> texts;
      for (const engine::SourceChunk& chunk : chunks) texts.push_back(chunk.text);
      TQ_ASSIGN_OR_RETURN(std::vector<std::vector<float>> vectors, in_.embedder->embed_documents(texts));
      return std::make_pair(chunks, std::move(vectors));
    });
    const Embedded result =
        embedded ? std::move(*embedded)
                 : Embedded(make_err(EngineError(EngineError::Kind::Embedding,
                                                 "embedding the structure manifest panicked")));
    const SourceSyncOutcome outcome = [&] {
      engine::HeldStoreGuard held = in_.store.blocking_write_as(engine::HolderKind::watcher());
      if (!still_ours()) return SourceSyncOutcome::of(SourceSyncOutcome::Kind::kUnchanged);
      return commit_structure_memory(*held, id_, manifest_hash, result, check->is_new, partition_, head_label_);
    }();
    count(uri, outcome);
  }

  void update_link_graph(const FileList& files) {
    if (!ingest::link_graph_enabled(root_)) return;
    std::error_code ec;
    if (synced_ == 0 && removed_ == 0 && fs::exists(ingest::link_graph_file(in_.store_dir, id_), ec)) return;
    std::vector<SourceEntry> all;
    const std::vector<SourceEntry>* list = &files.entries;
    if (files.targeted) {
      auto scanned = ingest::scan_connector_root(root_, settings_);
      if (!scanned.ok()) return;
      all = std::move(scanned->entries);
      list = &all;
    }
    if (auto saved = ingest::save_link_graph(in_.store_dir, id_, root_, *list); !saved.ok())
      in_.log.line("connector watch: " + id_ + "; could not write the link graph: " + saved.error().text());
  }

  void finish(const FileList& files) {
    if (synced_ != 0)
      in_.log.line("connector watch: " + id_ + "; " + std::to_string(synced_) + " source(s) changed and were re-synced");
    if (removed_ > removed_as_private_)
      in_.log.line("connector watch: " + id_ + "; " + std::to_string(removed_ - removed_as_private_) +
                   " source(s) no longer found on disk; content removed");
    if (removed_as_private_ != 0)
      in_.log.line("connector watch: " + id_ + "; " + std::to_string(removed_as_private_) +
                   " source(s) now left out as private; content removed");
    for (const SourceFailure& failure : failures_)
      in_.log.line("connector watch: " + id_ + "; failed to sync " + failure.source_uri + ": " + failure.message);
    if (files.complete && failures_.empty()) (void)ingest::mark_first_sync_done(in_.store_dir, id_);

    report_.reindex_backlog += deferred_reindex_;
    const uint64_t deferred = deferred_sources_.size();
    if (deferred != 0) {
      report_.budget_exhausted = true;
      in_.log.line("connector watch: " + id_ + "; pass budget used up, " + std::to_string(deferred) +
                   " changed file(s) wait for the next pass");
    }
    const uint64_t now_ms = base::now_unix_ms();
    std::vector<const ingest::PrivateFile*> newly_private;
    in_.status.update(id_, [&](ConnectorWatchStatus& status) {
      if (deferred != 0) ++status.budget_deferral_passes;
      status.root_missing = false;
      status.deferred_sources = std::move(deferred_sources_);
      status.last_pass_unix_ms = now_ms;
      std::map<std::string, std::string> before = std::move(status.private_files);
      if (files.targeted) {
        status.private_files = before;
        for (const SourceEntry& file : files.entries) status.private_files.erase(file.source_uri);
        for (const std::string& uri : files.vanished) status.private_files.erase(uri);
      }
      for (const ingest::PrivateFile& file : files.private_files) {
        auto was = before.find(file.source_uri);
        if (was == before.end() || was->second != file.reason) newly_private.push_back(&file);
        status.private_files[file.source_uri] = file.reason;
      }
    });
    for (const ingest::PrivateFile* file : newly_private)
      in_.log.line("connector watch: " + id_ + "; left out " + file->source_uri + " as private: " + file->reason);
    ConnectorPassOutcome row;
    row.connector_id = id_;
    row.synced = synced_;
    row.deleted = removed_;
    row.failed = failures_.size();
    row.pending = deferred;
    row.reindex_deferred = deferred_reindex_;
    row.budget_exhausted = deferred != 0;
    report_.rows.push_back(std::move(row));
  }

  PassInputs& in_;
  const daemon::ConnectorEntry& entry_;
  const std::string id_;
  const fs::path root_;
  const RegistrySnapshot& baseline_;
  const WatchScope& scope_;
  PassBudget& budget_;
  WatchPassReport& report_;
  const sources::ScanSettings settings_;

  // An embedded file waiting for the next commit run.
  struct WaitingFile {
    SourceEntry entry;
    EmbeddedFile embedded;
  };

  uint64_t generation_ = 0;
  std::vector<WaitingFile> waiting_;
  PassBudget::Clock::time_point first_waiting_since_{};
  std::optional<ObjectKey> partition_;
  std::optional<std::string> head_label_;
  bool moving_ = false;  // some of the connector's pieces lie outside partition_
  // The connector's stored states as read after the walk; none: each file
  // is looked up alone.
  std::shared_ptr<const engine::SourceStates> stored_states_;
  // Unchanged files passed since the registry was last looked at.
  uint64_t unchecked_skips_ = 0;
  std::vector<SourceFailure> failures_;
  std::vector<MetadataRefresh> refreshes_;
  uint64_t synced_ = 0;
  uint64_t removed_ = 0;
  uint64_t removed_as_private_ = 0;  // of removed_
  std::set<std::string> deferred_sources_;
  uint64_t deferred_reindex_ = 0;
};

}  // namespace

sources::ScanSettings scan_settings_of(const daemon::ConnectorList& registry, const daemon::ConnectorEntry& entry,
                                       sources::PrivateFileCheck private_check) {
  const daemon::ConnectorWalkSettings walk = daemon::walk_settings_for(registry, entry);
  sources::ScanSettings settings;
  settings.exclude_folders = walk.exclude_folders;
  settings.include_folders = walk.include_folders;
  settings.nested_roots = walk.nested_connector_roots;
  settings.use_gitignore = entry.gitignore_aware;
  settings.kind = walk.kind;
  settings.kind_options = walk.kind_options;
  settings.private_check = std::move(private_check);
  return settings;
}

SyncEnd sync_connector(PassInputs& inputs, const daemon::ConnectorList& registry, const daemon::ConnectorEntry& entry,
                       const RegistrySnapshot& baseline, const WatchScope& scope, PassBudget& budget,
                       WatchPassReport& report) {
  return ConnectorSync(inputs, registry, entry, baseline, scope, budget, report).run();
}

}  // namespace tq::watcher
