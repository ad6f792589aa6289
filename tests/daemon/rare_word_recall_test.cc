// Through the running daemon, with the GloVe demo embedder's real meanings:
// a folder of short wind-tunnel notes is a connector, one note about
// something else gains a sentence with a word no other note holds, the
// watcher takes the edit in, and recall for that word with a common one
// returns the edited note for every k from 2 on, although by meaning it lies
// behind every wind-tunnel note. Waits are bounded polls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/rare_word_notes.h"
#include "local_state/connector_registry.h"
#include "daemon_process.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::call_tool;
using testing::call_tool_until;
using testing::DaemonProcess;
using testing::DaemonSandbox;

fs::path demo_embedder_path() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  return env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
}

// Enough wind-tunnel notes that the edited note, last by meaning, falls
// outside the fused top 20 unless the cut keeps the word search's best.
constexpr size_t kTopicNotes = 60;
constexpr char kEditedNote[] = "hangar.md";
constexpr char kBefore[] = "The hangar heating runs from six to ten.";
constexpr char kAddedSentence[] = " The Quillfeather coefficient was measured twice.";

const json* connector_report(const json& report, std::string_view id) {
  const auto list = report.find("connectors");
  if (list == report.end() || !list->is_array()) return nullptr;
  for (const json& item : *list)
    if (item.is_object() && item.value("id", "") == id) return &item;
  return nullptr;
}

// The hit from the edited note whose text holds the added sentence.
const json* edited_hit(const json& recalled) {
  for (const json& hit : recalled.value("hits", json::array()))
    if (hit.value("source_uri", "") == kEditedNote &&
        hit.value("text", "").find("Quillfeather") != std::string::npos)
      return &hit;
  return nullptr;
}

TEST(RareWordThroughTheDaemon, EditedConnectorNoteIsRecalledForEveryKFromTwo) {
  const fs::path embedder = demo_embedder_path();
  if (embedder.empty() || !fs::exists(embedder))
    GTEST_SKIP() << "no demo embedder at '" << embedder.string()
                 << "' (scripts/setup writes it; TQ_DEMO_EMBEDDER names it)";

  DaemonSandbox sandbox;
  sandbox.env()["TAVELQUORN_MODEL_PATH"] = embedder.string();
  const fs::path notes = sandbox.root() / "notes";
  fs::create_directories(notes);
  for (size_t i = 0; i < kTopicNotes; ++i)
    testing::write_text(notes / ("run-" + std::to_string(i) + ".md"),
                        tq::testing::topic_note(i, kTopicNotes, 1).text + "\n");
  testing::write_text(notes / kEditedNote, std::string(kBefore) + "\n");
  ASSERT_EQ(std::string(kBefore) + kAddedSentence, tq::testing::rare_word_note(1).text);

  ConnectorEntry folder;
  folder.connector_id = "notes";
  folder.root = notes.string();
  fs::create_directories(sandbox.data_dir());
  ASSERT_TRUE(save_connector_registry({folder}, sandbox.data_dir(), store::FileSystem::real()).ok());

  DaemonProcess daemon(sandbox);
  ASSERT_TRUE(daemon.wait_until_listening());
  const json report = call_tool_until(sandbox, "diagnostics", json::object(), [](const json& r) {
    const json* item = connector_report(r, "notes");
    return item && item->value("synced", 0u) == kTopicNotes + 1 && item->value("pending_files", 1) == 0 &&
           r.contains("connector_watcher") && r["connector_watcher"].value("last_full_walk_unix_ms", 0ull) > 0;
  });
  ASSERT_NE(connector_report(report, "notes"), nullptr) << report.dump();

  testing::write_text(notes / kEditedNote, std::string(kBefore) + kAddedSentence + "\n");
  // The note's own words and meaning find it first whichever way the cut
  // goes, so this waits for the watcher and nothing else.
  const json taken_in = call_tool_until(sandbox, "recall", {{"query", "hangar heating Quillfeather"}, {"k", 5}},
                                        [](const json& r) { return edited_hit(r) != nullptr; });
  ASSERT_NE(edited_hit(taken_in), nullptr);

  for (const int k : {2, 3, 5, 10, 20}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const json recalled = call_tool(sandbox, "recall", {{"query", "Quillfeather coefficient"}, {"k", k}});
    ASSERT_TRUE(recalled.is_object());
    EXPECT_EQ(recalled.value("hits", json::array()).size(), static_cast<size_t>(k)) << recalled.dump();
    EXPECT_NE(edited_hit(recalled), nullptr) << recalled.dump();
  }
  // With room for one hit, the first in fused order stands: the cut keeps
  // the word search's best only beside the vector leg's nearest.
  const json single = call_tool(sandbox, "recall", {{"query", "Quillfeather coefficient"}, {"k", 1}});
  ASSERT_TRUE(single.is_object());
  EXPECT_EQ(single.value("hits", json::array()).size(), 1u) << single.dump();
}

}  // namespace
}  // namespace tq::daemon
