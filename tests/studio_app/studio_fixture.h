// A studio for the tests: its own sites root and account folder, a page
// sink that keeps every message and lets a test wait for the ones worker
// threads send, a monotonic clock the test moves, pauses that only count,
// a fixed wall clock, and a token source that hands out "tok-1", "tok-2",
// ... and counts its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "studio_app/command_table.h"
#include "studio_app/page_messages.h"
#include "studio_app/studio.h"

namespace tq::studio_app::testing {

class PageLog {
 public:
  void add(const Json& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // The messages so far, waiting up to 20 s until `pred` holds for them.
  template <typename Pred>
  std::vector<Json> wait(Pred pred) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(messages_); });
    return messages_;
  }
  std::vector<Json> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The reply to the message with this id, waiting for it.
  Json reply(const Json& id) {
    auto found = [&](const std::vector<Json>& messages) -> const Json* {
      for (const Json& m : messages) {
        if (m["kind"] == "reply" && m["id"] == id) return &m;
      }
      return nullptr;
    };
    const auto messages = wait([&](const std::vector<Json>& ms) { return found(ms) != nullptr; });
    const Json* m = found(messages);
    return m ? *m : Json();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
};

class StudioTest : public ::testing::Test {
 protected:
  StudioTest() {
    StudioEnvironment env;
    env.account_folder = account.path();
    env.monotonic_now = [this] { return MonoTime(std::chrono::seconds(clock_seconds.load())); };
    env.unix_now = [this] { return wall_seconds.load(); };
    env.fetch_site_token = [this]() -> Result<std::string, live::LiveError> {
      return "tok-" + std::to_string(++token_fetches);
    };
    env.open_in_browser = [this](const std::string& url) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(url);
    };
    env.show_folder = [this](const std::filesystem::path& folder) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(folder.string());
    };
    env.pause = [this](std::chrono::milliseconds) { ++pauses; };
    studio = Studio::create(sites.path(), [this](const Json& m) { page.add(m); }, env);
  }

  // Sends one page message and waits for its reply.
  Json send(const Json& message) {
    dispatch_command(studio, message.dump());
    return page.reply(message.value("id", Json(nullptr)));
  }
  Json command(const std::string& cmd, const Json& args = Json::object()) {
    return send(Json{{"id", ++next_id}, {"cmd", cmd}, {"args", args}});
  }

  tq::testing::TempDir sites{"tq-sites"};
  tq::testing::TempDir account{"tq-account"};
  std::atomic<int64_t> clock_seconds{1000};
  std::atomic<int64_t> wall_seconds{1700000000};
  std::atomic<int> token_fetches{0};
  std::atomic<int> pauses{0};
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  PageLog page;
  std::shared_ptr<Studio> studio;
  int next_id = 0;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tq::studio_app::testing
