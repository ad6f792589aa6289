// The official MCP TypeScript SDK client as a test runs it: the scripts in
// tests/mcp/client, with the SDK that scripts/install-npm-peer (run by the
// project's setup) keeps in a cache folder outside the clone, started with
// node and reaching the server through the bridge program an AI client's
// configuration names. Each run is a real node process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/run_program.h"

namespace tq::testing {

// The SDK's node_modules folder, or none when the client is not installed.
inline std::optional<std::filesystem::path> mcp_sdk_modules() {
  const std::filesystem::path source = TQ_SOURCE_DIR;
  const ProgramRun printed =
      run_program("/bin/bash", {(source / "scripts/install-npm-peer").string(),
                                (source / "tests/mcp/client").string(), "--print-dir"});
  std::string dir = printed.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  if (!printed.success || !std::filesystem::exists(std::filesystem::path(dir) / ".complete")) return std::nullopt;
  return std::filesystem::path(dir) / "node_modules";
}

inline constexpr const char* kSdkMissing =
    "the MCP SDK test client is not installed; run scripts/install-npm-peer tests/mcp/client (scripts/setup does)";

struct SdkRun {
  bool success = false;
  // Each line of standard output, read as JSON.
  std::vector<nlohmann::json> lines;
  std::string err;

  // The answer of step `i`, or null when it never came.
  nlohmann::json step(size_t i) const {
    for (const auto& l : lines)
      if (l.contains("step") && l["step"] == i) return l;
    return nullptr;
  }
};

// Runs tests/mcp/client/<script> with `args` under node, in an environment
// of exactly `env` ("NAME=value") plus NODE_PATH (and PATH when it has none).
inline SdkRun run_sdk_script(const std::string& script, const std::vector<std::string>& args,
                             std::vector<std::string> env, const std::filesystem::path& modules) {
  env.push_back("NODE_PATH=" + modules.string());
  bool has_path = false;
  for (const std::string& entry : env) has_path = has_path || entry.rfind("PATH=", 0) == 0;
  if (!has_path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> node_args = {std::string(TQ_SOURCE_DIR) + "/tests/mcp/client/" + script};
  node_args.insert(node_args.end(), args.begin(), args.end());
  const ProgramRun run = run_program("/usr/bin/node", node_args, 64u << 20, std::move(env));
  SdkRun out;
  out.success = run.success;
  out.err = run.err;
  size_t at = 0;
  while (at < run.out.size()) {
    size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    const std::string text = run.out.substr(at, end - at);
    at = end + 1;
    if (text.empty()) continue;
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) out.lines.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace tq::testing
