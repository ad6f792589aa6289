// Pieces of the diagnostics report and of the vault fields of recall and
// expand: local paths withheld from remote callers, the format versions and
// checkpoint age read from a real store folder, the hook counters, and the
// note-vault records over a link-graph port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/time.h"
#include "handlers/status/hook_counters.h"
#include "handlers/status/store_versions.h"
#include "handlers/memory/vault_notes.h"
#include "handlers/withhold_paths.h"
#include "common/temp_dir.h"
#include "store/checkpoint.h"
#include "store/key_index.h"
#include "store/segment_file.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;

// Both home variables are set, one in POSIX form and one in Windows form, so one run covers both
// path styles. A single call rewrites the report in place, and the checks then go through it field
// by field.
TEST(WithheldPaths, RemoteReportsKeepNoLocalPath) {
  tq::testing::TempDir home;
  // The value is copied into a string because the setenv below may invalidate the pointer getenv
  // returned. The null check matters, since a std::string must not be built from a null pointer.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().string().c_str(), 1);
  ::setenv("USERPROFILE", "C:\\Users\\me", 1);
  // The folder is made before the link to it, so the link resolves to a real directory.
  fs::create_directories(home.path() / "vault");
  // A root given through a link: its canonical form is withheld as well.
  fs::create_directory_symlink(home.path() / "vault", home.path() / "link");

  catalogue::DiagnosticsResult report;
  report.store_dir = "/srv/tq/store";
  report.model_path = "/models/embed.gguf";
  // The second entry is a bare drive root. It has no last component to show, so it comes out as
  // "(root)".
  report.torn_files = {"/srv/tq/store/00000000000000000007.tqseg.torn", "C:\\"};
  report.recovery_losses.push_back(catalogue::RecoveryLossOut{7, 0, 10, 1, "/srv/tq/store/x.torn", false});
  catalogue::ConnectorDiagnosticsOut windows;
  windows.root = "C:\\Users\\me\\Notes";
  // The same path stands alone in one field and inside a sentence in the other, so replacement has
  // to work within free text too.
  windows.failures.push_back(catalogue::ConnectorFailureOut{"C:\\Users\\me\\Notes\\a.md", "could not read C:\\Users\\me\\Notes\\a.md"});
  catalogue::ConnectorDiagnosticsOut linked;
  // Lexically, link/./docs/.. reduces to link, which is the name expected below. The docs folder
  // is never created.
  linked.root = (home.path() / "link" / "." / "docs" / "..").string();
  // This file is named through the link's target, not through the link. "<local path>/b.md" can
  // only come out if the root's resolved form is matched, and matched ahead of the shorter home
  // folder, which would leave "/vault/b.md" behind the marker.
  linked.retrying_files.push_back(
      catalogue::ConnectorFailureOut{(home.path() / "vault" / "b.md").string(), "stalled"});
  report.connectors = {windows, linked};
  report.reasoning_model_provisioning = "failed: no space in /models/embed.gguf.d";
  report.reasoning_tier.reason = "explicit override in /srv/tq/store/reasoning_settings.json";
  report.message = "store at /srv/tq/store opened degraded";
  report.note = "nothing under " + home.path().string() + "/elsewhere";

  // The store and model paths are not passed here, so they must be taken from the report itself.
  // "/" is passed to show that it is not treated as a prefix to replace: otherwise the separators
  // in the remaining text would be replaced as well.
  withhold_home_paths(report, {"/srv/registry-only", "/"});

  // The field gets a fixed text, yet the store's path is still recognised in the message fields,
  // so it has to be read before it is overwritten.
  EXPECT_EQ(report.store_dir, "(withheld from remote clients)");
  EXPECT_FALSE(report.model_path);
  EXPECT_EQ(report.torn_files, (std::vector<std::string>{"00000000000000000007.tqseg.torn", "(root)"}));
  EXPECT_EQ(report.recovery_losses[0].torn_copy, "x.torn");
  EXPECT_EQ(report.connectors[0].root, "Notes");
  EXPECT_EQ(report.connectors[0].failures[0].source_uri, "<local path>\\a.md");
  EXPECT_EQ(report.connectors[0].failures[0].error, "could not read <local path>\\a.md");
  EXPECT_EQ(report.connectors[1].root, "link");
  EXPECT_EQ(report.connectors[1].retrying_files[0].source_uri, "<local path>/b.md");
  // The match ends inside a file name: "/models/embed.gguf" is replaced and the ".d" after it
  // stays.
  EXPECT_EQ(report.reasoning_model_provisioning, "failed: no space in <local path>.d");
  EXPECT_EQ(report.reasoning_tier.reason, "explicit override in <local path>/reasoning_settings.json");
  EXPECT_EQ(report.message, "store at <local path> opened degraded");
  EXPECT_EQ(report.note, "nothing under <local path>/elsewhere");

  // An empty saved value stands for a HOME that was not set, so it is removed again instead of
  // being set to an empty string.
  if (old_home.empty()) ::unsetenv("HOME");
  else ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("USERPROFILE");
}

