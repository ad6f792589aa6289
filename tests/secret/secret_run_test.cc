// run from a script: the program started by its resolved path with exactly
// the tool's environment and the named keys on top (an inherited variable
// of a key's name replaced, never doubled, no other saved key), the key
// never on its command line, its exit code passed on; and every refusal
// before anything runs, with what it leaves in the key list.
#include <algorithm>
#include <map>

#include "secret_tool_support.h"

namespace tq::secret_tool::testing {
namespace {

std::multimap<std::string, std::string> by_name(const std::vector<std::string>& entries) {
  std::multimap<std::string, std::string> out;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    out.emplace(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  return out;
}

TEST_F(SecretTool, TheProgramGetsTheNamedKeysAndNothingElse) {
  save("OPENAI_API_KEY", "sk-openai-value");
  save("GITHUB_TOKEN", "ghp-github-value");
  save("UNNAMED_KEY", "never-given");
  allow("OPENAI_API_KEY", reporter_);
  allow("GITHUB_TOKEN", reporter_);

  const Outcome run = tool({"run", " OPENAI_API_KEY,,GITHUB_TOKEN ", "--", reporter_.string(), report_.string(), "3",
                            "--local", "--"},
                           std::nullopt, {"OPENAI_API_KEY=inherited-value", "KEEP_ME=1"});
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  auto given = reported();
  ASSERT_TRUE(given.has_value()) << "the program ran";

  auto expected_env = by_name(env_);
  expected_env.emplace("KEEP_ME", "1");
  expected_env.emplace("OPENAI_API_KEY", "sk-openai-value");
  expected_env.emplace("GITHUB_TOKEN", "ghp-github-value");
  auto got_env = by_name((*given)["environ"].get<std::vector<std::string>>());
  // python's launcher through env may add nothing; the kernel's copy is
  // exactly what the tool built.
  EXPECT_EQ(got_env, expected_env);
  EXPECT_EQ(got_env.count("OPENAI_API_KEY"), 1u) << "replaced, not doubled";

  const auto cmdline = (*given)["cmdline"].get<std::vector<std::string>>();
  const std::vector<std::string> tail(cmdline.end() - 4, cmdline.end());
  EXPECT_EQ(tail, (std::vector<std::string>{report_.string(), "3", "--local", "--"}))
      << "words after -- are the program's";
  for (const std::string& arg : cmdline) {
    EXPECT_EQ(arg.find("value"), std::string::npos) << "a key on the command line: " << arg;
  }
}

TEST_F(SecretTool, ReservedNamesAreNeverGiven) {
  allow("OPENAI_API_KEY", reporter_);
  for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "GCONV_PATH", "GLIBC_TUNABLES", "PYTHONHOME", "PERL5LIB",
                           "NODE_OPTIONS", "GIT_SSH", "GIT_EXEC_PATH", "GIT_CONFIG_GLOBAL", "BASH_ENV", "PATH",
                           "TAVELQUORN_ACCOUNT_DIR", "DYLD_INSERT_LIBRARIES"}) {
    SCOPED_TRACE(name);
    const Outcome run = tool({"run", std::string("OPENAI_API_KEY,") + name, "--", reporter_.string(), report_.string(), "0"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tavelquorn_secret: " + std::string(name) +
                           " is a name programs use for their own settings, so it can't be a key. Pick another name.\n");
    EXPECT_FALSE(reported().has_value());
  }
  EXPECT_TRUE(list().asks.empty());
}

TEST_F(SecretTool, WithoutTheOwnerEveryMissingGrantIsAskedForAndNothingRuns) {
  save("OPENAI_API_KEY", "sk-1");
  save("GITHUB_TOKEN", "ghp-1");
  const std::vector<std::string> command = {"--", reporter_.string(), report_.string(), "0"};
  auto run_with = [&](const std::string& names) {
    std::vector<std::string> args = {"run", names};
    args.insert(args.end(), command.begin(), command.end());
    return tool(args);
  };

  const Outcome both = run_with("OPENAI_API_KEY,GITHUB_TOKEN");
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, "tavelquorn_secret: " + reporter_text() +
                          " hasn't been allowed to use OPENAI_API_KEY, GITHUB_TOKEN yet, so it was not run. The owner "
                          "can allow it in the TavelQuorn menu: Keys.\n");
  ASSERT_EQ(list().asks.size(), 2u);
  EXPECT_EQ(list().asks[0].name, "OPENAI_API_KEY");
  EXPECT_EQ(list().asks[1].program, reporter_text());

