/*
 * Checks how the daemon finds its folders, model files and companion program. A path may come from
 * an environment variable, from the env block of the Claude Desktop configuration, or from a
 * default under the home or XDG folders, and the tests set up these sources one after another to
 * show which wins. The fixture moves HOME and the XDG folders into a temporary directory, so
 * lookups see only what a test put there. The remaining cases cover parsing of the idle timeout
 * and paths derived from the program's own location.
 */
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "local_state/project_entries.h"
#include "local_state/well_known_paths.h"
#include "daemon/reasoning_paths.h"
#include "daemon_test_util.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::write_text;

class WellKnownPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "config" / "Claude");
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    // Cleared so that settings in the shell that runs the tests cannot override the defaults and
    // configuration under test; env_ restores them afterwards.
    for (const char* name : {"TAVELQUORN_DIR", "TAVELQUORN_MODEL_PATH", "TAVELQUORN_ACCOUNT_DIR",
                             "TAVELQUORN_RANKER_MODEL_PATH", "TAVELQUORN_RERANKER_MODEL_PATH"})
      env_.set(name, std::nullopt);
  }
  // The argument is raw JSON, the members of the "env" object, and is pasted in unescaped. Each
  // call replaces the whole file, so members from an earlier call are gone. The empty "other"
  // entry shows that the server is picked by its name.
  void client_config(std::string_view env_members) {
    write_text(home_ / "config" / "Claude" / "claude_desktop_config.json",
               std::string(R"({"mcpServers": {"other": {}, "tavelquorn": {"command": "x", "env": {)") +
                   std::string(env_members) + "}}}}");
  }

  tq::testing::TempDir home_{"tq-paths"};
  ScopedEnv env_;
};

TEST_F(WellKnownPaths, DataFolderSources) {
  // The two differ on purpose here: the shell's folder follows XDG_DATA_HOME, while the client's
  // is built from HOME and ignores that variable.
  EXPECT_EQ(shell_data_dir(), home_ / "data" / "TavelQuorn" / "data");
  EXPECT_EQ(client_data_dir(), home_ / ".local" / "share" / "TavelQuorn" / "data");
  EXPECT_EQ(models_dir(), home_ / "data" / "TavelQuorn" / "models");

  // A number in the configuration is no path; the default stands.
  client_config(R"("TAVELQUORN_DIR": 7)");
  EXPECT_EQ(shell_data_dir(), home_ / "data" / "TavelQuorn" / "data");
  client_config(R"("TAVELQUORN_DIR": "/from/config", "TAVELQUORN_ACCOUNT_DIR": "/ignored")");
  EXPECT_EQ(shell_data_dir(), fs::path("/from/config"));

  // The environment wins, even when empty.
  env_.set("TAVELQUORN_DIR", "");
  EXPECT_EQ(shell_data_dir(), fs::path(""));
}

// What is the person's, not one store's, is where a client's start finds
// it, whatever the shell's XDG folders or its store: every program of the
// session reads one account folder and one record of bound projects.
TEST_F(WellKnownPaths, ThePersonsFoldersAreThoseAClientsStartFinds) {
  const fs::path own = home_ / ".local" / "share" / "TavelQuorn";
  // Runs once with the store variable unset and once with it naming another store; the expected
  // folders are the same both times.
  for (const std::optional<std::string> store : {std::optional<std::string>(), std::optional<std::string>("/alt")}) {
    env_.set("TAVELQUORN_DIR", store);
    EXPECT_EQ(account_dir(), own / "account");
    EXPECT_EQ(studio_dir(), own / "studio");
    EXPECT_EQ(project_entries_file(), own / "project-entries.txt");
  }
  client_config(R"("TAVELQUORN_DIR": "/from/config")");
  EXPECT_EQ(account_dir(), own / "account");
  // The account folder has a variable of its own, and only that one moves it.
  env_.set("TAVELQUORN_ACCOUNT_DIR", "/named/account");
  EXPECT_EQ(account_dir(), fs::path("/named/account"));
}

TEST_F(WellKnownPaths, ModelPathRemembersWhereItCameFrom) {
  // No variable, no configuration and no model file in the default place: the result is empty
  // rather than a path that does not exist.
  EXPECT_FALSE(resolve_model_path());
  client_config(R"("TAVELQUORN_MODEL_PATH": "/elsewhere/model.gguf", "TAVELQUORN_RERANKER_MODEL_PATH": "/r.gguf")");
  auto configured = resolve_model_path();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->path, fs::path("/elsewhere/model.gguf"));
  EXPECT_EQ(configured->source, PathSource::kClientConfig);
  EXPECT_EQ(resolve_reranker_model_path()->source, PathSource::kClientConfig);

  // The configuration still names a model, so this shows the environment taking precedence and the
  // recorded source changing with it.
  env_.set("TAVELQUORN_MODEL_PATH", "/mine.gguf");
  EXPECT_EQ(resolve_model_path()->source, PathSource::kEnvironment);
  EXPECT_EQ(model_path(), fs::path("/mine.gguf"));
}