TEST(WithheldPaths, ComponentsAndLexicalForm) {
  EXPECT_EQ(last_path_component("/a/b/"), "b");
  // The path is normalised before its last part is taken: ".." cancels "b" and leaves "a".
  EXPECT_EQ(last_path_component("a/b/.."), "a");
  EXPECT_EQ(last_path_component("/"), "(root)");
  EXPECT_EQ(last_path_component("D:"), "(root)");
  EXPECT_EQ(last_path_component("x/./"), "x");
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c/"), "/a/c");
  // Nothing lies above the root, so a ".." there is dropped. In the relative path below, the
  // leading ".." has nothing to cancel and is kept.
  EXPECT_EQ(normalize_path_lexically("/../a"), "/a");
  EXPECT_EQ(normalize_path_lexically("../a/./b/.."), "../a");
}

TEST(StoreFiles, FormatVersionsAndCheckpointAge) {
  tq::testing::TempDir dir;
  store::FileSystem& files = store::FileSystem::real();
  // The folder is read anew on each call, so each check sees the files present at that moment.
  const auto versions = [&] { return store::read_file_versions(dir.path(), files); };
  const auto now_ms = [] { return static_cast<int64_t>(base::now_unix_ms()); };
  EXPECT_EQ(format_versions_text(versions()),
            "segment 1 (reads 1-1, none on disk), checkpoint 1 (reads 1-1, none on disk), placement 1 (reads 1-1)");
  // Without a checkpoint there is no age at all, which differs from the age of 0 checked at the
  // end.
  EXPECT_FALSE(newest_checkpoint_age(versions(), now_ms()));

  store::SegmentHeader header;
  header.segment_id = 1;
  ASSERT_TRUE(store::create_segment_file(dir.path(), header, files).ok());
  const store::KeyIndex index;
  ASSERT_TRUE(store::write_checkpoint(dir.path(), 1, 41, 0, {}, {}, index, files).ok());
  EXPECT_EQ(format_versions_text(versions()),
            "segment 1 (reads 1-1, on disk 1), checkpoint 1 (reads 1-1, on disk 1), placement 1 (reads 1-1)");

  header.segment_id = 2;
  // The header's version is what lands on disk. Version 2 lies outside the readable range 1-1,
  // which widens the on-disk range to 1-2 and adds the update advice.
  header.format_version = 2;
  ASSERT_TRUE(store::create_segment_file(dir.path(), header, files).ok());
  EXPECT_EQ(format_versions_text(versions()),
            "segment 1 (reads 1-1, on disk 1-2), checkpoint 1 (reads 1-1, on disk 1), placement 1 (reads 1-1); some "
            "files were written by a newer TavelQuorn than this one, so update TavelQuorn");

  // The newest checkpoint's age, from its modification time.
  ASSERT_TRUE(store::write_checkpoint(dir.path(), 1, 41, 0, {}, {}, index, files).ok());
  auto ids = store::list_checkpoint_ids(dir.path(), files);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 2u);
  const fs::path newest = store::checkpoint_file_path(dir.path(), ids->back());
  const fs::path older = store::checkpoint_file_path(dir.path(), ids->front());
  // The times are set by hand so the two files cannot be confused: the older one is 18000 seconds
  // old and would fail the bound of 3600 below.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::last_write_time(newest, fs::file_time_type::clock::now() - std::chrono::seconds(100));
  const auto age = newest_checkpoint_age(versions(), now_ms());
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 100u);
  EXPECT_LT(*age, 3600u);
  // A modification time ahead of the clock would give a negative age. It is reported as 0, not
  // wrapped to a huge unsigned number.
  fs::last_write_time(newest, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(newest_checkpoint_age(versions(), now_ms()), 0u);
}

