// The Claude Code prompt hook as Claude Code runs it: the command that the
// plugin's hooks/hooks.json holds, through a shell, with the hook's JSON
// object on standard input, against the real daemon on the GloVe demo
// embedder (whose words carry meanings). A hook that exits 2 blocks the
// prompt, so every case exits 0; a failure prints nothing on standard
// output and one line on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/silent_listener.h"
#include "daemon_process.h"
#include "hook_corpus.h"
#include "remember_texts.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using Clock = std::chrono::steady_clock;

// Claude Code's limit on the hook.
constexpr auto kHookLimit = std::chrono::seconds(5);

fs::path demo_embedder_path() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  return env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
}

// The memories a hook run added, one per line of its context.
std::vector<std::string> added_memories(const std::string& out) {
  std::vector<std::string> memories;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("- ")) memories.push_back(line.substr(2));
  }
  return memories;
}

// Ordinary prose of the system's own: the paragraphs of its license texts
// (a few hundred, each of a dozen words or more, its blanks made single).
std::vector<std::string> license_paragraphs() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", ec)) {
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paragraphs;
  for (const fs::path& file : files) {
    for (std::string& p : tq::testing::hook_corpus::paragraphs_of(tq::testing::file_text(file))) {
      paragraphs.push_back(std::move(p));
    }
  }
  return paragraphs;
}

void remember_all(DaemonSandbox& sandbox, const std::vector<std::string>& texts) {
  const std::optional<std::string> failed = tq::testing::hook_corpus::remember_all(sandbox, texts);
  ASSERT_FALSE(failed) << *failed;
}

struct HookRun {
  tq::testing::ProgramRun run;
  Clock::duration took{};
};

class ClaudeCodeHook : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.env()["TAVELQUORN_MODEL_PATH"] = demo_embedder_path().string();
    const fs::path stdio = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    ClientEnv env;
    env.home = sandbox_.root() / "home";
    std::optional<ClientPaths> paths = ClientPaths::discover(stdio, env);
    ASSERT_TRUE(paths);
    // Set up for the sandbox's store, as setup run for it writes the plugin.
    paths->entry_store = EntryStore::of(sandbox_.data_dir(), client_default());
    auto written = write_claude_code_plugin(*paths, std::nullopt);
    ASSERT_TRUE(written.ok()) << written.error().message();
    const json hooks = json::parse(tq::testing::file_text(paths->skill_dir() / "hooks" / "hooks.json"));
    command_ = hooks["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
  }

  // The command through a shell, as Claude Code runs it, with `input` on
  // standard input and the environment Claude Code passes on.
  HookRun run_hook(const std::string& input) {
    static int runs = 0;
    const fs::path in = sandbox_.root() / ("hook-" + std::to_string(++runs) + ".json");
    std::ofstream(in, std::ios::binary) << input;
    HookRun hook;
    const auto started = Clock::now();
    hook.run = tq::testing::run_program("/bin/sh", {"-c", command_}, 1 << 20, sandbox_.env_list(), in);
    hook.took = Clock::now() - started;
    return hook;
  }

  // The store an AI client's start reaches with nothing naming one.
  fs::path client_default() const { return sandbox_.root() / "home" / ".local" / "share" / "TavelQuorn" / "data"; }

  static std::string payload(const json& prompt, const fs::path& cwd = "/") {
    return json{{"session_id", "b2c4"},
                {"transcript_path", "/tmp/transcript.jsonl"},
                {"cwd", cwd.string()},
                {"hook_event_name", "UserPromptSubmit"},
                {"prompt", prompt}}
        .dump();
  }

  void remember_in(const std::string& text, const std::string& partition) {
    ASSERT_TRUE(
        daemon::testing::call_tool(sandbox_, "remember", json{{"text", text}, {"partition", partition}}).is_object());
  }

  // `tavelquorn_admin setup project --partition` run in `project`, as a
  // person binds a project.
  void bind_project(const fs::path& project, const std::string& partition) {
    const fs::path admin = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
    const tq::testing::ProgramRun bound = tq::testing::run_program(
        "/usr/bin/env",
        {"-C", project.string(), admin.string(), "setup", "project", "--partition", partition, "--store-dir",
         sandbox_.data_dir().string()},
        1 << 20, sandbox_.env_list());
    ASSERT_EQ(bound.exit_code, 0) << bound.out << bound.err;
    ASSERT_TRUE(fs::exists(project / ".mcp.json"));
  }

  static constexpr char kBirthdayNote[] = "My sister's birthday is on the fourth of May.";
  static constexpr char kTomatoNote[] = "The tomato seedlings need watering every second evening.";
  static constexpr char kBoilerNote[] = "The boiler service is due in October; the engineer needs the cellar key.";

  DaemonSandbox sandbox_;
  std::string command_;
};

