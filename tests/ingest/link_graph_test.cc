/*
 * Checks how the links between notes in a folder become a graph, how that graph is stored and read
 * back, and how it lifts the scores of search hits that link to one another. Most tests write
 * small notes into a temporary folder, scan it and hand the scan to the graph code. In a graph,
 * notes and out run in parallel: out[i] holds the indexes into notes that note i links to, and
 * backlinks come from reading those rows the other way round. Saved graphs are found again by data
 * folder and connector name, through a cache that a later save must renew.
 */
#include "ingest/link_graph.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/atomic_file.h"
#include "ingest/backlink_bonus.h"
#include "ingest/connector_scan.h"
#include "ingest_fixture.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// A failed scan gives an empty list, so the caller then fails on its graph expectations.
std::vector<std::string> all_paths(const fs::path& root) {
  auto scanned = scan_connector_root(root, {});
  std::vector<std::string> out;
  if (scanned.ok())
    for (const auto& e : scanned->entries) out.push_back(e.source_uri);
  return out;
}

TEST(LinkGraphTest, BuildResolvesAndSkipsFrontMatterLinks) {
  tq::testing::TempDir dir("tq-graph");
  const fs::path root = dir.path();
  // The body names B twice, A itself and a note that does not exist: these leave one edge to B.
  // The edge to C comes from the Markdown link, as the front matter link does not count.
  write_file(root / "A.md", "---\nrelated: \"[[C]]\"\n---\n[[B]] [[B|again]] [[A]] [[Missing]] [c](C.md)\n");
  // The alias lets C.md reach this note as [[Bee]]. The heading after # is dropped before A is
  // looked up, and the embed of C counts as a link.
  write_file(root / "B.md", "---\naliases: [Bee]\n---\nback to [[A#top]] and ![[C]]\n");
  write_file(root / "C.md", "[[Bee]]\n");
  // One byte over the limit for note text: the note still gets a node, with an empty row.
  write_file(root / "big.md", std::string(kNoteTextMaxBytes + 1, 'x'));
  write_file(root / "picture.png", "x");
  const LinkGraph graph = build_link_graph(root, all_paths(root));
  EXPECT_EQ(graph.notes, (std::vector<std::string>{"A.md", "B.md", "C.md", "big.md"}));
  // Row by row: A links to B and C, B to A and C, C to B through its alias, and big.md to nothing.
  EXPECT_EQ(graph.out, (std::vector<std::vector<uint32_t>>{{1, 2}, {0, 2}, {1}, {}}));
  // Building leaves the vault name empty; save_link_graph fills it in.
  EXPECT_EQ(graph.vault, "");
  EXPECT_EQ(backlinks_of(graph, "c.MD"), (std::vector<std::string>{"A.md", "B.md"}));
  const NoteLinks links = links_for_note(graph, "B.md");
  EXPECT_EQ(links.outgoing, (std::vector<std::string>{"A.md", "C.md"}));
  EXPECT_EQ(links.backlinks, (std::vector<std::string>{"A.md", "C.md"}));
  EXPECT_TRUE(build_link_graph(root, {"x.txt"}).notes.empty());
}

// Needs a file system that tells case apart. Elsewhere the second write_file would truncate the
// first note, and the two lookups could not give different numbers.
TEST(LinkGraphTest, CaseTwinsKeepTheirLinks) {
  tq::testing::TempDir dir("tq-graph");
  write_file(dir / "Plan.md", "[[Other]]\n");
  write_file(dir / "plan.md", "[[Third]]\n");
  write_file(dir / "Other.md", "x");
  write_file(dir / "Third.md", "x");
  const LinkGraph graph = build_link_graph(dir.path(), all_paths(dir.path()));
  const std::optional<uint32_t> upper = find_graph_note(graph, "Plan.md");
  const std::optional<uint32_t> lower = find_graph_note(graph, "plan.md");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(*upper, *lower);
  EXPECT_EQ(links_for_note(graph, "Plan.md").outgoing, std::vector<std::string>{"Other.md"});
  EXPECT_EQ(links_for_note(graph, "plan.md").outgoing, std::vector<std::string>{"Third.md"});
}

TEST(LinkGraphTest, TwentyOfEachAreShown) {
  // Built by hand: node 0 is the target and nodes 1 to 25 link to it. Numbering from 100 gives
  // names of equal length, so name order and insertion order agree and the first twenty end at
  // n119.md.
  LinkGraph graph;
  graph.notes.push_back("target.md");
  graph.out.push_back({});
  for (int i = 0; i < 25; ++i) {
    graph.notes.push_back("n" + std::to_string(100 + i) + ".md");
    graph.out.push_back({0});
  }
  const NoteLinks links = links_for_note(graph, "Target.md");
  ASSERT_EQ(links.backlinks.size(), 20u);
  EXPECT_EQ(links.backlinks.front(), "n100.md");
  EXPECT_EQ(links.backlinks.back(), "n119.md");
  // The folder and a .md or .canvas ending are dropped, whatever the case of .MD; other endings
  // stay in the title.
  EXPECT_EQ(note_title("Notes/Plan.MD"), "Plan");
  EXPECT_EQ(note_title("board.canvas"), "board");
  EXPECT_EQ(note_title("readme.txt"), "readme.txt");
}