TEST(HookCounters, AreCopiedAsTheyStand) {
  hook_budget_counters().recalls = 3;
  hook_budget_counters().over_budget = 1;
  hook_budget_counters().slowest_ms = 612;
  const catalogue::HookOut out = diagnostics_static_record();
  EXPECT_EQ(out.recalls, 3u);
  EXPECT_EQ(out.over_budget, 1u);
  EXPECT_EQ(out.slowest_ms, 612u);
}

class FakeGraph : public VaultLinkGraph {
 public:
  explicit FakeGraph(bool notes) : notes_(notes) {}
  std::string vault_name() const override { return "Brain"; }
  bool holds_notes() const override { return notes_; }
  catalogue::VaultLinksOut note_links(std::string_view note) const override {
    catalogue::VaultLinksOut links;
    // The note's name is echoed in the path, so a test can see which note was asked for.
    links.outgoing.push_back(catalogue::VaultLinkOut{"Next", "from " + std::string(note), "url"});
    return links;
  }

 private:
  bool notes_;
};

// The connector id picks the case: "vault" has a graph with notes, "empty" has a graph without
// notes, and other ids have no graph.
class FakeGraphs : public VaultGraphs {
 public:
  std::shared_ptr<const VaultLinkGraph> load_link_graph(const fs::path& data_dir,
                                                        std::string_view connector_id) override {
    asked.push_back(data_dir.string() + " " + std::string(connector_id));
    if (connector_id == "vault") return std::make_shared<FakeGraph>(true);
    if (connector_id == "empty") return std::make_shared<FakeGraph>(false);
    return nullptr;
  }
  std::string vault_open_url(std::string_view vault, std::string_view note) const override {
    return "open " + std::string(vault) + " " + std::string(note);
  }
  std::vector<std::string> asked;
};

TEST(VaultNotes, TitlesAndRecordsFromTheLinkGraph) {
  EXPECT_EQ(vault_note_title("Projects/Idea.MD"), "Idea");
  EXPECT_EQ(vault_note_title("a\\b\\Board.Canvas"), "Board");
  // Only a whole known extension is cut, in any letter case; ".mdx" merely begins like one and
  // stays.
  EXPECT_EQ(vault_note_title("notes/x.mdx"), "x.mdx");
  EXPECT_EQ(vault_note_title("Plain"), "Plain");

  FakeGraphs graphs;
  const std::optional<std::string> uri = std::string("Projects/Idea.md");
  auto note = vault_note_for(&graphs, "/data", std::string("vault"), uri);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->title, "Idea");
  EXPECT_EQ(note->vault, "Brain");
  EXPECT_EQ(note->open_url, "open Brain Projects/Idea.md");
  auto links = vault_links_for(&graphs, "/data", std::string("vault"), uri);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->outgoing.at(0).path, "from Projects/Idea.md");
  EXPECT_EQ(graphs.asked.front(), "/data vault");

  // Here a graph is found but holds no notes. The checks after it cover no graph, no connector id,
  // no note and no graph source, and each must give an empty result.
  EXPECT_FALSE(vault_note_for(&graphs, "/data", std::string("empty"), uri));
  EXPECT_FALSE(vault_links_for(&graphs, "/data", std::string("none"), uri));
  EXPECT_FALSE(vault_note_for(&graphs, "/data", std::nullopt, uri));
  EXPECT_FALSE(vault_note_for(&graphs, "/data", std::string("vault"), std::nullopt));
  EXPECT_FALSE(vault_note_for(nullptr, "/data", std::string("vault"), uri));

  // The vault's structure memory describes the folder; it is no note.
  const std::optional<std::string> structure = std::string("__connector_structure__");
  // The same connector gave a record above, so it is the name of the note alone that rules this
  // one out.
  EXPECT_FALSE(vault_note_for(&graphs, "/data", std::string("vault"), structure));
  EXPECT_FALSE(vault_links_for(&graphs, "/data", std::string("vault"), structure));
}

}  // namespace
}  // namespace tq::handlers