TEST_F(ClaudeCodeHook, AddsTheMemoryThePromptAsksAboutAndIsCountedAsTheHook) {
  if (!fs::exists(demo_embedder_path())) {
    GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string()
                 << "' (scripts/setup writes it; TQ_DEMO_EMBEDDER names it)";
  }
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  for (const char* text : {"My sister's birthday is on the fourth of May.",
                           "The boiler service is due in October; the engineer needs the cellar key.",
                           "Jonas prefers green tea without sugar."}) {
    const json saved = daemon::testing::call_tool(sandbox_, "remember", json{{"text", text}});
    ASSERT_TRUE(saved.is_object()) << daemon.error_output();
  }

  const HookRun hook = run_hook(payload("When is my sister's birthday?"));
  EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
  EXPECT_LT(hook.took, kHookLimit);
  EXPECT_EQ(hook.run.out.rfind("From TavelQuorn", 0), 0u) << hook.run.out << hook.run.err;
  EXPECT_NE(hook.run.out.find("My sister's birthday is on the fourth of May."), std::string::npos)
      << hook.run.out << hook.run.err;
  EXPECT_EQ(hook.run.out.find("boiler"), std::string::npos) << hook.run.out;

  // A prompt about nothing stored adds nothing.
  const HookRun unrelated = run_hook(payload("Which Python version brought the walrus operator?"));
  EXPECT_EQ(unrelated.run.exit_code, 0) << unrelated.run.err;
  EXPECT_EQ(unrelated.run.out, "") << unrelated.run.err;

  // The store's counts of the prompt's words answer the hook's recalls
  // alone.
  const json recalled = daemon::testing::call_tool(sandbox_, "recall", json{{"query", "When is my sister's birthday?"}});
  ASSERT_TRUE(recalled.is_object());
  EXPECT_FALSE(recalled.contains("word_documents")) << recalled.dump();

  const json diagnostics = daemon::testing::call_tool(sandbox_, "diagnostics");
  ASSERT_TRUE(diagnostics.is_object());
  EXPECT_EQ(diagnostics["hook"]["recalls"], 2) << diagnostics["hook"].dump();
}

