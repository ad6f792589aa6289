// tavelquorn_inbox as a person runs it: the built program beside the real
// daemon in a sandboxed installation, on a temporary store whose pending
// memories the daemon saved. Every command on both routes: through the
// running daemon (with client tokens required, which the tool must pass as
// one of the system's own programs) and directly on the store once the
// daemon is stopped. Also the usage errors and the exit codes.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

using InboxRun = ToolRun;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char kLoading[] = "[tavelquorn_inbox] loading embedder from ";

class InboxToolTest : public ::testing::Test {
 protected:
  InboxToolTest() {
    program_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_inbox");
    fs::create_directories(sandbox_.data_dir());
  }

  InboxRun run(std::vector<std::string> args) { return run_tool(sandbox_, program_, std::move(args)); }
  InboxRun on_store(std::vector<std::string> args) {
    args.push_back("--store-dir");
    args.push_back(sandbox_.data_dir().string());
    return run(std::move(args));
  }

  std::string remember(const std::string& text, bool inferred, const std::vector<std::string>& tags = {}) {
    const json saved = daemon::testing::call_tool(sandbox_, "remember",
                                                  {{"text", text}, {"inferred", inferred}, {"tags", tags}});
    EXPECT_TRUE(saved.is_object() && saved.contains("key")) << saved.dump();
    return saved.is_object() ? saved.value("key", "") : "";
  }
  json expand(const std::string& key) { return daemon::testing::call_tool(sandbox_, "expand", {{"key", key}}); }

  // Three pending memories (one of 121 characters, one of exactly 120, one
  // tagged) and one the person already saved.
  void seed() {
    pending_long_ = remember(std::string(121, 'L'), true);
    pending_exact_ = remember(std::string(120, 'E'), true);
    pending_tagged_ = remember("the blue kettle lives on the second shelf", true, {"kitchen", "home"});
    reviewed_ = remember("the person's own note about the garden", false);
  }

