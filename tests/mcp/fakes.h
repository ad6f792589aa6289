// Stand-ins for the daemon's services in the MCP tests: a store with named
// partitions, a usage log that keeps its rows, and a hosted-site service
// with a fixed answer.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "common/mcp_daemon.h"
#include "mcp/live_port.h"
#include "mcp/store_port.h"
#include "mcp/usage_port.h"

namespace tq::mcp::testing {

// Store and session in one object: with_exclusive_store passes this same object to the section, so
// changes made inside it show up in later lookups.
class FakeStore : public StorePort, public StoreSession {
 public:
  FakeStore() {
    partitions_["work"] = key("01ARZ3NDEKTSV4RRFFQ69G5FAV");
    // Nothing in this class changes current_ afterwards, so "current" keeps meaning the "work"
    // partition even after others are created.
    current_ = partitions_["work"];
  }
  // The text must be a valid key, because the parse result is dereferenced without a check.
  static ObjectKey key(const std::string& text) { return *ObjectKey::parse(text); }

  // The fixed words and the id: form are tried before names, so a partition created as "all" or
  // "reserved" cannot be reached by its name.
  Result<PartitionScope, EngineError> resolve_partition_scope(std::string_view text) override {
    if (text == "all") return PartitionScope{true, {}};
    if (text == "current") return PartitionScope{false, current_};
    if (text.rfind("id:", 0) == 0) {
      // A malformed id and a well-formed but unknown one fall through to the same
      // PartitionNotFound error.
      if (auto k = ObjectKey::parse(text.substr(3))) {
        for (auto& [name, v] : partitions_) {
          if (v == *k) return PartitionScope{false, v};
        }
      }
      return make_err(not_found("no such partition: " + std::string(text.substr(3))));
    }
    if (text == "reserved") {
      return make_err(EngineError(EngineError::Kind::ReservedPartitionName, "\"reserved\""));
    }
    auto it = partitions_.find(std::string(text));
    if (it == partitions_.end()) return make_err(not_found("no active partition named " + std::string(text)));
    return PartitionScope{false, it->second};
  }
  // Creating a name a second time succeeds and replaces its key, after which the earlier key no
  // longer resolves.
  Result<ObjectKey, EngineError> partition_create(std::string_view name) override {
    ++creates;
    ObjectKey k = ObjectKey::generate();
    partitions_[std::string(name)] = k;
    return k;
  }
  Result<std::optional<PartitionMeta>, EngineError> partition_meta(const ObjectKey& k) override {
    for (auto& [name, v] : partitions_) {
      if (v == k) return std::optional<PartitionMeta>(PartitionMeta{name, false});
    }
    // An unknown key is a success with an empty value, not an error.
    return std::optional<PartitionMeta>();
  }

  // Runs the section before returning, on the caller's thread. The label is recorded first, so
  // labels gives the order in which sections were entered.
  void with_exclusive_store(std::string_view label, const std::function<void(StoreSession&)>& section) override {
    labels.push_back(std::string(label));
    section(*this);
  }
  std::optional<std::filesystem::path> store_folder() override { return folder; }

  std::vector<std::string> labels;
  int creates = 0;
  std::optional<std::filesystem::path> folder;

 private:
  static EngineError not_found(std::string detail) {
    return EngineError(EngineError::Kind::PartitionNotFound, std::move(detail));
  }
  std::map<std::string, ObjectKey> partitions_;
  ObjectKey current_;
};

class FakeUsageLog : public UsageLog {
 public:
  Status<std::string> record(const UsageRow& row) override {
    std::lock_guard lock(mutex);
    // A failing log keeps nothing: the row is dropped before the error is returned.
    if (fail) return make_err(std::string("disk I/O error"));
    rows.push_back(row);
    return {};
  }
  // Both range arguments are ignored, and only total_calls is filled in, from the rows kept so
  // far.
  Result<catalogue::UsageSummary, std::string> summary(std::optional<uint64_t>, uint64_t) override {
    std::lock_guard lock(mutex);
    catalogue::UsageSummary out;
    out.total_calls = rows.size();
    return out;
  }
  std::mutex mutex;
  std::vector<UsageRow> rows;
  bool fail = false;
};

class FakeLive : public LiveService {
 public:
  std::optional<LiveSettings> load_settings() override {
    // Reads are counted even when there are no settings to return.
    ++settings_reads;
    return settings;
  }
  boost::asio::awaitable<std::vector<Json>> tools_list(const LiveSettings&) override {
    // The body runs when the awaitable is awaited, so a call whose result is never awaited is not
    // counted.
    ++list_requests;
    co_return tools;
  }
  Result<Json, LiveError> signed_request(const LiveSettings&, std::string_view, std::string_view path,
                                         const Json& body) override {
    // Recorded before the error is considered, so requests that fail appear in the list as well.
    requests.push_back(Json{{"path", std::string(path)}, {"body", body}});
    if (error) return make_err(*error);
    return answer;
  }

  std::optional<LiveSettings> settings = LiveSettings{"https://live.example", "token", false};
  std::vector<Json> tools;
  Json answer = Json::object();
  std::optional<LiveError> error;
  std::vector<Json> requests;
  int settings_reads = 0;
  int list_requests = 0;
};

}  // namespace tq::mcp::testing