// Among a few hundred ordinary paragraphs, the common words of a prompt
// about something else bring some of them near it; the hook adds them
// not, and a prompt about one of the person's notes gets that note alone.
TEST_F(ClaudeCodeHook, OnAStoreOfOrdinaryParagraphsAddsOnlyWhatThePromptIsAbout) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  std::vector<std::string> texts = license_paragraphs();
  if (texts.size() < 300) GTEST_SKIP() << "only " << texts.size() << " paragraphs in /usr/share/common-licenses";
  const std::vector<std::string> notes = {
      "My sister's birthday is on the fourth of May.",
      "The boiler service is due in October; the engineer needs the cellar key.",
      "Jonas prefers green tea without sugar.",
      "The tomato seedlings need watering every second evening.",
      "Our wifi password at the cabin is written inside the kitchen cupboard door.",
      // Written with no blank between words.
      "姉の誕生日は五月四日です。",
      "ボイラーの点検は十月で、技術者には地下室の鍵が必要です。",
  };
  texts.insert(texts.end(), notes.begin(), notes.end());
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  remember_all(sandbox_, texts);
  if (HasFatalFailure()) return;

  struct Case {
    std::string prompt;
    std::vector<std::string> added;
  };
  const std::vector<Case> cases = {
      // About the notes.
      {"When is my sister's birthday?", {notes[0]}},
      {"When is the boiler service due?", {notes[1]}},
      {"How does Jonas take his tea?", {notes[2]}},
      {"How often should I water the tomato seedlings?", {notes[3]}},
      {"Where is the cabin wifi password?", {notes[4]}},
      {"姉の誕生日はいつですか？", {notes[5]}},
      {"ボイラーの点検はいつ？", {notes[6]}},
      // Code.
      {"Write a Python function that reverses a linked list.", {}},
      {"Fix the segfault in my C++ parser when the input is empty.", {}},
      {"Refactor this JavaScript so the promise chain uses async and await.", {}},
      {"Why does my program crash when I free the same pointer twice?", {}},
      {"Write a shell script that copies every file in a directory to a backup folder.", {}},
      // Cooking.
      {"How long should I bake a loaf of sourdough bread?", {}},
      {"What's a good recipe for vegetable soup with lentils?", {}},
      {"How many grams of flour go into a pancake batter for four people?", {}},
      // Poems.
      {"Write a short poem about the autumn sea.", {}},
      {"Give me a sonnet about love and the passing of time.", {}},
      // Questions.
      {"What is the capital of Australia?", {}},
      {"Why is the sky blue?", {}},
      {"Explain how TCP congestion control works.", {}},
      {"Can you summarise the plot of Hamlet?", {}},
      {"What should I pack for a week of hiking in the mountains?", {}},
      {"東京で一番高い建物は何ですか？", {}},
      {"おいしいカレーの作り方を教えてください。", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const HookRun hook = run_hook(payload(c.prompt));
    EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
    EXPECT_EQ(added_memories(hook.run.out), c.added) << hook.run.out << hook.run.err;
    if (c.added.empty()) EXPECT_NE(hook.run.err.find("nothing recalled belongs to this prompt"), std::string::npos);
  }
}

// What a person types all day, on a store of the person's notes (about
// home, about work, or both) with or without a developer's documentation
// beside them: a short instruction to the assistant adds nothing, though
// it opens with a verb no list of instructing words holds and shares two
// of its words with one of thousands of manual paragraphs (regenerate the
// lock file, handle the empty case), a two-word prompt that
// names alternatives adds nothing, and a question about a note, worded as
// a person asks it rather than as the note says it, adds that note and no
// other memory, in English, German, French, Japanese and Chinese, though it
// shares function words with another note (ich habe, je), a part of a
// name (git of GitLab) or one letter pair of a long clause (团队, 東京).
// A question may share too few words with its note to tell it from chance
// (one word of a chatty sentence), so three in four of each language's
// questions must find their note; none may add anything else.
class HookOnRealPrompts : public ClaudeCodeHook {
 protected:
  using Notes = tq::testing::hook_corpus::Notes;

  // Japanese by its kana, Chinese by ideographs without kana, otherwise
  // the language its notes are written in.
  static std::string language_of(const std::string& prompt, const Notes& notes) {
    for (const char* kana : {"\xE3\x81", "\xE3\x82", "\xE3\x83"}) {
      if (prompt.find(kana) != std::string::npos) return "Japanese";
    }
    const bool ideographs = std::ranges::any_of(prompt, [](char c) {
      return static_cast<unsigned char>(c) >= 0xE4 && static_cast<unsigned char>(c) <= 0xE9;
    });
    return ideographs ? "Chinese" : notes.language;
  }

