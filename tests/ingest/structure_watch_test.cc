/*
 * Checks two helpers of the connector watcher: the text that describes a connector's folder
 * structure, and the bookkeeping around watch passes. The structure tests turn a list of entries
 * into a manifest, its hash and its chunks, using paths that need not exist on disk. The
 * bookkeeping tests cover generation counters, first-sync marker files, the registry check, event
 * filtering, trace lines and the per-pass budget. For events, relevance and routing are asked
 * separately: an event can be relevant and still give no paths, so an empty path list must not be
 * read as nothing to do.
 */
#include <gtest/gtest.h>

#include "ingest/structure_memory.h"
#include "ingest/watch_bookkeeping.h"
#include "ingest_fixture.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The root /r is only a prefix for building paths; no file is created under it.
std::vector<sources::SourceEntry> entries_of(std::initializer_list<const char*> paths) {
  std::vector<sources::SourceEntry> out;
  for (const char* p : paths) out.push_back(sources::SourceEntry{std::nullopt, p, fs::path("/r") / p, "/r"});
  return out;
}

TEST(StructureMemoryTest, ManifestAndChunks) {
  const auto entries = entries_of({"a.md", "docs/b.md", "docs/a.md", "docs/sub/c.txt"});
  EXPECT_EQ(structure_manifest_text("c1", entries),
            "Folder and file structure for connector \"c1\", 4 file(s):\n(root)\n  a.md\ndocs/\n  a.md\n  b.md\ndocs/sub/\n  c.txt\n");
  const std::vector<engine::SourceChunk> chunks = structure_chunks("c1", entries);
  // One summary chunk plus one for each of the three folders: the root, docs/ and docs/sub/.
  ASSERT_EQ(chunks.size(), 4u);
  const std::string title = "Connector \"c1\" folder/file structure";
  EXPECT_EQ(chunks[0].text, title + ", 4 file(s) total.");
  EXPECT_EQ(chunks[0].heading_path, std::vector<std::string>{title});
  // A folder's chunk is its manifest section without the final line break, and the heading path
  // carries the connector's title so the chunk makes sense alone.
  EXPECT_EQ(chunks[2].text, "docs/\n  a.md\n  b.md");
  EXPECT_EQ(chunks[2].heading_path, (std::vector<std::string>{title, "docs/"}));
  EXPECT_EQ(chunks[2].tags, (std::vector<std::string>{"connector:c1", "connector-structure"}));

  const std::string hash = structure_manifest_hash("c1", entries);
  EXPECT_TRUE(hash.ends_with("-v7"));
  // Eight characters of hash and the three of -v7.
  EXPECT_EQ(hash.size(), 11u);
  // The file count stays at four and only one name differs, so the names themselves must go into
  // the hash.
  EXPECT_NE(hash, structure_manifest_hash("c1", entries_of({"a.md", "docs/b.md", "docs/a2.md", "docs/sub/c.txt"})));
  // With no entries the connector id makes no difference to the hash, and there are no chunks at
  // all, not even the summary.
  EXPECT_EQ(structure_manifest_hash("x", {}), structure_manifest_hash("y", {}));
  EXPECT_TRUE(structure_chunks("x", {}).empty());
}

TEST(StructureMemoryTest, LargeFoldersSplit) {
  std::vector<sources::SourceEntry> entries;
  for (int i = 0; i < 600; ++i) {
    // The path and root stay empty because the chunks are built from the source URI alone.
    entries.push_back(sources::SourceEntry{std::nullopt, "big/file-number-" + std::to_string(1000 + i) + ".md", {}, {}});
  }
  const std::vector<engine::SourceChunk> chunks = structure_chunks("c", entries);
  // An unsplit folder would give exactly two chunks, the summary and big/. The 600 names of 19
  // characters each have to spill into more.
  ASSERT_GT(chunks.size(), 2u);
  // Starts at 1 to pass over the summary. Every part of a split folder keeps the folder's heading.
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].heading_path.back(), "big/");
}

