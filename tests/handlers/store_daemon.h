// The handlers as the daemon runs them, for tests: a real store in a fresh
// folder opened with the tiny generated embedding model, the daemon's
// handler table behind the daemon's router, and the MCP server on a real
// socket (or on the store's own endpoint, where tavelquorn_stdio finds it).
// The undo list is a small stand-in that keeps what the handlers give it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mcp_daemon.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "engine/open_store.h"
#include "engine/shared_store.h"
#include "handlers/daemon_handlers.h"
#include "handlers/router.h"
#include "handlers/shared_store_port.h"
#include "handlers/status/sqlite_usage_log.h"
#include "models/llama_embedder.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::handlers::testing {

namespace fs = std::filesystem;
using mcp::Json;

// The error code a tool call's answer carries, or what came instead.
inline std::string error_code_of(const Json& answer) {
  if (!answer.contains("error")) return "(no error: " + answer.dump() + ")";
  return answer["error"]["data"].value("error_code", "(none)");
}

// The tiny embedder, loaded once per test program.
inline engine::SharedEmbedder tiny_embedder() {
  static engine::SharedEmbedder shared = [] {
    auto loaded = models::LlamaEmbedder::load(fs::path(TQ_TEST_MODELS_DIR) / "tiny-embed.gguf");
    if (!loaded.ok()) std::abort();
    return runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value()));
  }();
  return shared;
}

// The undo list as the daemon keeps it, in memory: entries of the last 15
// minutes, at most `capacity`; saving can be made to fail.
class MemoryUndoList : public SharedUndoList {
 public:
  struct State {
    std::vector<mcp::RecentForgetEntry> entries;
    size_t capacity = 1000;
    bool fail_saves = false;
    std::string save_error = "couldn't write recent_forgets.json: disk full";
    bool prune(uint64_t now) {
      std::erase_if(entries, [&](const auto& e) { return now > e.deleted_at_unix_ms + 900'000; });
      return true;
    }
  };

  std::unique_ptr<mcp::UndoList> hold() override { return std::make_unique<Held>(*this); }

  std::vector<mcp::RecentForgetEntry> entries() {
    std::lock_guard lock(mutex_);
    return state_.entries;
  }
  void set(const std::function<void(State&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

 private:
  class Held : public mcp::UndoList {
   public:
    explicit Held(MemoryUndoList& list) : list_(list), lock_(list.mutex_) {}
    bool has_room(size_t count, uint64_t now) override {
      list_.state_.prune(now);
      return list_.state_.entries.size() + count <= list_.state_.capacity;
    }
    Status<std::string> record(const std::vector<mcp::RecentForgetEntry>& entries, uint64_t now) override {
      if (!has_room(entries.size(), now)) return make_err(std::string("the undo list is full"));
      if (list_.state_.fail_saves) return make_err(list_.state_.save_error);
      list_.state_.entries.insert(list_.state_.entries.end(), entries.begin(), entries.end());
      return {};
    }

   private:
    MemoryUndoList& list_;
    std::lock_guard<std::mutex> lock_;
  };

  std::mutex mutex_;
  State state_;
};

struct StoreDaemonOptions {
  // Listen where tavelquorn_stdio looks for this store (a private runtime
  // folder is made and XDG_RUNTIME_DIR points at it while the daemon lives).
  bool store_endpoint = false;
  uint64_t read_deadline_ms = 2000;
  bool diagnostics = false;
  std::optional<std::string> relay_secret;
  // Adds what a test needs (a reasoning state, vault graphs) before the
  // router takes its copy of the services.
  std::function<void(HandlerServices&)> with_services = nullptr;
};

class StoreDaemon {
 public:
  explicit StoreDaemon(StoreDaemonOptions options = {}) : root_("tq-handlers") {
    store_dir_ = fs::canonical(root_.path()) / "store";
    auto opened = engine::open_store(store_dir_, tiny_embedder(), engine::default_environment());
    if (!opened.ok()) std::abort();
    services.store = std::make_shared<engine::SharedStore>(std::move(opened).value(), false);
    services.undo_list = undo;
    if (options.with_services) options.with_services(services);
    mcp::testing::SocketDaemonOptions socket;
    socket.router = std::make_shared<Router>(daemon_handler_table(), services);
    socket.store = std::make_shared<SharedStorePort>(services.store);
    socket.diagnostics = options.diagnostics;
    socket.relay_secret = options.relay_secret;
    if (options.store_endpoint) {
      runtime_.emplace("tq-handlers-rt", tq::testing::socket_temp_directory());
      runtime_dir_ = runtime_->path();
      ::chmod(runtime_dir_->c_str(), 0700);
      runtime_env_.emplace("XDG_RUNTIME_DIR", runtime_dir_->string());
      socket.store_folder = store_dir_;
    }
    socket_ = std::make_unique<mcp::testing::SocketDaemon>(socket);
    socket_->services->store_dir = store_dir_;
    socket_->services->read_deadline_ms = options.read_deadline_ms;
    socket_->services->open_usage_log = sqlite_usage_log_opener();
  }
  ~StoreDaemon() { socket_.reset(); }

  const fs::path& store_dir() const { return store_dir_; }
  const fs::path& runtime_dir() const { return *runtime_dir_; }
  const fs::path& socket_path() const { return socket_->socket_path(); }
  engine::SharedStore& store() { return *services.store; }
  mcp::DaemonServices& daemon_services() { return *socket_->services; }

  std::shared_ptr<MemoryUndoList> undo = std::make_shared<MemoryUndoList>();
  HandlerServices services;

 private:
  tq::testing::TempDir root_;
  std::optional<tq::testing::TempDir> runtime_;
  fs::path store_dir_;
  std::optional<fs::path> runtime_dir_;
  std::optional<tq::testing::ScopedEnv> runtime_env_;
  std::unique_ptr<mcp::testing::SocketDaemon> socket_;
};

// A raw line client on the daemon's socket, initialised, with a helper that
// answers a call's structured result or its error object.
class ToolClient {
 public:
  explicit ToolClient(const fs::path& socket, const std::string& client_name = "test-client") : raw_(socket) {
    raw_.send(R"({"tavelquorn_role":"local"})" "\n");
    raw_.initialize(client_name);
    raw_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  // {"result": structuredContent} or {"error": {...}}.
  Json call(const std::string& tool, Json arguments = Json::object()) {
    const Json answer = raw_.request("tools/call", mcp::testing::call_params(tool, std::move(arguments)), ++id_);
    if (answer.contains("error")) return Json{{"error", answer["error"]}};
    return Json{{"result", answer["result"]["structuredContent"]}};
  }
  mcp::testing::RawClient& raw() { return raw_; }

 private:
  mcp::testing::RawClient raw_;
  int id_ = 1;
};

}  // namespace tq::handlers::testing