  // `also` runs last, while the daemon still serves the store.
  void check_prompts(const std::vector<std::string>& documentation, const std::vector<const Notes*>& stored,
                     const std::function<void()>& also = {}) {
    std::vector<std::string> texts = documentation;
    for (const Notes* notes : stored) texts.insert(texts.end(), notes->notes.begin(), notes->notes.end());
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    remember_all(sandbox_, texts);
    if (HasFatalFailure()) return;

    std::vector<std::string> noisy;
    for (const Notes* notes : stored) {
      for (const std::string& instruction : notes->instructions) {
        SCOPED_TRACE(instruction);
        const HookRun hook = run_hook(payload(instruction));
        EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
        EXPECT_LT(hook.took, kHookLimit);
        const std::vector<std::string> added = added_memories(hook.run.out);
        if (!added.empty()) noisy.push_back(instruction + " -> " + added.front());
      }
    }
    EXPECT_EQ(noisy, std::vector<std::string>{}) << "instructions added something";
    for (const std::string& prompt : tq::testing::hook_corpus::alternatives()) {
      SCOPED_TRACE(prompt);
      const HookRun hook = run_hook(payload(prompt));
      EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
      EXPECT_EQ(added_memories(hook.run.out), std::vector<std::string>{}) << hook.run.err;
    }
    std::map<std::string, size_t> asked, found;  // by language
    for (const Notes* notes : stored) {
      for (const tq::testing::hook_corpus::Question& question : notes->questions) {
        SCOPED_TRACE(question.prompt);
        const std::string language = language_of(question.prompt, *notes);
        const HookRun hook = run_hook(payload(question.prompt));
        EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
        EXPECT_LT(hook.took, kHookLimit);
        const std::vector<std::string> added = added_memories(hook.run.out);
        ++asked[language];
        if (added == std::vector<std::string>{notes->notes[question.note]}) {
          ++found[language];
        } else {
          EXPECT_EQ(added, std::vector<std::string>{}) << "a question added another memory; " << hook.run.err;
        }
      }
    }
    for (const auto& [language, questions] : asked) {
      SCOPED_TRACE(language);
      EXPECT_GE(4 * found[language], 3 * questions) << found[language] << " of " << questions;
    }
    if (also) also();
  }

  // The developer's Japanese notes that name a tool in Latin letters are
  // found by that name: by word recall, and by the hook for a question
  // that shares the name and one more word with its note alone.
  void expect_names_inside_japanese_found() {
    const std::vector<std::string>& notes = tq::testing::hook_corpus::developer().notes;
    const std::string& keycloak = notes[26];
    const std::string& parquet = notes[27];
    ASSERT_NE(keycloak.find("Keycloakを"), std::string::npos);
    ASSERT_NE(parquet.find("Parquetで"), std::string::npos);
    const json recalled = daemon::testing::call_tool(sandbox_, "recall", json{{"query", "Keycloak"}, {"k", 3}});
    ASSERT_TRUE(recalled.is_object());
    std::vector<std::string> texts;
    for (const json& hit : recalled.value("hits", json::array())) texts.push_back(hit.value("text", ""));
    EXPECT_NE(std::find(texts.begin(), texts.end(), keycloak), texts.end()) << recalled.dump();
    const HookRun hook = run_hook(payload("Parquetで保存してるのは何？"));
    EXPECT_EQ(added_memories(hook.run.out), std::vector<std::string>{parquet}) << hook.run.err;
  }
};

TEST_F(HookOnRealPrompts, OnADevelopersStoreOfDocumentationAndNotes) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  const std::vector<std::string> documentation = tq::testing::hook_corpus::documentation_paragraphs(400);
  if (documentation.size() < 300) {
    GTEST_SKIP() << "only " << documentation.size() << " paragraphs of documentation on this machine";
  }
  check_prompts(documentation, {&tq::testing::hook_corpus::household()});
}

TEST_F(HookOnRealPrompts, OnAStoreOfNotesAlone) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  check_prompts({}, {&tq::testing::hook_corpus::household()});
}

// A name written inside a Japanese note (Parquetで) is a word of that note,
// found by the hook as by word recall.
TEST_F(HookOnRealPrompts, OnADevelopersOwnNotes) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  check_prompts({}, {&tq::testing::hook_corpus::developer()}, [&] { expect_names_inside_japanese_found(); });
}

// Notes in German, French and Chinese, each language's store of its own:
// the function words a question shares with another note (ich habe, je)
// and one letter pair of a long clause (团队) add nothing.
TEST_F(HookOnRealPrompts, OnAStoreOfGermanNotes) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  check_prompts({}, {&tq::testing::hook_corpus::german()});
}

TEST_F(HookOnRealPrompts, OnAStoreOfATeamsFrenchNotes) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  check_prompts({}, {&tq::testing::hook_corpus::french()});
}

TEST_F(HookOnRealPrompts, OnAStoreOfChineseNotes) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  check_prompts({}, {&tq::testing::hook_corpus::chinese()});
}

