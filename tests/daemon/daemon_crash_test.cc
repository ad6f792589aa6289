// The daemon killed for real while clients write through it: a load of
// remember calls from four clients, and from sixteen whose saves share
// flushes, SIGKILL at a random moment, a restart, again and again. What the
// daemon acknowledged is kept whole; what it forgot stays forgotten.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "mcp/server.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::DaemonProcess;
using testing::DaemonSandbox;
using testing::initialize_request;
using testing::tool_call;

// Twenty rounds by hand (TQ_MANUAL_TESTS), fewer in the ordinary run.
int rounds() { return ::getenv("TQ_MANUAL_TESTS") ? 20 : 6; }
constexpr int kRemembersPerClient = 12;

std::vector<std::string> session(int first_id, const std::vector<std::string>& calls) {
  std::vector<std::string> lines = {initialize_request(first_id, "crash-test-client"),
                                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"};
  lines.insert(lines.end(), calls.begin(), calls.end());
  return lines;
}

// The answers in a client's output that carry a tool's record, by id.
std::map<int, json> tool_records(const fs::path& out) {
  std::map<int, json> records;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.contains("id") || !answer["id"].is_number_integer()) continue;
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object() || result->value("isError", false)) continue;
    const auto record = result->find("structuredContent");
    if (record != result->end() && record->is_object()) records[answer["id"].get<int>()] = *record;
  }
  return records;
}

// The raw answer line with this id, for failure messages.
std::string raw_answer(const fs::path& out, int id) {
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json answer = json::parse(line, nullptr, false);
    if (!answer.is_discarded() && answer.value("id", -1) == id) return line;
  }
  return "(no answer)";
}

// A unique text per memory.
std::string memory_text(int round, int client, int n) {
  return "crash round " + std::to_string(round) + " client " + std::to_string(client) + " note " +
         std::to_string(n);
}

// Tool answers the load's clients have printed so far.
int answers_in(const std::vector<std::pair<platform::ChildProcess, fs::path>>& clients) {
  int answers = 0;
  for (const auto& [client, out] : clients) {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) answers += line.find("\"structuredContent\"") != std::string::npos;
  }
  return answers;
}

class DaemonCrash : public ::testing::Test {
 protected:
  // Runs one client to its end and gives its tool records by id.
  std::map<int, json> run_session(const std::vector<std::string>& calls) {
    last_out_ = sandbox_.root() / ("session-" + std::to_string(++sessions_) + ".out");
    auto client = testing::start_client(sandbox_, session(1, calls), last_out_);
    if (!client) return {};
    (void)client->wait();
    return tool_records(last_out_);
  }

  // Rounds of a load from `client_count` clients killed mid-write, then the
  // read-back of everything acknowledged.
  void survive_kills(int client_count, uint32_t seed);

  DaemonSandbox sandbox_;
  int sessions_ = 0;
  fs::path last_out_;
};

