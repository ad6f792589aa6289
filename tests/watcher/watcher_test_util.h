// Helpers of the watcher tests: files written into a test folder, a
// collector of the file watcher's notices that a test waits on, and an
// embedder that gives every text a vector from its bytes, so passes run the
// real extract-embed-commit path without loading a model for each file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/word_embedder.h"
#include "ingest/watch_bookkeeping.h"
#include "watcher/file_watcher.h"

namespace tq::watcher::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the file watcher reported, in order; tests wait for a condition
// with a generous bound (it only ends a test that would otherwise hang).
class Notices {
 public:
  WatchHandlers handlers() {
    WatchHandlers h;
    h.on_event = [this](const ingest::WatchEvent& event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      changed_.notify_all();
    };
    h.on_error = [this](const std::string& error) {
      {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
      }
      changed_.notify_all();
    };
    return h;
  }

  bool saw_path(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return saw_path_locked(path);
  }
  bool wait_for_path(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return saw_path_locked(path); });
  }
  bool wait_for_rescan() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return saw_rescan_locked(); });
  }
  bool saw_rescan() {
    std::lock_guard lock(mutex_);
    return saw_rescan_locked();
  }
  bool wait_for_error() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return !errors_.empty(); });
  }
  bool saw_path_under(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
      for (const fs::path& p : e.paths)
        if (p.string().starts_with(folder.string())) return true;
    return false;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    errors_.clear();
  }

 private:
  static constexpr std::chrono::seconds kBound{20};
  bool saw_rescan_locked() const {
    for (const auto& e : events_)
      if (e.need_rescan) return true;
    return false;
  }
  bool saw_path_locked(const fs::path& path) const {
    for (const auto& e : events_)
      for (const fs::path& p : e.paths)
        if (p == path) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ingest::WatchEvent> events_;
  std::vector<std::string> errors_;
};

// Every text gets a vector picked by a hash of its bytes; tokens are words.
class HashEmbedder : public engine::testing::WordEmbedder {
 public:
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) out.push_back(text_vector(text));
    return out;
  }
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override { return text_vector(text); }
  EngineResult<std::vector<float>> embed_query(std::string_view text) const override { return text_vector(text); }
};

}  // namespace tq::watcher::testing