// A few thousand memories: the manual pages a developer keeps and every
// set of notes.
TEST_F(HookOnRealPrompts, OnAStoreOfAFewThousandMemories) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  namespace corpus = tq::testing::hook_corpus;
  const std::vector<std::string> manuals = corpus::manual_paragraphs(3000);
  if (manuals.size() < 3000) GTEST_SKIP() << "only " << manuals.size() << " paragraphs of manual pages on this machine";
  check_prompts(manuals, {&corpus::household(), &corpus::developer(), &corpus::german(), &corpus::french(),
                          &corpus::chinese()},
                [&] { expect_names_inside_japanese_found(); });
}

// Claude Code hands the hook none of the plugin's MCP settings: where the
// store requires client tokens, the hook presents the token that setup
// wrote into the plugin, and is let in once there is one.
TEST_F(ClaudeCodeHook, AStoreThatRequiresTokensLetsTheHookInWithThePluginsToken) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  fs::create_directories(sandbox_.data_dir());
  std::ofstream(sandbox_.data_dir() / "client_identity.json") << R"({"require_tokens":true,"known":[],"tokens":{}})";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", "My sister's birthday is on the fourth of May."}})
                  .is_object());
  const std::string prompt = payload("When is my sister's birthday?");

  const HookRun refused = run_hook(prompt);
  EXPECT_EQ(refused.run.exit_code, 0);
  EXPECT_EQ(refused.run.out, "");
  EXPECT_NE(refused.run.err.find("requires a client token"), std::string::npos) << refused.run.err;

  const fs::path admin = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
  const tq::testing::ProgramRun tokens = tq::testing::run_program(
      admin.string(), {"setup", "tokens", "--store-dir", sandbox_.data_dir().string()}, 1 << 20, sandbox_.env_list());
  ASSERT_EQ(tokens.exit_code, 0) << tokens.out << tokens.err;
  ASSERT_NE(tokens.out.find("Claude Code: token written"), std::string::npos) << tokens.out;

  const HookRun admitted = run_hook(prompt);
  EXPECT_EQ(admitted.run.exit_code, 0);
  EXPECT_NE(admitted.run.out.find("My sister's birthday is on the fourth of May."), std::string::npos)
      << admitted.run.out << admitted.run.err;
}

// The plugin setup wrote for a store that an AI client would not reach by
// itself names it, and the hook recalls from that store as the plugin's
// MCP server does, whatever the shell Claude Code was started from names.
TEST_F(ClaudeCodeHook, RecallsFromTheStoreThePluginNames) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  ClientEnv env;
  env.home = sandbox_.root() / "home";
  std::optional<ClientPaths> paths = ClientPaths::discover(sandbox_.install_dir() / "tavelquorn_stdio", env);
  ASSERT_TRUE(paths);
  paths->entry_store = EntryStore::of(sandbox_.data_dir(), *env.home / ".local" / "share" / "TavelQuorn" / "data");
  ASSERT_TRUE(write_claude_code_plugin(*paths, std::nullopt).ok());
  ASSERT_EQ(plugin_store_variable(*paths), sandbox_.data_dir().string());
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", kBirthdayNote}}).is_object());

  for (const std::optional<std::string> shell_store : {std::optional<std::string>(),
                                                       std::optional<std::string>((sandbox_.root() / "elsewhere").string())}) {
    SCOPED_TRACE(shell_store.value_or("no TAVELQUORN_DIR"));
    if (shell_store) {
      sandbox_.env()["TAVELQUORN_DIR"] = *shell_store;
    } else {
      sandbox_.env().erase("TAVELQUORN_DIR");
    }
    const HookRun hook = run_hook(payload("When is my sister's birthday?"));
    EXPECT_EQ(hook.run.exit_code, 0);
    EXPECT_NE(hook.run.out.find(kBirthdayNote), std::string::npos) << hook.run.out << hook.run.err;
  }
}

