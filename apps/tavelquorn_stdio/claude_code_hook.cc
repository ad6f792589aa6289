#include "claude_code_hook.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/result.h"
#include "base/text.h"
#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "daemon_client/mcp_session.h"
#include "local_state/well_known_paths.h"
#include "memory_fit.h"
#include "platform/user_folders.h"
#include "project_settings.h"
#include "store_connection.h"

namespace tq::stdio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using daemon_client::Json;

constexpr char kHookClientName[] = "tavelquorn_claude_code_hook";
// Well inside Claude Code's 5 seconds, which also pay for our start; a
// daemon still starting when this runs out goes on and serves the next
// prompt.
constexpr auto kHookLimit = std::chrono::milliseconds(3000);
// The hook's object holds a prompt and four short fields; a pasted
// document can make the prompt long, never this long.
constexpr size_t kMaxInputBytes = 4u << 20;
// Of a long prompt only its start is searched: that is what the question
// usually is, and the search stays quick.
constexpr size_t kQueryCharacters = 2000;
constexpr size_t kMemoriesShown = 3;
constexpr size_t kMemoryCharacters = 300;
// The memories recalled to judge which belong (memory_fit.h), at recall's
// own limit: the one that belongs need not be first in the recall's order.
constexpr int kMemoriesWeighed = 50;

struct HookInput {
  bool complete = false;  // false: more than kMaxInputBytes came
  std::string text;
};

// Standard input to its end on a thread of its own, so that a caller that
// never closes it costs the hook its limit and no more.
std::future<HookInput> read_input() {
  auto promise = std::make_shared<std::promise<HookInput>>();
  std::future<HookInput> read = promise->get_future();
  std::thread([promise] {
    HookInput input;
    char buffer[64 * 1024];
    for (;;) {
      const size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
      if (input.text.size() + n > kMaxInputBytes) {
        promise->set_value(std::move(input));
        return;
      }
      input.text.append(buffer, n);
      if (n < sizeof buffer) break;
    }
    input.complete = !std::ferror(stdin);
    promise->set_value(std::move(input));
  }).detach();
  return read;
}

// What the hook's object asks: its prompt, trimmed, and the folder Claude
// Code runs in.
struct HookRequest {
  std::string prompt;
  std::filesystem::path cwd;
};

// The request of the hook's object; or why there is none.
Result<HookRequest, std::string> request_of(const HookInput& input) {
  if (!input.complete) return make_err(std::string("the hook input was too long or could not be read"));
  const Json payload = Json::parse(input.text, nullptr, false);
  if (!payload.is_object()) return make_err(std::string("the hook input is not a JSON object"));
  const auto prompt = payload.find("prompt");
  if (prompt == payload.end() || !prompt->is_string()) {
    return make_err(std::string("the hook input has no \"prompt\" text"));
  }
  HookRequest request;
  request.prompt = std::string(base::trim_unicode_space(prompt->get<std::string>()));
  if (request.prompt.empty()) return make_err(std::string("the prompt is empty"));
  const auto cwd = payload.find("cwd");
  if (cwd != payload.end() && cwd->is_string()) request.cwd = cwd->get<std::string>();
  return request;
}

