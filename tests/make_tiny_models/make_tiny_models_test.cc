// tq_make_tiny_models as a program: the same options write the same bytes,
// the width option reaches every model, and bad options fail without
// leaving model files behind.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "llama_test_support.h"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

const char* const kModelFiles[] = {"tiny-embed.gguf", "tiny-chat.gguf", "tiny-rerank.gguf"};

class MakeTinyModels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    // The random suffix keeps test processes running side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("tq-make-tiny-models-" + std::to_string(entropy()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  // Runs the tool with `arguments` and returns its exit status.
  static int run_tool(const std::string& arguments) {
    const std::string command = "'" + std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // std::system gives a wait status, not an exit code. Whatever is not a normal exit becomes -1,
    // a value no exit code can take, so it cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // For the shell that std::system starts: spaces in the path survive, but the path must not hold
  // a single quote itself.
  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  fs::path root_;
};

TEST_F(MakeTinyModels, SameSeedWritesTheSameBytes) {
  ASSERT_EQ(run_tool("--out " + quoted(root_ / "a") + " --seed 7"), 0);
  ASSERT_EQ(run_tool("--out " + quoted(root_ / "b") + " --seed 7"), 0);
  ASSERT_EQ(run_tool("--out " + quoted(root_ / "c") + " --seed 8"), 0);
  for (const char* file : kModelFiles) {
    const std::string a = tq::testing::file_text(root_ / "a" / file);
    // Two empty files would compare equal as well, so content is required first.
    ASSERT_FALSE(a.empty()) << file;
    EXPECT_EQ(a, tq::testing::file_text(root_ / "b" / file)) << file;
    // A different seed must change each file, otherwise equal bytes above would say nothing about
    // the seed.
    EXPECT_NE(a, tq::testing::file_text(root_ / "c" / file)) << file;
  }
}

TEST_F(MakeTinyModels, HiddenWidthReachesEveryModel) {
  ASSERT_EQ(run_tool("--out " + quoted(root_) + " --hidden 32"), 0);
  for (const char* file : kModelFiles) {
    llama_model_ptr model = load_model((root_ / file).string());
    ASSERT_NE(model, nullptr) << file;
    EXPECT_EQ(llama_model_n_embd(model.get()), 32) << file;
  }
}

TEST_F(MakeTinyModels, BadOptionsFailWithoutWritingModels) {
  // These are appended after a valid --out, so the bare "--hidden" ends the command line and has
  // no value to take.
  const std::string cases[] = {
      "--hidden 12",
      "--hidden 20",
      "--hidden 4104",
      "--hidden 64x",
      "--seed -1",
      "--hidden",
      "--colour blue",
      "--vocab-dir " + quoted(root_ / "no-such-folder"),
  };
  for (const std::string& arguments : cases) {
    // The cases share one folder, so a model file left by one case also fails the cases after it.
    const fs::path out = root_ / "out";
    EXPECT_NE(run_tool("--out " + quoted(out) + " " + arguments), 0) << arguments;
    for (const char* file : kModelFiles) EXPECT_FALSE(fs::exists(out / file)) << arguments << ": " << file;
  }
  // The same folder with good options does get the models.
  ASSERT_EQ(run_tool("--out " + quoted(root_ / "out")), 0);
  for (const char* file : kModelFiles) EXPECT_TRUE(fs::exists(root_ / "out" / file)) << file;
}

}  // namespace
}  // namespace tq::test