  allow("OPENAI_API_KEY", reporter_);
  const Outcome second = run_with("OPENAI_API_KEY,GITHUB_TOKEN");
  EXPECT_NE(second.err.find(" hasn't been allowed to use GITHUB_TOKEN yet"), std::string::npos) << second.err;
  EXPECT_EQ(list().asks.size(), 1u) << "the granted ask was answered; the other still waits once";
  EXPECT_FALSE(reported().has_value());

  // A granted key without a value is asked for on the owner's list.
  allow("MISSING_KEY", reporter_);
  const Outcome missing = run_with("OPENAI_API_KEY,MISSING_KEY");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "tavelquorn_secret: MISSING_KEY isn't saved on this computer yet. Add it from the TavelQuorn menu (Keys), "
            "or run: tavelquorn_secret set MISSING_KEY\n");
  ASSERT_EQ(list().wanted.size(), 1u);
  EXPECT_EQ(list().wanted[0].reason, "to run " + reporter_.string());
  EXPECT_EQ(list().wanted[0].asked_by, "a command on this computer");

  // A stored value that is not text is no value.
  save("BROKEN_KEY", "x");
  allow("BROKEN_KEY", reporter_);
  store_bytes("user-BROKEN-KEY", "\xff\xfe");
  EXPECT_NE(run_with("BROKEN_KEY").err.find("BROKEN_KEY isn't saved on this computer yet."), std::string::npos);
  EXPECT_NE(tool({"list"}).out.find("BROKEN_KEY  saved\n"), std::string::npos);
  EXPECT_FALSE(reported().has_value());
}

TEST_F(SecretTool, ProgramsAreFoundAsAShellFindsThem) {
  save("OPENAI_API_KEY", "sk-1");
  const fs::path bin = root_.path() / "bin";
  const fs::path not_runnable = root_.path() / "first";
  fs::create_directories(bin);
  fs::create_directories(not_runnable);
  fs::copy_file(reporter_, bin / "reporter");
  // The same name, not runnable, earlier on the search path.
  std::ofstream(not_runnable / "reporter") << "#!/bin/sh\nexit 9\n";
  fs::permissions(not_runnable / "reporter", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(bin / "tq-only-cmd.cmd") << "";
  fs::permissions(bin / "tq-only-cmd.cmd", fs::perms::owner_all);
  allow("OPENAI_API_KEY", bin / "reporter");

  auto with_path = [&](const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> saved_env = env_;
    env_[0] = "PATH=" + path;
    Outcome out = tool(args);
    env_ = saved_env;
    return out;
  };
  // An empty entry would mean the current folder; it is skipped.
  const std::string path = "::" + not_runnable.string() + "::" + bin.string() + ":/usr/bin:/bin";
  const Outcome found = with_path(path, {"run", "OPENAI_API_KEY", "--", "reporter", report_.string(), "4"});
  EXPECT_EQ(found.code, 4) << found.err;
  EXPECT_EQ(with_path(path, {"run", "OPENAI_API_KEY", "--", "tq-only-cmd", report_.string(), "0"}).err,
            "tavelquorn_secret: couldn't find a program called tq-only-cmd\n")
      << "no suffix is tried";
  // Run from the folder that holds report-env: it is found there only if an
  // empty entry counts as the current folder.
  std::vector<std::string> env = env_;
  env[0] = "PATH=:" + bin.string() + ":";
  auto from_here = tq::testing::run_program(
      "/usr/bin/env", {"-C", root_.path().string(), kTool, "allow", "OPENAI_API_KEY", "report-env"}, 1 << 20, env);
  EXPECT_EQ(from_here.exit_code, 1);
  EXPECT_EQ(from_here.err, "tavelquorn_secret: couldn't find a program called report-env\n");
}

}  // namespace
}  // namespace tq::secret_tool::testing