// Set up for the default store, then Claude Code started from a shell that
// names another store (and moves its XDG folders, as the sandbox does): the
// plugin's MCP server, started with only the SDK's variables, serves the
// default store, and so does the hook, which starts nothing for the
// shell's store.
TEST_F(ClaudeCodeHook, FromAShellNamingAnotherStoreServesTheStoreThePluginsServerReaches) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  // The default store is the sandbox's, so that its daemon serves it.
  fs::create_directories(sandbox_.data_dir());
  fs::create_directories(client_default().parent_path());
  fs::create_directory_symlink(sandbox_.data_dir(), client_default());
  ClientEnv env;
  env.home = sandbox_.root() / "home";
  std::optional<ClientPaths> paths = ClientPaths::discover(sandbox_.install_dir() / "tavelquorn_stdio", env);
  ASSERT_TRUE(paths);
  paths->entry_store = EntryStore::of(client_default(), client_default());
  fs::remove_all(paths->skill_dir());
  ASSERT_TRUE(write_claude_code_plugin(*paths, std::nullopt).ok());
  ASSERT_FALSE(plugin_store_variable(*paths));
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", kBirthdayNote}}).is_object());

  const fs::path alt = sandbox_.root() / "alt";
  fs::create_directories(alt);
  sandbox_.env()["TAVELQUORN_DIR"] = alt.string();
  const HookRun hook = run_hook(payload("When is my sister's birthday?"));
  EXPECT_EQ(hook.run.exit_code, 0);
  EXPECT_NE(hook.run.out.find(kBirthdayNote), std::string::npos) << hook.run.out << hook.run.err;
  // Reaching for a store's daemon prepares its runtime folder first.
  EXPECT_FALSE(fs::exists(platform::store_runtime_dir(sandbox_.runtime_base(), fs::canonical(alt).string())));
  EXPECT_TRUE(fs::is_empty(alt));
}

// A project's .tavelquorn.toml names the partition the hook recalls from,
// or turns the hook off; a setting it cannot use adds nothing and says why.
TEST_F(ClaudeCodeHook, AProjectNamesItsPartitionOrTurnsTheHookOff) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "partition_create", json{{"display_name", "garden"}}).is_object());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember",
                                         json{{"text", "The tomato seedlings need watering every second evening."},
                                              {"partition", "garden"}})
                  .is_object());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", "My sister's birthday is on the fourth of May."}})
                  .is_object());
  const fs::path project = sandbox_.root() / "project";
  fs::create_directories(project);
  const auto settings = [&](const std::string& text) { std::ofstream(project / ".tavelquorn.toml") << text; };

  settings("partition = \"garden\"\n");
  const HookRun garden = run_hook(payload("When do the tomato seedlings need watering?", project));
  EXPECT_EQ(garden.run.exit_code, 0);
  EXPECT_NE(garden.run.out.find("tomato seedlings"), std::string::npos) << garden.run.out << garden.run.err;
  const HookRun elsewhere = run_hook(payload("When is my sister's birthday?", project));
  EXPECT_EQ(elsewhere.run.exit_code, 0);
  EXPECT_EQ(elsewhere.run.out, "") << "the birthday is not in the project's partition";

  struct Case {
    std::string settings;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"hook = false\npartition = \"garden\"\n", "the hook is turned off"},
                                         {"partition = 3\n", "partition must be a partition's name"},
                                         {"partition = \"nowhere\"\n", "recall failed"},
                                         {"hook = \"no\"\n", "hook must be true or false"},
                                         {"partition = [\n", "is not valid TOML"}}) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    const HookRun hook = run_hook(payload("When do the tomato seedlings need watering?", project));
    EXPECT_EQ(hook.run.exit_code, 0);
    EXPECT_EQ(hook.run.out, "");
    EXPECT_NE(hook.run.err.find(c.reason), std::string::npos) << hook.run.err;
  }
}

// A project bound with `tavelquorn_admin setup project --partition` works
// in that partition through its .mcp.json; the hook recalls from it too,
// from the project's root and from any folder inside it.
TEST_F(ClaudeCodeHook, RecallsFromThePartitionTheProjectsMcpEntryIsBoundTo) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "partition_create", json{{"display_name", "garden"}}).is_object());
  remember_in(kTomatoNote, "garden");
  ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", kBirthdayNote}}).is_object());
  const fs::path project = sandbox_.root() / "home" / "code" / "allotment";
  fs::create_directories(project / "src" / "lib");
  bind_project(project, "garden");

  for (const fs::path& cwd : {project, project / "src" / "lib"}) {
    SCOPED_TRACE(cwd.string());
    const HookRun garden = run_hook(payload("When do the tomato seedlings need watering?", cwd));
    EXPECT_EQ(added_memories(garden.run.out), std::vector<std::string>{kTomatoNote}) << garden.run.err;
    const HookRun elsewhere = run_hook(payload("When is my sister's birthday?", cwd));
    EXPECT_EQ(elsewhere.run.out, "") << "the birthday is not in the project's partition";
  }
}

