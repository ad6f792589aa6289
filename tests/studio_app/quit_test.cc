// The studio's quit: the backup worker's loop ends at the stop, a command
// worker that ends within the wait has answered before the quit returns, and
// one stalled in a call to the site service is left, named in the log, so
// the quit still ends.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "common/log_capture.h"
#include "studio_app/backup_worker.h"
#include "site_stand_in.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

using testing::SiteStandIn;
using testing::StudioTest;

class StudioQuit : public StudioTest {
 protected:
  // The site list, held by the stand-in until the file `release` exists.
  void plan_held_site_list() {
    live.plan({{"routes",
                {{"GET /v1/projects",
                  {{"body", {{"projects", Json::array()}}}, {"hold_until", release.string()}}}}}});
  }
  // Waits, up to 20 s, until the stand-in has the worker's call in hand.
  bool call_reached_service() {
    for (int i = 0; i < 1000; ++i) {
      if (!live.requests_to("GET", "/v1/projects").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool has_reply(const Json& id) {
    for (const Json& m : page.all()) {
      if (m["kind"] == "reply" && m["id"] == id) return true;
    }
    return false;
  }

  SiteStandIn live;
  std::filesystem::path release = sites.path() / "release";
};

TEST_F(StudioQuit, TheBackupLoopEndsAtTheStop) {
  ASSERT_TRUE(start_backup_worker(studio));
  EXPECT_EQ(studio->workers().running(), std::vector<std::string>{"studio-backup"});
  EXPECT_EQ(studio->end_workers(), std::vector<std::string>{});
  EXPECT_FALSE(start_backup_worker(studio)) << "nothing starts once the quit began";
}

TEST_F(StudioQuit, AWorkerThatEndsWithinTheWaitHasAnsweredBeforeTheQuitReturns) {
  plan_held_site_list();
  dispatch_command(studio, Json(json_literal(R"json({"id":1,"cmd":"previews.list"})json")).dump());
  ASSERT_TRUE(call_reached_service());
  // The service answers only once the quit has asked the workers to stop.
  const std::stop_callback answer_at_quit(studio->workers().stop_token(),
                                          [this] { testing::write_text(release, "go"); });
  EXPECT_EQ(studio->end_workers(), std::vector<std::string>{});
  EXPECT_TRUE(has_reply(1));
}

TEST_F(StudioQuit, AWorkerStalledInACallIsLeftAndNamedSoTheQuitEnds) {
  tq::testing::LogCapture log;
  plan_held_site_list();
  dispatch_command(studio, Json(json_literal(R"json({"id":1,"cmd":"previews.list"})json")).dump());
  ASSERT_TRUE(call_reached_service());
  EXPECT_EQ(studio->end_workers(), std::vector<std::string>{"previews.list"});
  EXPECT_EQ(log.count_containing("thread \"previews.list\" still running at quit"), 1u);
  EXPECT_FALSE(has_reply(1));
  // Let it end before the fixture goes.
  testing::write_text(release, "go");
  EXPECT_EQ(page.reply(1)["ok"], true);
}

}  // namespace
}  // namespace tq::studio_app
