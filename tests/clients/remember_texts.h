// Fills a sandboxed daemon's store with texts as a client would, many to a
// session: shared by the prompt hook's test and its benchmark report.
// Header-only.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace tq::testing::hook_corpus {

// Each text saved as a memory, as many to a client session as the daemon
// takes in flight on one connection; what went wrong first, or nothing.
inline std::optional<std::string> remember_all(daemon::testing::DaemonSandbox& sandbox,
                                               const std::vector<std::string>& texts) {
  constexpr size_t kPerSession = 16;
  for (size_t first = 0; first < texts.size(); first += kPerSession) {
    const size_t last = std::min(texts.size(), first + kPerSession);
    std::vector<std::string> requests = {daemon::testing::initialize_request(1),
                                         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"};
    for (size_t i = first; i < last; ++i) {
      requests.push_back(
          daemon::testing::tool_call(static_cast<int>(2 + i - first), "remember", nlohmann::json{{"text", texts[i]}}));
    }
    const std::filesystem::path out = sandbox.root() / ("remember-" + std::to_string(first) + ".out");
    auto client = daemon::testing::start_client(sandbox, requests, out);
    if (!client) return "no client started";
    const auto ended = client->wait();
    if (!ended.ok() || !ended->success()) return "a client of texts " + std::to_string(first) + " on failed";
    size_t saved = 0;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
      if (!answer.is_object() || answer.value("id", 0) < 2) continue;
      if (!answer.contains("result") || answer["result"].value("isError", false)) return "remember failed: " + line;
      ++saved;
    }
    if (saved != last - first) {
      return std::to_string(saved) + " of texts " + std::to_string(first) + " to " + std::to_string(last) + " saved";
    }
  }
  return std::nullopt;
}

}  // namespace tq::testing::hook_corpus