// The project's files are found from any folder inside it, the nearest of
// each kind counting, never above the home folder; of a partition named in
// both, the nearer file's holds, and in one folder .tavelquorn.toml's.
TEST_F(ClaudeCodeHook, FindsTheProjectsFilesFromAnyFolderInsideIt) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  for (const char* name : {"garden", "house"}) {
    ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "partition_create", json{{"display_name", name}}).is_object());
  }
  remember_in(kTomatoNote, "garden");
  remember_in(kBoilerNote, "house");

  const fs::path home = sandbox_.root() / "home";
  const auto settings = [](const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / ".tavelquorn.toml") << text;
  };
  settings(home / "quiet", "hook = false\n");
  settings(home / "garden", "partition = \"garden\"\n");
  fs::create_directories(home / "garden" / "house");
  bind_project(home / "garden" / "house", "house");
  settings(home / "both", "partition = \"garden\"\n");
  bind_project(home / "both", "house");
  settings(home / "nested", "hook = false\n");
  settings(home / "nested" / "on", "hook = true\n");
  settings(sandbox_.root(), "hook = false\n");
  settings(sandbox_.root() / "outside", "hook = false\n");
  settings(home / "linked" / "real", "hook = false\n");
  fs::create_symlink(home / "linked" / "real" / ".tavelquorn.toml", home / "linked" / ".tavelquorn.toml");
  // A project's MCP configuration that cannot say which partition its
  // entry works in.
  const auto mcp_config = [](const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / ".mcp.json") << text;
  };
  // Projects outside the home folder: each up to its root, the folder
  // holding .git.
  const fs::path srv = sandbox_.root() / "srv";
  settings(srv, "hook = false\n");
  settings(srv / "app", "hook = false\n");
  fs::create_directories(srv / "app" / ".git");
  fs::create_directories(srv / "free" / ".git");
  // A file planted in a folder everyone may write to, or that others of
  // the group may, is nobody's say.
  const fs::path shared = sandbox_.root() / "shared";
  settings(shared, "hook = false\n");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(shared / "mine" / "work");
  settings(sandbox_.root() / "group" / "team", "hook = false\n");
  fs::permissions(sandbox_.root() / "group" / "team", fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(sandbox_.root() / "group" / "team" / ".git");
  mcp_config(home / "torn", "{\"mcpServers\": {");
  mcp_config(home / "odd", R"({"mcpServers": {"tavelquorn": {"command": "x", "env": {"TAVELQUORN_PARTITION": 7}}}})");

  struct Case {
    fs::path cwd;
    std::vector<std::string> tomato;  // what the tomato prompt adds
    std::vector<std::string> boiler;  // what the boiler prompt adds
    std::string reason;               // on standard error when nothing is added
  };
  const std::vector<Case> cases = {
      {home / "quiet" / "a" / "b", {}, {}, "turned off"},
      {home / "garden" / "src" / "lib", {kTomatoNote}, {}, ""},
      {home / "garden" / "house" / "src", {}, {kBoilerNote}, ""},
      {home / "both" / "src", {kTomatoNote}, {}, ""},
      {home / "nested" / "on" / "x", {kTomatoNote}, {kBoilerNote}, ""},
      {home / "nested" / "off", {}, {}, "turned off"},
      // Above the home folder is no project's.
      {home / "plain" / "x", {kTomatoNote}, {kBoilerNote}, ""},
      // Outside it, a folder without a project's root above it is read up
      // to the last folder that is the person's alone.
      {sandbox_.root() / "outside" / "sub", {}, {}, "turned off"},
      {srv / "app" / "src" / "lib", {}, {}, "turned off"},
      {srv / "free" / "src", {kTomatoNote}, {kBoilerNote}, ""},
      {shared / "mine" / "work", {kTomatoNote}, {kBoilerNote}, ""},
      {sandbox_.root() / "group" / "team" / "src", {kTomatoNote}, {kBoilerNote}, ""},
      {home / "linked" / "src", {}, {}, "symbolic link"},
      {home / "torn" / "src", {}, {}, "is not a JSON object"},
      {home / "odd" / "src", {}, {}, "TAVELQUORN_PARTITION must be a partition's name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    fs::create_directories(c.cwd);
    const HookRun tomato = run_hook(payload("When do the tomato seedlings need watering?", c.cwd));
    EXPECT_EQ(tomato.run.exit_code, 0);
    EXPECT_EQ(added_memories(tomato.run.out), c.tomato) << tomato.run.err;
    const HookRun boiler = run_hook(payload("When is the boiler service due?", c.cwd));
    EXPECT_EQ(added_memories(boiler.run.out), c.boiler) << boiler.run.err;
    if (!c.reason.empty()) EXPECT_NE(tomato.run.err.find(c.reason), std::string::npos) << tomato.run.err;
  }
}

// With no daemon running the hook starts one, as the MCP entry would; the
// first prompt gets the memories if the start fits in the hook's time, and
// once the daemon serves, every prompt does.
TEST_F(ClaudeCodeHook, StartsTheStoresDaemonWhenNoneRuns) {
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string() << "'";
  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    ASSERT_TRUE(daemon::testing::call_tool(sandbox_, "remember", json{{"text", "My sister's birthday is on the fourth of May."}})
                    .is_object());
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait());
  }
  const std::string prompt = payload("When is my sister's birthday?");
  const HookRun first = run_hook(prompt);
  EXPECT_EQ(first.run.exit_code, 0) << first.run.err;
  EXPECT_LT(first.took, kHookLimit);
  if (first.run.out.empty()) EXPECT_NE(first.run.err.find("no memories added: "), std::string::npos) << first.run.err;

  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!platform::connect_endpoint(daemon::testing::endpoint_of(sandbox_)).ok() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const HookRun served = run_hook(prompt);
  EXPECT_EQ(served.run.exit_code, 0);
  EXPECT_NE(served.run.out.find("My sister's birthday is on the fourth of May."), std::string::npos)
      << served.run.out << served.run.err;
}