TEST(LinkGraphFileTest, StemsAndHashes) {
  // A name that can serve as a file name is used unchanged. One that had to be altered gets ~ and
  // a hash, so "My Vault" and "My_Vault" do not share a graph file.
  EXPECT_EQ(connector_file_stem("work-notes.v2"), "work-notes.v2");
  EXPECT_EQ(connector_file_stem("My Vault"), "My_Vault~f638352afd1aad4b");
  EXPECT_NE(connector_file_stem("My_Vault"), connector_file_stem("My Vault"));
  EXPECT_EQ(connector_file_stem("My_Vault"), "My_Vault");
  EXPECT_EQ(connector_file_stem(""), "~cbf29ce484222325");
  // One character over the 100 that are kept, so the name is cut and marked with a hash. The next
  // cases cover a device name reserved by Windows, which gets an underscore in front, and a letter
  // outside ASCII.
  EXPECT_TRUE(connector_file_stem(std::string(101, 'a')).starts_with(std::string(100, 'a') + "~"));
  EXPECT_TRUE(connector_file_stem("CON.x").starts_with("_CON.x~"));
  EXPECT_TRUE(connector_file_stem("é").starts_with("_~"));
  EXPECT_EQ(link_graph_file("/data", "v1"), fs::path("/data/link-graph/v1.json"));
}

TEST(LinkGraphFileTest, SaveLoadAndCacheRenewal) {
  tq::testing::TempDir data("tq-data");
  tq::testing::TempDir vault("tq-vault");
  write_file(vault / "A.md", "[[B]]");
  write_file(vault / "B.md", "x");
  auto scanned = scan_connector_root(vault.path(), {});
  ASSERT_TRUE(scanned.ok());
  // "vault one" is the connector name that selects the file; the vault name inside the graph comes
  // from the folder instead.
  auto saved = save_link_graph(data.path(), "vault one", vault.path(), scanned->entries);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->vault, vault.path().filename().string());
  const fs::path file = link_graph_file(data.path(), "vault one");
  auto text = base::read_file(file);
  ASSERT_TRUE(text.ok());
  // Pins the exact bytes: keys in alphabetical order and no spaces. The folder name is pasted in
  // unescaped, so it must need no JSON escaping.
  EXPECT_EQ(*text, "{\"notes\":[\"A.md\",\"B.md\"],\"out\":[[1],[]],\"vault\":\"" + saved->vault + "\"}");
  const std::shared_ptr<const LinkGraph> held = load_link_graph(data.path(), "vault one");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, *saved);
  // Compares the pointers, not the contents: the second load must hand out the same object.
  EXPECT_EQ(load_link_graph(data.path(), "vault one"), held);  // cached

  // The new link changes B's row from [] to [0]. The next load must show it although the old graph
  // is still held here.
  write_file(vault / "B.md", "[[A]]");
  auto scanned_again = scan_connector_root(vault.path(), {});
  ASSERT_TRUE(save_link_graph(data.path(), "vault one", vault.path(), scanned_again->entries).ok());
  const std::shared_ptr<const LinkGraph> fresh = load_link_graph(data.path(), "vault one");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->out, (std::vector<std::vector<uint32_t>>{{1}, {0}}));
  EXPECT_EQ(held->out, (std::vector<std::vector<uint32_t>>{{1}, {}}));  // a held graph never changes
  EXPECT_EQ(load_link_graph(data.path(), "other"), nullptr);
}

TEST(LinkGraphFileTest, ParseRejectsMalformedFiles) {
  // Unknown keys are ignored and key order is free. In the next line a vault that is not a string
  // reads as an empty name, while the graph is still accepted.
  EXPECT_TRUE(parse_link_graph(R"({"vault":"v","extra":1,"out":[[1],[]],"notes":["a","b"]})").has_value());
  EXPECT_EQ(parse_link_graph(R"({"notes":["a"],"out":[[0]],"vault":3})")->vault, "");
  // In turn: fewer rows than notes, index 1 with only note 0 present, no rows at all, a note that
  // is not a string, text that is not JSON, and a negative index.
  for (std::string_view bad : {R"({"notes":["a","b"],"out":[[1]]})", R"({"notes":["a"],"out":[[1]]})",
                               R"({"notes":["a"]})", R"({"notes":[1],"out":[[]]})", "not json",
                               R"({"notes":["a"],"out":[[-1]]})"}) {
    EXPECT_FALSE(parse_link_graph(bad).has_value()) << bad;
  }
}