  // Every command on whichever route the store offers at the time.
  void check_every_command(bool direct) {
    const std::string store = sandbox_.data_dir().string();
    InboxRun listed = on_store({"list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(holds(listed.err, kLoading), direct) << listed.err;
    // Newest first; the tagged one was saved last.
    const std::string expected_head = "3 pending memories in " + store + " (newest first):\n  " + pending_tagged_;
    EXPECT_EQ(listed.out.rfind(expected_head, 0), 0u) << listed.out;
    EXPECT_TRUE(holds(listed.out, ")  tags: kitchen, home\n      the blue kettle lives on the second shelf\n"));
    EXPECT_TRUE(holds(listed.out, "  " + pending_exact_ + "  (")) << listed.out;
    EXPECT_TRUE(holds(listed.out, ")\n      " + std::string(120, 'E') + "\n")) << listed.out;
    EXPECT_TRUE(holds(listed.out, ")\n      " + std::string(120, 'L') + "\u2026\n")) << listed.out;
    EXPECT_FALSE(holds(listed.out, reviewed_));

    InboxRun limited = on_store({"list", "--limit", "+1"});
    EXPECT_EQ(limited.exit_code, 0);
    EXPECT_EQ(limited.out.rfind("1 pending memory in " + store + " (newest first):\n  " + pending_tagged_, 0), 0u)
        << limited.out;

    // A memory the person already kept is not pending: reject leaves it.
    InboxRun refused = on_store({"reject", reviewed_});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(holds(refused.err, "Error: \"" + reviewed_ +
                                       " wasn't found (never existed, already forgotten, or already handled); "
                                       "nothing to reject\"\n"))
        << refused.err;
    if (!direct) {
      const json kept = expand(reviewed_);
      EXPECT_TRUE(kept.value("found", false));
      EXPECT_FALSE(kept.value("deleted", false));
    }

    InboxRun approved = on_store({"approve", pending_exact_});
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    EXPECT_EQ(approved.out, "approved " + pending_exact_ + ".\n");
    // Neither the memory the person kept nor the one just approved is
    // pending: approving either again is no approval.
    for (const std::string& kept : {reviewed_, pending_exact_}) {
      InboxRun again = on_store({"approve", kept});
      EXPECT_EQ(again.exit_code, 1) << kept;
      EXPECT_EQ(again.out, "") << kept;
      EXPECT_TRUE(holds(again.err, "Error: \"" + kept +
                                       " wasn't found (never existed, already forgotten, or already handled); "
                                       "nothing to approve\"\n"))
          << again.err;
    }
    InboxRun rejected = on_store({"reject", pending_long_});
    EXPECT_EQ(rejected.exit_code, 0) << rejected.err;
    EXPECT_EQ(rejected.out, "rejected " + pending_long_ + ".\n");
    InboxRun again = on_store({"reject", pending_long_});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(holds(again.err, "nothing to reject\"")) << again.err;

    InboxRun bulk = on_store({"reject", "--all"});
    EXPECT_EQ(bulk.exit_code, 0) << bulk.err;
    EXPECT_EQ(bulk.out, "rejected " + pending_tagged_ + ".\nrejected 1 of 1 pending item(s).\n");
    InboxRun empty = on_store({"approve", "--all"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "No pending (unreviewed) memories in " + store + "; nothing to approve.\n");
    InboxRun none = on_store({"list"});
    EXPECT_EQ(none.out, "No pending (unreviewed) memories in " + store + ".\n");
  }

  // The stand-in daemon on the store's socket (maintenance_standin.py).
  void start_standin(const std::string& mode, const fs::path& store_reported) {
    const fs::path endpoint = daemon::testing::endpoint_of(sandbox_);
    fs::create_directories(endpoint.parent_path());
    ::chmod(endpoint.parent_path().c_str(), 0700);
    standin_ = start_maintenance_standin(endpoint, mode, store_reported, sandbox_.root() / "standin.log");
    ASSERT_TRUE(standin_.has_value());
  }
  ~InboxToolTest() override {
    if (standin_) (void)standin_->terminate(std::chrono::seconds(5));
  }

  DaemonSandbox sandbox_;
  std::optional<platform::ChildProcess> standin_;
  fs::path program_;
  std::string pending_long_, pending_exact_, pending_tagged_, reviewed_;
};

TEST_F(InboxToolTest, EveryCommandThroughTheDaemonWithClientTokensRequired) {
  std::ofstream(sandbox_.data_dir() / "client_identity.json") << R"({"require_tokens": true})";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  seed();
  check_every_command(false);
  // What the daemon holds afterwards: the approved one kept, the rejected
  // ones forgotten.
  EXPECT_FALSE(expand(pending_exact_).value("pending", true));
  EXPECT_FALSE(expand(pending_exact_).value("deleted", true));
  EXPECT_TRUE(expand(pending_long_).value("deleted", false));
  EXPECT_TRUE(expand(pending_tagged_).value("deleted", false));
}

TEST_F(InboxToolTest, EveryCommandDirectlyOnTheStoreWhenNoDaemonListens) {
  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    seed();
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait().has_value());
  }
  check_every_command(true);
  // The daemon started again finds the store as the tool left it.
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const json kept = expand(reviewed_);
  EXPECT_TRUE(kept.value("found", false));
  EXPECT_FALSE(kept.value("deleted", false));
  EXPECT_FALSE(expand(pending_exact_).value("pending", true));
  EXPECT_TRUE(expand(pending_long_).value("deleted", false));
  EXPECT_TRUE(expand(pending_tagged_).value("deleted", false));
}

// A memory's text and tags came from an assistant: listed, they cannot
// drive the terminal or start lines of their own.
TEST_F(InboxToolTest, ListShowsControlCharactersEscaped) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  remember("Evil\x1b[31mRed\nsecond line", true, {"t\x07" "ag"});
  InboxRun listed = on_store({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(holds(listed.out, ")  tags: t\\u{7}ag\n      Evil\\u{1b}[31mRed\\u{a}second line\n")) << listed.out;
  EXPECT_FALSE(holds(listed.out, "\x1b"));
}

TEST_F(InboxToolTest, DirectRouteWithoutAModelSaysHowToGiveOne) {
  sandbox_.env().erase("TAVELQUORN_MODEL_PATH");
  InboxRun listed = on_store({"list"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_TRUE(holds(listed.err, "Error: \"couldn't determine the embedder's GGUF file path; set "
                                "TAVELQUORN_MODEL_PATH, pass --model-path <path>, or place model.gguf where the "
                                "packaged app bundles it\"\n"))
      << listed.err;
}

// The list cuts a memory at 120 characters, not 120 bytes: two-byte
// letters are never split and a text of exactly 120 of them stays whole.
TEST_F(InboxToolTest, TheListCutsAtCharactersNotBytes) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  std::string exact, longer;
  for (int i = 0; i < 120; ++i) exact += "\u00e9";
  longer = exact + "\u00e9";
  remember(exact, true);
  remember(longer, true);
  const InboxRun listed = on_store({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(holds(listed.out, ")\n      " + exact + "\n")) << listed.out;
  EXPECT_TRUE(holds(listed.out, ")\n      " + exact + "\u2026\n")) << listed.out;
}

// A missing or mistyped store folder is an error on the direct route, not
// a new empty store with nothing pending.
TEST_F(InboxToolTest, DirectRouteOnAFolderWithoutAStoreIsAnError) {
  const fs::path empty = sandbox_.root() / "empty-folder";
  fs::create_directories(empty);
  for (const fs::path& folder : {sandbox_.root() / "mistyped-store", empty}) {
    SCOPED_TRACE(folder.string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"approve", "--all"}, {"reject", "01J00000000000000000000AAA"}}) {
      std::vector<std::string> with_store = args;
      with_store.push_back("--store-dir");
      with_store.push_back(folder.string());
      const InboxRun refused = run(with_store);
      EXPECT_EQ(refused.exit_code, 1) << refused.out;
      EXPECT_TRUE(holds(refused.err, "holds no store (no segment files)")) << refused.err;
      EXPECT_FALSE(holds(refused.out, "No pending")) << refused.out;
    }
  }
  EXPECT_FALSE(fs::exists(sandbox_.root() / "mistyped-store"));
  EXPECT_TRUE(fs::is_empty(empty));
}

// A daemon that is there but cannot be trusted or fails ends the command:
// the tool never falls back to opening the store behind its back.
TEST_F(InboxToolTest, ADaemonServingAnotherStoreIsRefusedWithoutFallingBack) {
  const fs::path other = sandbox_.root() / "other-store";
  fs::create_directories(other);
  start_standin("store", other);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"reject", "01J00000000000000000000AAA"}, {"approve", "--all"}}) {
    SCOPED_TRACE(args.front());
    const InboxRun refused = on_store(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind("Error: \"configuration mismatch: this client resolves its store directory to ", 0), 0u)
        << refused.err;
    EXPECT_FALSE(holds(refused.err, kLoading));
  }
  EXPECT_EQ(tool_file_text(sandbox_.root() / "standin.log").find("request"), std::string::npos);
}

