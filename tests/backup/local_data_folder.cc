// A snapshot records itself in the local data folder; the tests' records go
// to a temporary folder of their own, never into the user's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tq::backup::testing {
namespace {

class LocalDataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-backup-data-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::filesystem::path folder_;
};

[[maybe_unused]] ::testing::Environment* const kLocalDataFolder =
    ::testing::AddGlobalTestEnvironment(new LocalDataFolder);

}  // namespace
}  // namespace tq::backup::testing