TEST(LinkGraphFileTest, EnabledByObsidianFolderOrSetting) {
  tq::testing::TempDir dir("tq-enabled");
  const fs::path deep = dir / "v/a/b/c";
  fs::create_directories(deep);
  ::unsetenv("TAVELQUORN_LINK_GRAPH");
  // Holds only because the variable was cleared just above: a value of 1 inherited from the caller
  // would switch the graph on here.
  EXPECT_FALSE(link_graph_enabled(deep));
  fs::create_directories(dir / "v/.obsidian");
  EXPECT_TRUE(link_graph_enabled(deep));  // the great-grandparent, three levels up
  fs::remove_all(dir / "v/.obsidian");
  fs::create_directories(dir / ".obsidian");
  EXPECT_FALSE(link_graph_enabled(deep));  // four levels up
  fs::remove_all(dir / ".obsidian");
  // A plain file of that name does not count; it has to be a folder.
  write_file(deep / ".obsidian", "a file");
  EXPECT_FALSE(link_graph_enabled(deep));
  ::setenv("TAVELQUORN_LINK_GRAPH", " 1", 1);
  // The value is compared untrimmed, so " 1" does not switch the graph on.
  EXPECT_FALSE(link_graph_enabled(deep));
  ::setenv("TAVELQUORN_LINK_GRAPH", "1", 1);
  EXPECT_TRUE(link_graph_enabled(deep));
  ::setenv("TAVELQUORN_LINK_GRAPH", "0", 1);
  // A setting of 0 does not overrule the folder.
  fs::create_directories(dir / "v/b/.obsidian");
  EXPECT_TRUE(link_graph_enabled(dir / "v/b"));
  ::unsetenv("TAVELQUORN_LINK_GRAPH");
}

TEST(BacklinkBonusTest, WeightSetting) {
  struct Case {
    std::optional<std::string> value;
    float weight;
  };
  // Text is trimmed and read without regard to case. "1" means on, with the default weight 0.15,
  // not a weight of 1, while other positive finite numbers are taken as they are. Negative,
  // infinite, NaN and unreadable values give 0.
  const Case cases[] = {{std::nullopt, 0.0f}, {"0", 0.0f}, {" OFF ", 0.0f}, {"false", 0.0f}, {"-0.5", 0.0f},
                        {"1", 0.15f},        {"On", 0.15f}, {"TRUE", 0.15f}, {"0.4", 0.4f},   {"inf", 0.0f},
                        {"NaN", 0.0f},       {"2", 2.0f},   {"x", 0.0f},     {"", 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(backlink_weight_from(c.value), c.weight) << c.value.value_or("(unset)");
}

TEST(BacklinkBonusTest, LinkedHitsRiseTogether) {
  tq::testing::TempDir data("tq-data");
  tq::testing::TempDir vault("tq-vault");
  write_file(vault / "A.md", "[[B]]");
  write_file(vault / "B.md", "x");
  write_file(vault / "C.md", "x");
  auto scanned = scan_connector_root(vault.path(), {});
  ASSERT_TRUE(save_link_graph(data.path(), "v", vault.path(), scanned->entries).ok());
  // The last field records the input position, so the result order can be traced. Hits without a
  // connector or without a saved graph take part with their scores unchanged.
  std::vector<BacklinkCandidate> candidates = {
      {"v", "A.md", 0.8f, 0}, {"v", "B.md", 0.5f, 1}, {"v", "B.md", 0.3f, 2},
      {"v", "C.md", 0.7f, 3}, {std::nullopt, "", 0.75f, 4}, {"no-graph", "A.md", 0.6f, 5},
  };
  // A gains 0.15 times B's best score: 0.8 + 0.075 = 0.875. B gains 0.15 times A's: 0.5 + 0.12 =
  // 0.62, which lifts it over the 0.6 of origin 5. The second piece of B reaches 0.42, sixth of
  // six with room for five.
  const std::vector<BacklinkCandidate> out = backlink_bonus(data.path(), candidates, 5, 0.15f);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].origin, 0u);
  EXPECT_NEAR(out[0].score, 0.8f + 0.15f * 0.5f, 1e-6);
  EXPECT_EQ(out[1].origin, 4u);  // 0.75 unchanged
  EXPECT_EQ(out[2].origin, 3u);  // C links nowhere
  EXPECT_EQ(out[3].origin, 1u);
  EXPECT_NEAR(out[3].score, 0.5f + 0.15f * 0.8f, 1e-6);
  EXPECT_EQ(out[4].origin, 5u);
  // The second piece of B rose by the same amount but fell off the cut.

  // One note of a vault alone gains nothing.
  const std::vector<BacklinkCandidate> single =
      backlink_bonus(data.path(), {{"v", "A.md", 0.8f, 0}}, 5, 0.15f);
  EXPECT_EQ(single[0].score, 0.8f);
}

}  // namespace
}  // namespace tq::ingest