// Input that is not the hook's object, and the daemon not reachable at all:
// nothing on standard output, the reason in one line, exit 0, in time.
TEST_F(ClaudeCodeHook, NeverBlocksThePrompt) {
  struct Case {
    std::string name;
    std::string input;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello there", "not a JSON object"},
      {"an array", "[1, 2]", "not a JSON object"},
      {"no input", "", "not a JSON object"},
      {"no prompt", R"({"session_id":"x"})", "no \"prompt\" text"},
      {"a number for the prompt", payload(7), "no \"prompt\" text"},
      {"a blank prompt", payload(" \n\t "), "the prompt is empty"},
      // The daemon cannot start here: its embedding model is missing.
      {"no daemon", payload("When is my sister's birthday?"), "couldn't reach or start the TavelQuorn daemon"},
  };
  sandbox_.env()["TAVELQUORN_MODEL_PATH"] = (sandbox_.root() / "missing.gguf").string();
  fs::create_directories(sandbox_.data_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookRun hook = run_hook(c.input);
    EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
    EXPECT_EQ(hook.run.out, "");
    EXPECT_LT(hook.took, kHookLimit);
    EXPECT_NE(hook.run.err.find(c.reason), std::string::npos) << hook.run.err;
    EXPECT_EQ(hook.run.err.find('\n'), hook.run.err.size() - 1) << hook.run.err;
  }
}

// A daemon that takes the connection and never answers costs the prompt
// the hook's own limit, well inside Claude Code's, and nothing more.
TEST_F(ClaudeCodeHook, ADaemonThatNeverAnswersIsGivenUpInTime) {
  fs::create_directories(sandbox_.data_dir());
  tq::testing::SilentListener silent(daemon::testing::endpoint_of(sandbox_));
  ASSERT_TRUE(silent.listening());

  const HookRun hook = run_hook(payload("When is my sister's birthday?"));
  EXPECT_EQ(hook.run.exit_code, 0) << hook.run.err;
  EXPECT_EQ(hook.run.out, "");
  EXPECT_LT(hook.took, kHookLimit);
  EXPECT_NE(hook.run.err.find("no memories added: "), std::string::npos) << hook.run.err;
}

}  // namespace
}  // namespace tq::client_config::testing