std::string text_field(const Json& hit, const char* name) {
  const auto found = hit.find(name);
  return found != hit.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The store's counts of the prompt's words that the daemon gives the hook
// with its recall; none from a daemon that gives none, or none readable.
std::optional<StoreWordCounts> store_word_counts(const Json& structured) {
  const auto counts = structured.find("word_documents");
  if (counts == structured.end() || !counts->is_object()) return std::nullopt;
  const auto documents = counts->find("documents");
  const auto words = counts->find("words");
  if (documents == counts->end() || !documents->is_number_unsigned() || words == counts->end() ||
      !words->is_object()) {
    return std::nullopt;
  }
  StoreWordCounts store;
  store.documents = documents->get<uint64_t>();
  for (const auto& [word, count] : words->items()) {
    if (!count.is_number_unsigned()) return std::nullopt;
    store.words.emplace(word, count.get<uint64_t>());
  }
  return store;
}

// One line per memory that belongs to the prompt, each cut short and with
// its control characters shown, so that a synced file cannot shape the
// turn beyond its own line.
std::string added_context(const std::string& query, const Json& hits, const std::optional<StoreWordCounts>& store) {
  std::vector<const Json*> read;
  std::vector<RecalledMemory> recalled;
  for (const Json& hit : hits) {
    if (!hit.is_object()) continue;
    std::string text = text_field(hit, "text");
    if (base::trim_unicode_space(text).empty()) continue;
    const auto relevance = hit.find("relevance");
    if (relevance == hit.end() || !relevance->is_number()) continue;
    read.push_back(&hit);
    recalled.push_back(RecalledMemory{relevance->get<float>(), std::move(text)});
  }
  std::string out;
  for (const size_t i : memories_that_belong(query, recalled, store, kMemoriesShown)) {
    const Json& hit = *read[i];
    const std::string& text = recalled[i].text;
    out += "- " + base::displayable_text(base::one_line_preview(text, kMemoryCharacters));
    const std::string source = text_field(hit, "source_uri");
    if (!source.empty()) out += " (from " + base::displayable_text(source) + ")";
    out += "\n";
  }
  if (out.empty()) return out;
  return "From TavelQuorn (memories recalled for this prompt):\n" + out;
}

// Claude Code gives the hook none of the plugin's MCP settings, and runs it
// in the shell it was started from, whose TAVELQUORN_DIR or XDG folders the
// plugin's MCP server never sees: what setup wrote into the plugin's MCP
// entry is read from the plugin folder. The hook serves the store that
// entry reaches (its TAVELQUORN_DIR, else what a client's start finds by
// itself), and presents the entry's client token, with which a store that
// requires tokens lets the hook in.
struct PluginSettings {
  fs::path store;
  std::optional<std::string> token;
};
PluginSettings plugin_settings() {
  PluginSettings settings;
  const std::optional<client_config::ClientPaths> paths = client_config::client_paths_for_this_install();
  std::optional<std::string> named;
  if (paths) {
    named = client_config::plugin_store_variable(*paths);
    settings.token = client_config::plugin_client_token(*paths);
  }
  settings.store = named ? fs::path(*named) : daemon::client_data_dir();
  return settings;
}

Result<std::string, std::string> recall_context(const std::string& prompt, const std::optional<std::string>& partition,
                                                Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return make_err(std::string("no time was left to reach TavelQuorn"));
  const PluginSettings plugin = plugin_settings();
  TQ_ASSIGN_OR_RETURN(platform::UniqueFd connection, connect_store_daemon(left, plugin.store));
  if (!base::write_all(connection.get(), local_preamble(Speaker::kItself, plugin.token))) {
    return make_err(std::string("the daemon closed the connection"));
  }
  auto session = daemon_client::McpSession::open(std::move(connection), kHookClientName, deadline);
  if (!session.ok()) return make_err("the MCP handshake with the daemon failed: " + session.error().message);
  Json arguments = Json::object();
  const std::string query(base::utf8_prefix(prompt, kQueryCharacters));
  arguments["query"] = query;
  arguments["k"] = kMemoriesWeighed;
  if (partition) arguments["partition_scope"] = *partition;
  Json params = Json::object();
  params["name"] = "recall";
  params["arguments"] = std::move(arguments);
  auto answer = session.value().request("tools/call", params, deadline);
  if (!answer.ok()) return make_err("recall failed: " + answer.error().message);
  const Json& result = answer.value();
  if (!result.is_object()) return make_err(std::string("recall gave no result"));
  const auto structured = result.find("structuredContent");
  if (result.value("isError", false) || structured == result.end() || !structured->is_object()) {
    return make_err("recall failed: " +
                    base::one_line_preview(result.dump(-1, ' ', false, Json::error_handler_t::replace), 300));
  }
  const auto hits = structured->find("hits");
  if (hits == structured->end() || !hits->is_array()) return std::string();
  return added_context(query, *hits, store_word_counts(*structured));
}

int hook_run(Clock::time_point deadline) {
  std::future<HookInput> input = read_input();
  if (input.wait_until(deadline) != std::future_status::ready) {
    base::log_line("no memories added: the hook input did not end in time");
    std::fflush(stderr);
    std::_Exit(0);  // the reading thread still waits
  }
  auto request = request_of(input.get());
  if (!request.ok()) {
    base::log_line("no memories added: {}", request.error());
    return 0;
  }
  auto project = project_hook_settings(request.value().cwd, platform::home_dir());
  if (!project.ok()) {
    base::log_line("no memories added: {}", project.error());
    return 0;
  }
  if (!project.value().hook) {
    base::log_line("no memories added: the hook is turned off in this project's {}", kProjectSettingsName);
    return 0;
  }
  auto context = recall_context(request.value().prompt, project.value().partition, deadline);
  if (!context.ok()) {
    base::log_line("no memories added: {}", context.error());
    return 0;
  }
  if (context.value().empty()) {
    base::log_line("no memories added: nothing recalled belongs to this prompt");
    return 0;
  }
  if (std::fwrite(context.value().data(), 1, context.value().size(), stdout) != context.value().size() ||
      std::fflush(stdout) != 0) {
    base::log_line("no memories added: standard output could not be written");
  }
  return 0;
}

}  // namespace

int run_claude_code_hook() {
  // A failure nobody foresaw still must not stop the prompt: an exception
  // ends the hook like any other failure.
  try {
    return hook_run(Clock::now() + kHookLimit);
  } catch (const std::exception& e) {
    base::log_line("no memories added: {}", e.what());
  } catch (...) {
    base::log_line("no memories added: an unexpected failure");
  }
  return 0;
}

}  // namespace tq::stdio