TEST(WatchBookkeepingTest, GenerationsAndFirstSyncMarkers) {
  ConnectorGenerations generations;
  // An id that was never bumped reads as 0, and bumping one id leaves the others alone.
  EXPECT_EQ(generations.current("a"), 0u);
  generations.bump("a");
  generations.bump("a");
  EXPECT_EQ(generations.current("a"), 2u);
  EXPECT_EQ(generations.current("b"), 0u);

  tq::testing::TempDir store("tq-store");
  EXPECT_EQ(first_sync_done_path(store.path(), "work-notes").filename(), "work-notes.done");
  // Ids that map to one name keep apart; an empty id names a file, not the folder.
  EXPECT_NE(first_sync_done_path(store.path(), "a.b"), first_sync_done_path(store.path(), "a_b"));
  // Replacing the special characters by underscores would make these two ids the same name, and
  // one connector's marker would then answer for the other.
  EXPECT_NE(first_sync_done_path(store.path(), "Work: Notes/2024"), first_sync_done_path(store.path(), "Work__Notes_2024"));
  EXPECT_NE(first_sync_done_path(store.path(), ""), store.path() / "first_sync_done");
  EXPECT_FALSE(is_first_sync_done(store.path(), "a.b"));
  EXPECT_TRUE(mark_first_sync_done(store.path(), "a.b").ok());
  // Marking twice succeeds, so a caller need not check first.
  EXPECT_TRUE(mark_first_sync_done(store.path(), "a.b").ok());
  EXPECT_TRUE(is_first_sync_done(store.path(), "a.b"));
  EXPECT_FALSE(is_first_sync_done(store.path(), "a_b"));
  EXPECT_TRUE(mark_first_sync_done(store.path(), "").ok());
  EXPECT_TRUE(is_first_sync_done(store.path(), ""));
  // The marker is an empty file: its presence is the whole message.
  EXPECT_EQ(fs::file_size(first_sync_done_path(store.path(), "a.b")), 0u);
}

TEST(WatchBookkeepingTest, RegistryRecheck) {
  tq::testing::TempDir store("tq-store");
  // No registry file exists yet, and that counts as not registered. The broken JSON at the end
  // gets the same answer.
  EXPECT_FALSE(connector_still_registered(store.path(), "c", "/x", store::FileSystem::real()));
  write_file(store / "connectors.json", R"({"connectors":[{"connector_id":"c","root":"/data/notes/"}]})");
  // The trailing slash of the registered root does not matter, but the id and the root must both
  // match.
  EXPECT_TRUE(connector_still_registered(store.path(), "c", "/data/notes", store::FileSystem::real()));
  EXPECT_FALSE(connector_still_registered(store.path(), "c", "/data/other", store::FileSystem::real()));
  EXPECT_FALSE(connector_still_registered(store.path(), "d", "/data/notes", store::FileSystem::real()));
  write_file(store / "connectors.json", "{broken");
  EXPECT_FALSE(connector_still_registered(store.path(), "c", "/data/notes", store::FileSystem::real()));
}