TEST_F(InboxToolTest, BulkModeReportsEachFailureGoesOnAndExitsOneUnlessAllWereDecided) {
  start_standin("inbox", platform::canonical_path(sandbox_.data_dir()).value());
  const InboxRun bulk = on_store({"approve", "--all"});
  EXPECT_EQ(bulk.exit_code, 1);
  EXPECT_EQ(bulk.out,
            "approved 01J00000000000000000000AAA.\n"
            "01J00000000000000000000CCC wasn't found anymore; skipped.\n"
            "approved 1 of 3 pending item(s).\n");
  EXPECT_EQ(bulk.err, "FAILED to approve 01J00000000000000000000BBB: inbox_approve RPC failed: boom (error -32603)\n");
}

struct InboxUsageCase {
  std::vector<std::string> args;
  int exit_code;
  std::string err_ends;  // the end of standard error
};

TEST_F(InboxToolTest, UsageErrorsAndExitCodes) {
  const std::string prog = program_.string();
  const std::string usage_end = "model in this process at all.\n";
  const std::vector<InboxUsageCase> cases = {
      {{}, 2, usage_end},
      {{"List"}, 2, usage_end},
      {{"--store-dir", "x", "list"}, 2, usage_end},
      {{"list", "extra"}, 1, usage_end + "Error: \"`list` takes no positional arguments\"\n"},
      {{"list", "--limit", "-3"}, 1, "Error: \"--limit must be a non-negative integer, got \\\"-3\\\"\"\n"},
      {{"list", "--limit", ""}, 1, "Error: \"--limit must be a non-negative integer, got \\\"\\\"\"\n"},
      {{"list", "--limit", "99999999999999999999"},
       1,
       "Error: \"--limit must be a non-negative integer, got \\\"99999999999999999999\\\"\"\n"},
      {{"list", "--limit"}, 1, "Error: \"--limit requires a value\"\n"},
      {{"reject", "--model-path"}, 1, "Error: \"--model-path requires a value\"\n"},
      {{"approve"}, 1, usage_end + "Error: \"pass either <id> or --all\"\n"},
      {{"approve", "01J00000000000000000000000", "--all"}, 1, "Error: \"pass either <id> or --all, not both\"\n"},
      {{"approve", "a", "b"}, 1, "Error: \"expected exactly one positional argument (the id)\"\n"},
      {{"reject", "abc"}, 1, "Error: \"\\\"abc\\\" is not a valid id: invalid length\"\n"},
      {{"reject", "01J0000000000000000000000U"}, 1,
       "Error: \"\\\"01J0000000000000000000000U\\\" is not a valid id: invalid character\"\n"},
  };
  for (const InboxUsageCase& row : cases) {
    std::string shown;
    for (const std::string& arg : row.args) shown += " [" + arg + "]";
    SCOPED_TRACE("tavelquorn_inbox" + shown);
    const InboxRun result = run(row.args);
    EXPECT_EQ(result.exit_code, row.exit_code);
    ASSERT_GE(result.err.size(), row.err_ends.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - row.err_ends.size()), row.err_ends) << result.err;
    EXPECT_FALSE(holds(result.err, kLoading));
  }
  const InboxRun unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.err.rfind("unknown subcommand \"frobnicate\"\n\nUsage (every form", 0), 0u) << unknown.err;
  // Asked for, the usage is the answer, on standard output, naming the
  // program as a person types it.
  for (const std::string word : {"-h", "--help"}) {
    const InboxRun asked = run({word});
    EXPECT_EQ(asked.exit_code, 0) << word;
    EXPECT_EQ(asked.err, "") << word;
    EXPECT_TRUE(asked.out.ends_with(usage_end)) << asked.out;
  }
  const InboxRun help = run({"--help"});
  EXPECT_TRUE(holds(help.out, "\n  tavelquorn_inbox list [--limit N]                     list every live pending"))
      << help.out;
  EXPECT_TRUE(holds(help.out, "\n  tavelquorn_inbox reject --all                         reject every currently"));
  EXPECT_FALSE(holds(help.out, prog)) << help.out;
  // The direct route of `list` asks for a model too, and says to pass one.
  EXPECT_TRUE(holds(help.out, "\n`list`/`approve`/`reject` also take an optional --model-path <path>, defaulting"))
      << help.out;
}

}  // namespace
}  // namespace tq::client_config::testing
