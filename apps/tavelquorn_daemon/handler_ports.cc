/*
 * Translates the daemon's internal records into the types the tool handlers use. Facts asks the
 * owner of each record anew at every query and keeps no copies; a missing source or record comes
 * back as an empty result, not as an error. Graphs fetches a link graph and wraps it in a
 * GraphView, which shares ownership of it and builds the note links on request. The two factory
 * functions at the end hand both out as interface pointers.
 */
#include "handler_ports.h"

#include "daemon/exit_ledger.h"
#include "local_state/housekeeping_files.h"
#include "ingest/link_graph.h"
#include "ingest/source_failures.h"
#include "notes/note_index.h"

namespace tq::daemon_app {
namespace {

// Copies field by field because the two types are separate: a field added to both stays at its
// default in the output until it is copied here too.
catalogue::ExitSnapshot exit_snapshot_out(const records::ExitSnapshot& s) {
  catalogue::ExitSnapshot out;
  out.version = s.version;
  out.abnormal_exits_total = s.abnormal_exits_total;
  out.abnormal_exits_this_version = s.abnormal_exits_this_version;
  out.abnormal_exits_this_version_recent = s.abnormal_exits_this_version_recent;
  out.panics_this_version = s.panics_this_version;
  out.by_version = s.by_version;
  out.last_abnormal_unix_ms = s.last_abnormal_unix_ms;
  out.isolation_rule = s.isolation_rule;
  return out;
}

catalogue::CompactionPassOut compaction_out(const daemon::LastCompactionPass& p) {
  catalogue::CompactionPassOut out;
  out.started_unix_ms = p.started_unix_ms;
  out.outcome = p.outcome;
  out.elapsed_ms = p.elapsed_ms;
  out.relocated_bytes = p.relocated_bytes;
  out.codebook_refit = p.codebook_refit;
  out.deferred_segments = p.deferred_segments;
  out.checkpoint_id = p.checkpoint_id;
  return out;
}

// Holds shared handles, so the scheduler and the watcher's tables stay alive while a report can
// still read them. Each of the three is tested for null before use.
class Facts : public handlers::DaemonFacts {
 public:
  Facts(std::shared_ptr<const daemon::CompactionScheduler> compaction,
        std::shared_ptr<const watcher::ConnectorStatusTable> status,
        std::shared_ptr<const watcher::WatcherHealthRecord> health, std::filesystem::path store_dir)
      : compaction_(std::move(compaction)),
        status_(std::move(status)),
        health_(std::move(health)),
        store_dir_(std::move(store_dir)) {}

  std::optional<catalogue::ExitSnapshot> exit_snapshot() override {
    std::optional<records::ExitSnapshot> snapshot = daemon::ledger_snapshot();
    if (!snapshot) return std::nullopt;
    return exit_snapshot_out(*snapshot);
  }

  std::optional<catalogue::CompactionPassOut> last_compaction() override {
    if (!compaction_) return std::nullopt;
    std::optional<daemon::LastCompactionPass> last = compaction_->last_pass();
    if (!last) return std::nullopt;
    return compaction_out(*last);
  }

  std::map<std::string, handlers::ConnectorPassFigures> connector_pass_state() override {
    std::map<std::string, handlers::ConnectorPassFigures> figures;
    if (!status_) return figures;
    for (const auto& [id, s] : status_->snapshot()) {
      // The deferred sources are reduced to their count, so three of them give 3, while the
      // private files are copied whole. Values are matched by position, so their order must follow
      // the fields of ConnectorPassFigures.
      figures.emplace(id, handlers::ConnectorPassFigures{s.budget_deferral_passes, s.deferred_sources.size(),
                                                         s.root_missing,
                                                         {s.private_files.begin(), s.private_files.end()}});
    }
    return figures;
  }