TEST(WatchBookkeepingTest, EventRelevanceAndRouting) {
  WatchSet roots;
  roots.roots = {"/w/notes", "/w/code"};
  const fs::path registry = "/store/connectors.json";
  const auto event = [](WatchEvent::Kind kind, std::vector<fs::path> paths) {
    WatchEvent e;
    e.kind = kind;
    e.paths = std::move(paths);
    return e;
  };
  using K = WatchEvent::Kind;
  EXPECT_TRUE(is_relevant_watch_event(event(K::Modify, {"/w/notes/a.md"}), registry, roots));
  // Access events are dropped even for a watched file, as reading it changes nothing.
  EXPECT_FALSE(is_relevant_watch_event(event(K::Access, {"/w/notes/a.md"}), registry, roots));
  EXPECT_FALSE(is_relevant_watch_event(event(K::Modify, {"/w/code/x/node_modules/y.js"}), registry, roots));
  // Folder names are compared without regard to case but as whole path components: BUILD is left
  // out while builds passes.
  EXPECT_FALSE(is_relevant_watch_event(event(K::Modify, {"/w/code/BUILD/out"}), registry, roots));
  EXPECT_TRUE(is_relevant_watch_event(event(K::Modify, {"/w/code/builds/out"}), registry, roots));
  EXPECT_FALSE(is_relevant_watch_event(event(K::Modify, {"/elsewhere/a"}), registry, roots));
  EXPECT_FALSE(is_relevant_watch_event(event(K::Modify, {}), registry, roots));
  // A rescan request names no path and falls outside the rule that an event without paths is
  // irrelevant. Its empty path list means the change cannot be pinned to particular files.
  WatchEvent rescan = event(K::Other, {});
  rescan.need_rescan = true;
  EXPECT_TRUE(is_relevant_watch_event(rescan, registry, roots));
  EXPECT_TRUE(relevant_event_paths(rescan, registry, roots).empty());

  // A temporary file beside the registry, named after it, counts as a change of the registry. It
  // also empties the path list, although the same event names a watched note.
  const WatchEvent temp = event(K::Create, {"/store/connectors.json.tmp", "/w/notes/a.md"});
  EXPECT_TRUE(is_relevant_watch_event(temp, registry, roots));
  EXPECT_TRUE(relevant_event_paths(temp, registry, roots).empty());
  // The name alone is not enough; the file must be in the registry's own folder.
  EXPECT_FALSE(is_relevant_watch_event(event(K::Create, {"/other/connectors.json.tmp"}), registry, roots));
  // Excluded and unwatched paths are dropped one by one, and the rest keep their order.
  EXPECT_EQ(relevant_event_paths(event(K::Modify, {"/w/notes/a.md", "/w/code/target/x", "/x", "/w/code/b.rs"}), registry, roots),
            (std::vector<fs::path>{"/w/notes/a.md", "/w/code/b.rs"}));

  // A folder name some connector re-included routes like any other.
  roots.include_names = {"build"};
  // The included name is lower case and still matches BUILD. Only that name is let through, so
  // target stays excluded.
  EXPECT_TRUE(is_relevant_watch_event(event(K::Modify, {"/w/code/BUILD/out"}), registry, roots));
  EXPECT_FALSE(is_relevant_watch_event(event(K::Modify, {"/w/code/target/out"}), registry, roots));

  EXPECT_EQ(path_under_root("/w/notes", std::nullopt, "/w/notes/a"), fs::path("/w/notes/a"));
  // An event may carry the resolved path of a root. That prefix is swapped for the configured
  // root, so /real/notes/a/b becomes /w/notes/a/b, and a path under neither gives nothing.
  EXPECT_EQ(path_under_root("/w/notes", fs::path("/real/notes"), "/real/notes/a/b"), fs::path("/w/notes/a/b"));
  EXPECT_EQ(path_under_root("/w/notes", fs::path("/real/notes"), "/else"), std::nullopt);
}

TEST(WatchBookkeepingTest, TraceLinesAndBudget) {
  EXPECT_EQ(ConnectorPassSummary::skipped("c1", "paused").trace_text(), "\"c1\" skipped (paused)");
  ConnectorPassSummary ran;
  ran.connector_id = "c2";
  ran.synced = 3;
  ran.failed = 1;
  EXPECT_EQ(ran.trace_text(), "\"c2\" synced=3 deleted=0 failed=1 budget_exhausted=false pending=0 reindex_deferred=0");
  PassTrace pass;
  pass.trigger = "timer";
  // 2500 microseconds print as elapsed_ms=2, since the fraction is cut off and not rounded.
  pass.elapsed = std::chrono::microseconds(2500);
  pass.scope = "full";
  pass.connectors = {ConnectorPassSummary::skipped("c1", "paused"), ran};
  pass.relevance_roots = {"/w"};
  // The sources_synced value comes from the summaries: 3 from c2 and nothing from the skipped c1.
  EXPECT_EQ(watch_pass_trace_line(pass),
            "connector watch trace: pass complete trigger=timer coalesced=0 waited_ms=0 elapsed_ms=2 watch_rebuild_ms=0 "
            "registry_loaded=false sources_synced=3 scope=full connectors=[\"c1\" skipped (paused); " +
                ran.trace_text() + "] relevance_roots=[\"/w\"]");
  WatchEvent e;
  e.kind = WatchEvent::Kind::Modify;
  e.paths = {"/a b"};
  EXPECT_EQ(watch_event_trace_line(e, true),
            "connector watch trace: notify event kind=Modify paths=[\"/a b\"] flag=None need_rescan=false info=None "
            "relevant=true");

  // The 2 is a limit for each id: the third a is refused while b is still admitted, and that
  // refusal does not make the whole budget exhausted.
  WatchIngestBudget budget(std::chrono::seconds(1), 2);
  EXPECT_TRUE(budget.admit("a"));
  EXPECT_TRUE(budget.admit("a"));
  EXPECT_FALSE(budget.admit("a"));
  EXPECT_TRUE(budget.admit("b"));
  EXPECT_FALSE(budget.exhausted());

  EXPECT_EQ(thread_scope_depth(), 0u);
  enter_thread_scope();
  leave_thread_scope();
  // One leave more than there were enters: the depth must stop at 0 and not go below it.
  leave_thread_scope();
  EXPECT_EQ(thread_scope_depth(), 0u);
}

}  // namespace
}  // namespace tq::ingest