void DaemonCrash::survive_kills(int client_count, uint32_t seed) {
  std::map<std::string, std::string> kept;  // key -> text
  std::map<std::string, int> acknowledged_in;  // key -> round
  std::set<std::string> forgotten;
  std::mt19937 random(seed);  // fixed: a failing round can be replayed
  const int round_count = rounds();
  for (int round = 0; round < round_count; ++round) {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening()) << "round " << round;

    // One acknowledged forget per round, before the load.
    if (!kept.empty()) {
      auto victim = kept.begin();
      std::advance(victim, std::uniform_int_distribution<size_t>(0, kept.size() - 1)(random));
      const std::string victim_key = victim->first;
      const auto records = run_session({tool_call(2, "forget", json{{"key", victim_key}})});
      // A forget may reach more than the key it names (the pieces of one
      // memory): every key it reports is gone.
      if (records.contains(2)) {
        for (const json& key : records.at(2).value("tombstoned", json::array())) {
          forgotten.insert(key.get<std::string>());
          kept.erase(key.get<std::string>());
        }
        forgotten.insert(victim_key);
        kept.erase(victim_key);
      }
    }

    std::vector<std::pair<platform::ChildProcess, fs::path>> clients;
    std::map<fs::path, std::map<int, std::string>> sent;
    for (int c = 0; c < client_count; ++c) {
      std::vector<std::string> calls;
      std::map<int, std::string> texts;
      for (int n = 0; n < kRemembersPerClient; ++n) {
        const int id = 10 + n;
        texts[id] = memory_text(round, c, n);
        calls.push_back(tool_call(id, "remember", json{{"text", texts[id]}}));
      }
      const fs::path out = sandbox_.root() / ("load-" + std::to_string(round) + "-" + std::to_string(c) + ".out");
      auto client = testing::start_client(sandbox_, session(1, calls), out);
      ASSERT_TRUE(client);
      clients.emplace_back(std::move(*client), out);
      sent[out] = std::move(texts);
    }
    // The kill lands after a random number of answers, at a random moment
    // of what follows: before the first answer, in the middle of the load,
    // or after the last.
    const int total = client_count * kRemembersPerClient;
    const int wanted = std::uniform_int_distribution<int>(0, total)(random);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (answers_in(clients) < wanted && std::chrono::steady_clock::now() < give_up) {
      bool running = false;
      for (auto& [client, out] : clients) {
        auto ended = client.try_wait();
        running = running || (ended.ok() && !ended.value());
      }
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200'000)(random)));
    daemon.signal(SIGKILL);
    ASSERT_TRUE(daemon.wait());

    for (auto& [client, out] : clients) {
      (void)client.wait();
      for (const auto& [id, record] : tool_records(out)) {
        ASSERT_TRUE(record.contains("key")) << record.dump();
        const std::string key = record["key"].get<std::string>();
        kept[key] = sent[out].at(id);
        acknowledged_in.emplace(key, round);
      }
    }
  }
  ASSERT_FALSE(kept.empty()) << "no remember was ever acknowledged";

  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  std::vector<std::string> keys;
  for (const auto& entry : kept) keys.push_back(entry.first);
  keys.insert(keys.end(), forgotten.begin(), forgotten.end());
  // A connection holds a bounded number of calls in flight; the rest would
  // be answered busy, so the read-back goes in sessions of that size.
  for (size_t first = 0; first < keys.size(); first += mcp::kCallPermits) {
    const size_t last = std::min(keys.size(), first + mcp::kCallPermits);
    std::vector<std::string> calls;
    for (size_t i = first; i < last; ++i) calls.push_back(tool_call(int(100 + i), "expand", json{{"key", keys[i]}}));
    const auto records = run_session(calls);
    for (size_t i = first; i < last; ++i) {
      const int asked_id = int(100 + i);
      const std::string& key = keys[i];
      // A forgotten memory's expand may answer with a tool error (not
      // found), which carries no record.
      if (forgotten.contains(key)) {
        if (!records.contains(asked_id)) continue;
        const json& record = records.at(asked_id);
        EXPECT_TRUE(record["found"] == false || record.value("deleted", false)) << key << " came back";
        continue;
      }
      const std::string where = key + " (acknowledged in round " + std::to_string(acknowledged_in[key]) +
                                "): " + raw_answer(last_out_, asked_id);
      ASSERT_TRUE(records.contains(asked_id)) << where << "\n" << daemon.error_output();
      const json& record = records.at(asked_id);
      EXPECT_EQ(record["found"], true) << where;
      EXPECT_EQ(record["text"], kept.at(key)) << where;
    }
  }
  daemon.signal(SIGTERM);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << daemon.error_output();
}

TEST_F(DaemonCrash, AcknowledgedMemoriesSurviveKillsMidWrite) { survive_kills(4, 20261217); }

// Sixteen clients at once: their saves wait for shared flushes after giving
// the store back, and none is answered before its flush.
TEST_F(DaemonCrash, SixteenClientsAcknowledgedMemoriesSurviveKillsMidWrite) { survive_kills(16, 20261219); }

}  // namespace
}  // namespace tq::daemon
