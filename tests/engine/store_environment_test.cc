// Two stores open in one process, each with the settings it was opened
// with: neither follows the other's, nor the process's environment.
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

struct SettingCase {
  const char* name;
  std::function<void(StoreSettings&)> change;
  // Whether the store behaves as the changed setting says.
  std::function<bool(Store&)> follows_change;
};

TEST(StoreEnvironmentTest, EachStoreFollowsTheSettingsItWasOpenedWith) {
  const SettingCase cases[] = {
      {"storage report off", [](StoreSettings& s) { s.storage_report_disabled = true; },
       [](Store& s) {
         auto report = s.storage_report();
         EXPECT_TRUE(report.ok()) << report.error().to_string();
         return report.ok() && !report->has_value();
       }},
      // Stemming finds "memory" for "memories"; the plain index does not.
      {"full-text normalisation on", [](StoreSettings& s) { s.fts_normalize = true; },
       [](Store& s) { return !StoreTestPeer(s).fts().search("memories", false).empty(); }},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir changed_dir, default_dir;
    StoreEnvironment changed_env = default_environment();
    c.change(changed_env.settings);
    auto changed = testing::open_or_die(changed_dir.path(), testing::fixed_embedder(), changed_env);
    auto unchanged = testing::open_or_die(default_dir.path(), testing::fixed_embedder(), default_environment());
    ASSERT_TRUE(changed && unchanged);
    testing::remember_range(*changed, 1, 1);
    testing::remember_range(*unchanged, 1, 1);
    EXPECT_TRUE(c.follows_change(*changed));
    EXPECT_FALSE(c.follows_change(*unchanged));
  }
}

}  // namespace
}  // namespace tq::engine