TEST_F(WellKnownPaths, ClientConfigurationLookup) {
  // An empty string is a value and comes back as one, whereas null and an array count as not set.
  // Names are matched with case, so "a" does not find "A".
  const std::string config = R"({"mcpServers": {"tavelquorn": {"env": {"A": "", "B": null, "C": ["x"]}}}})";
  EXPECT_EQ(env_from_client_config_text(config, "A"), "");
  EXPECT_FALSE(env_from_client_config_text(config, "B"));
  EXPECT_FALSE(env_from_client_config_text(config, "C"));
  EXPECT_FALSE(env_from_client_config_text(config, "a"));
  // Text of the wrong shape, text that is not JSON and bytes that are not UTF-8 give an empty
  // result, not an exception.
  EXPECT_FALSE(env_from_client_config_text(R"({"mcpServers": []})", "A"));
  EXPECT_FALSE(env_from_client_config_text("not json", "A"));
  EXPECT_FALSE(env_from_client_config_text("\xff", "A"));
  // No configuration file at all.
  EXPECT_FALSE(env_from_client_config("A"));
}

TEST_F(WellKnownPaths, ShippedModelFiles) {
  const fs::path program = home_ / "app" / "MacOS";
  fs::create_directories(program);
  fs::create_directories(home_ / "app" / "Resources");
  EXPECT_FALSE(default_model_file(program, "model.gguf"));
  fs::create_directories(program / "model.gguf");  // a folder is no model file
  EXPECT_FALSE(default_model_file(program, "model.gguf"));
  write_text(program / "ranker.json.gz", "x");
  EXPECT_EQ(default_model_file(program, "ranker.json.gz"), program / "ranker.json.gz");
  // Both places now hold the file, and the copy in Resources, the sibling of the program's folder,
  // is preferred to the one beside the program.
  write_text(home_ / "app" / "Resources" / "ranker.json.gz", "x");
  EXPECT_EQ(default_model_file(program, "ranker.json.gz"), home_ / "app" / "Resources" / "ranker.json.gz");
}

TEST_F(WellKnownPaths, ReasoningFilesAndIdleTimeout) {
  // The tier Off has no model. The other tiers yield a path although no such file exists here, so
  // the caller cannot take a path as proof of a file.
  EXPECT_FALSE(reasoning_model_path(models::ReasoningTier::Off));
  EXPECT_EQ(reasoning_model_path(models::ReasoningTier::Minimal),
            home_ / "data" / "TavelQuorn" / "models" / "granite-3.3-2b-instruct-Q4_K_M.gguf");
  EXPECT_EQ(reasoning_model_path(models::ReasoningTier::High)->filename(), "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf");

  // Zero is kept as zero and a plus sign is accepted. A negative number, a leading space, empty
  // text or a word falls back to 600 seconds, the same as when unset.
  const struct {
    std::optional<std::string> value;
    int64_t seconds;
  } cases[] = {{"0", 0}, {"+90", 90}, {"-5", 600}, {" 30", 600}, {"", 600}, {"abc", 600}, {std::nullopt, 600}};
  for (const auto& c : cases)
    EXPECT_EQ(reasoning_idle_timeout_from(c.value).count(), c.seconds) << c.value.value_or("<unset>");
}

TEST(StudioPath, BesideTheProgramOrInTheBundle) {
  // Outside a bundle the studio lies in the daemon's own folder. Inside one, the path climbs out
  // of Contents/MacOS to the folder holding the .app and goes down into the studio's own bundle.
  EXPECT_EQ(studio_exe_path("/opt/TavelQuorn/bin/tavelquorn_daemon"), fs::path("/opt/TavelQuorn/bin/tavelquorn_studio"));
  EXPECT_EQ(studio_exe_path("/Applications/TavelQuorn.app/Contents/MacOS/tavelquorn_daemon"),
            fs::path("/Applications/TavelQuorn Studio.app/Contents/MacOS/tavelquorn_studio"));
  // A program directly under the root gives no path at all.
  EXPECT_FALSE(studio_exe_path("/tavelquorn_daemon"));
}

}  // namespace
}  // namespace tq::daemon