  std::optional<catalogue::WatcherHealth> watcher_health() override {
    if (!health_) return std::nullopt;
    std::optional<watcher::WatcherHealth> h = health_->snapshot();
    if (!h) return std::nullopt;
    // Filled by position as well: reordering the fields of catalogue::WatcherHealth without
    // changing this list could swap figures unnoticed.
    return catalogue::WatcherHealth{h->mode,         h->unwatched_connectors, h->last_event_unix_ms,
                                    h->last_full_walk_unix_ms, h->watch_errors, h->silent_misses,
                                    h->watchdog_gap_secs};
  }

  std::vector<std::pair<std::string, std::string>> stalled_files(std::string_view connector_id,
                                                                 size_t limit) override {
    // The failure book is reached through its own accessor, not a stored handle, so this answers
    // even when all three handles are null.
    return ingest::failure_book().stalled_files_report(connector_id, limit);
  }

  // Read each time, as the daily backup reads it.
  std::optional<std::filesystem::path> backup_dir() override { return daemon::backup_dir(store_dir_); }

 private:
  std::shared_ptr<const daemon::CompactionScheduler> compaction_;
  std::shared_ptr<const watcher::ConnectorStatusTable> status_;
  std::shared_ptr<const watcher::WatcherHealthRecord> health_;
  std::filesystem::path store_dir_;
};

// Each part is encoded on its own before joining: a raw & in a note path such as a&b.md would end
// the file value after the a.
std::string open_url(std::string_view vault, std::string_view note_path) {
  return "obsidian://open?vault=" + notes::percent_encode_component(vault) +
         "&file=" + notes::percent_encode_component(note_path);
}

// Needs a non-null graph, since its methods dereference it without a check; Graphs tests for null
// before building one.
class GraphView : public handlers::VaultLinkGraph {
 public:
  explicit GraphView(std::shared_ptr<const ingest::LinkGraph> graph) : graph_(std::move(graph)) {}

  std::string vault_name() const override { return graph_->vault; }
  bool holds_notes() const override { return !graph_->vault.empty(); }
  catalogue::VaultLinksOut note_links(std::string_view note_path) const override {
    const ingest::NoteLinks links = ingest::links_for_note(*graph_, note_path);
    catalogue::VaultLinksOut out;
    // Both lists share this builder and the graph's own vault name: two outgoing paths and one
    // backlink give 2 and 1 entries, all opening in that vault.
    const auto entry = [&](const std::string& path) {
      return catalogue::VaultLinkOut{ingest::note_title(path), path, open_url(graph_->vault, path)};
    };
    for (const std::string& path : links.outgoing) out.outgoing.push_back(entry(path));
    for (const std::string& path : links.backlinks) out.backlinks.push_back(entry(path));
    return out;
  }

 private:
  std::shared_ptr<const ingest::LinkGraph> graph_;
};

class Graphs : public handlers::VaultGraphs {
 public:
  std::shared_ptr<const handlers::VaultLinkGraph> load_link_graph(const std::filesystem::path& data_dir,
                                                                  std::string_view connector_id) override {
    std::shared_ptr<const ingest::LinkGraph> graph = ingest::load_link_graph(data_dir, connector_id);
    // Null tells the caller that no graph was loaded, which is distinct from a graph whose
    // holds_notes() is false.
    if (!graph) return nullptr;
    return std::make_shared<GraphView>(std::move(graph));
  }
  // Uses the same builder as the entries of note_links, so both give the same link for the same
  // vault and path.
  std::string vault_open_url(std::string_view vault, std::string_view note_path) const override {
    return open_url(vault, note_path);
  }
};

}  // namespace

std::shared_ptr<handlers::DaemonFacts> daemon_facts_port(std::shared_ptr<const daemon::CompactionScheduler> compaction,
                                                         std::shared_ptr<const watcher::ConnectorStatusTable> status,
                                                         std::shared_ptr<const watcher::WatcherHealthRecord> health,
                                                         std::filesystem::path store_dir) {
  return std::make_shared<Facts>(std::move(compaction), std::move(status), std::move(health), std::move(store_dir));
}

std::shared_ptr<handlers::VaultGraphs> vault_graphs_port() { return std::make_shared<Graphs>(); }

}  // namespace tq::daemon_app
