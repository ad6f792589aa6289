// A store moved to another embedding model and back as a person does it,
// each step on what the one before left: the daemon writes memories, the
// daily backups' restore command and the re-embed run as their help says,
// and the daemon starts between the steps. A re-embed killed right after
// its swap leaves a note that only the next run may read; a restore of a
// snapshot taken before a re-embed names the model the snapshot needs from
// the notes the re-embed kept, and the restored store notes the model it
// was opened with, so the daemon later names it too.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_program.h"
#include "daemon_process.h"
#include "local_state/model_note.h"
#include "records/daemon_state.h"
#include "store/store_copies.h"

namespace tq::daemon::reembed_restore_testing {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::DaemonSandbox;

std::string final_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// One of the built programs, from the sandbox's installation, with the
// sandbox's environment and `extra`.
tq::testing::ProgramRun sandbox_tool(DaemonSandbox& sandbox, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = sandbox.env();
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return tq::testing::run_program(sandbox.link_program(fs::path(TQ_BIN_DIR) / program).string(), args, 1 << 20,
                                  list);
}

// A tiny embedding model of the same shape from another seed (another id),
// at `at`.
fs::path second_model(const fs::path& at) {
  const fs::path made = at.parent_path() / "made";
  const tq::testing::ProgramRun run = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                                               {"--out", made.string(), "--seed", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  fs::copy_file(made / "tiny-embed.gguf", at);
  return fs::canonical(at);
}

// Starts the daemon, saves `notes` and stops it again.
void remember_with_daemon(DaemonSandbox& sandbox, const std::vector<std::string>& notes) {
  DaemonProcess daemon(sandbox);
  ASSERT_TRUE(daemon.wait_until_listening());
  for (const std::string& note : notes)
    ASSERT_TRUE(testing::call_tool(sandbox, "remember", {{"text", note}}).is_object());
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(std::chrono::seconds(60)));
}

std::vector<fs::path> kept_originals(const fs::path& store) {
  std::vector<fs::path> kept;
  for (const auto& item : fs::directory_iterator(store.parent_path()))
    if (item.path().filename().string().starts_with(store::aside_name_prefix(store))) kept.push_back(item.path());
  return kept;
}

// A run killed right after its swap leaves its note in the store; the first
// daemon that serves the store removes it, so a later re-embed does its own
// work instead of reporting the killed run's.
TEST(ReembedThenDaemon, TheDaemonServingASwappedInCopyRemovesTheKilledRunsNote) {
  DaemonSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(remember_with_daemon(sandbox, {"the ferry leaves at seven"}));
  const fs::path second = second_model(sandbox.root() / "new-models" / "second-embed.gguf");
  const fs::path data = sandbox.data_dir();
  const auto killed =
      sandbox_tool(sandbox, "tavelquorn_reembed", {data.string()},
                   {{"TAVELQUORN_MODEL_PATH", second.string()}, {"TAVELQUORN_REEMBED_STOP_AT", "swapped"}});
  ASSERT_TRUE(killed.started);
  ASSERT_EQ(killed.exit_code, -1) << killed.err;
  ASSERT_TRUE(fs::exists(data / store::kSwapDoneNoteName));

  sandbox.env()["TAVELQUORN_MODEL_PATH"] = second.string();
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening()) << daemon.error_output();
    EXPECT_FALSE(fs::exists(data / store::kSwapDoneNoteName));
    const nlohmann::json found = testing::call_tool(sandbox, "recall", {{"query", "ferry"}});
    EXPECT_NE(found.dump().find("the ferry leaves at seven"), std::string::npos) << found.dump();
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(60)));
  }

  const auto again = sandbox_tool(sandbox, "tavelquorn_reembed", {data.string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("nothing was re-embedded"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("verification passed"), std::string::npos) << again.err;
  EXPECT_EQ(kept_originals(data).size(), 2u);
}

// The restore the daily backups' README gives, run after a re-embed with
// the model AI clients now run with, names the model the snapshot was
// written with (the re-embed's original noted it) and refuses a folder
// inside the data folder; run as told, it restores, and the daemon started
// on the restored store with the clients' model names that model too.
TEST(RestoreAfterReembed, TheRestoreAndTheDaemonNameTheSnapshotsModelFromTheNotes) {
  DaemonSandbox sandbox;
  const fs::path first = sandbox.root() / "person-models" / "first-embed.gguf";
  fs::create_directories(first.parent_path());
  fs::copy_file(testing::tiny_embed_model(), first);
  sandbox.env()["TAVELQUORN_MODEL_PATH"] = first.string();
  const std::string note = "the lighthouse keeper logs the lamp at dusk";
  ASSERT_NO_FATAL_FAILURE(remember_with_daemon(sandbox, {note}));
  const fs::path data = sandbox.data_dir();
  const fs::path backups = sandbox.root() / "backups";
  const fs::path key = backups / "backup.key";
  const fs::path snapshots = backups / "snapshots";
  ASSERT_EQ(sandbox_tool(sandbox, "tavelquorn_backup", {"keygen", key.string()}).exit_code, 0);
  const auto snapshot = sandbox_tool(sandbox, "tavelquorn_backup",
                                     {"snapshot", "--store-dir", data.string(), "--dest", snapshots.string(),
                                      "--key-file", key.string()});
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;

  const fs::path second = second_model(sandbox.root() / "new-models" / "second-embed.gguf");
  const auto reembedded = sandbox_tool(sandbox, "tavelquorn_reembed", {data.string()},
                                       {{"TAVELQUORN_MODEL_PATH", second.string()}});
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  // From here on nothing this system reads names the first model.
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");
  const auto restore = [&](const fs::path& into, const fs::path& model) {
    return sandbox_tool(sandbox, "tavelquorn_backup",
                        {"restore", "--dest", snapshots.string(), "--key-file", key.string(), "--snapshot", "latest",
                         "--into", into.string(), "--model-path", model.string()});
  };

  const fs::path inside = data / "restored";
  const auto refused_inside = restore(inside, first);
  EXPECT_EQ(refused_inside.exit_code, 1);
  EXPECT_EQ(final_line(refused_inside.err),
            "Error: \"" + inside.string() + " lies in TavelQuorn's data folder (" + fs::canonical(data).string() +
                "), so the restored store would be carried inside every later copy of it; choose a folder outside "
                "it\"")
      << refused_inside.err;
  EXPECT_FALSE(fs::exists(inside));

  const fs::path into = sandbox.root() / "restored";
  const auto refused = restore(into, second);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(final_line(refused.err).find(" was written with the embedding model " + fs::canonical(first).string() +
                                         ", not with " + second.string() + ", "),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(into));

  const auto restored = restore(into, first);
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(daemon::noted_model_file(into), fs::canonical(first));

  // Moved into place as the README says, once the copies the re-embed kept
  // are deleted as it said: the daemon a client starts, on the clients'
  // model, names the model the restored memories need.
  for (const fs::path& kept : kept_originals(data)) fs::remove_all(kept);
  fs::rename(data, sandbox.root() / "reembedded");
  fs::rename(into, data);
  sandbox.env()["TAVELQUORN_MODEL_PATH"] = second.string();
  {
    DaemonProcess daemon(sandbox);
    const auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    auto failure = records::read_start_failure_text(testing::file_text(data / "last_start_failure.json"));
    ASSERT_TRUE(failure.ok()) << daemon.error_output();
    EXPECT_NE(failure->reason.find(" were written with first-embed.gguf (" + fs::canonical(first).string() + ")."),
              std::string::npos)
        << failure->reason;
  }
  sandbox.env()["TAVELQUORN_MODEL_PATH"] = first.string();
  DaemonProcess daemon(sandbox);
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.error_output();
  const nlohmann::json found = testing::call_tool(sandbox, "recall", {{"query", "lighthouse keeper"}});
  EXPECT_NE(found.dump().find(note), std::string::npos) << found.dump();
  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tq::daemon::reembed_restore_testing
