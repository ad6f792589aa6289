// What every tray action works with: the data and account folders, the
// folder of the tray program (where its sibling programs lie), the service
// addresses, the clock, the dialogs, and the desktop's own actions (opening
// a page or a folder, the clipboard), and the worker threads the quit waits
// for. One value, built once by the program and by each test, and handed by
// reference; it owns nothing else that a worker thread may touch, so threads
// take copies of the paths they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/version.h"
#include "platform/worker_threads.h"
#include "tray/dialogs.h"

namespace tq::tray {

namespace fs = std::filesystem;

// The desktop's actions. The program's opens a page only when it is a
// well-formed https address, and never through a shell.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void open_external(const std::string& url) = 0;
  virtual void open_folder(const fs::path& folder) = 0;
  // Nothing, or the error text.
  virtual Status<std::string> copy_to_clipboard(const std::string& text) = 0;
};

struct ServiceAddresses {
  // The account service's web origin: scheme and host, no path.
  std::string account_web_origin = "https://account.tavelquorn.app";
  // The relay's device endpoint and its connector address for assistants.
  std::string relay_device_url = "wss://relay.tavelquorn.app/device";
  std::string relay_connector_url = "https://relay.tavelquorn.app/mcp";

  std::string account_web_host() const;
  std::string relay_connector_without_scheme() const;
  std::string builder_app_url() const { return account_web_origin + "/app/"; }
  std::string guide_url(const std::string& assistant) const {
    return account_web_origin + "/docs/connect/" + assistant + ".html";
  }
};

// How long the quit waits for the tray's threads.
inline constexpr std::chrono::seconds kQuitWait{5};

struct TrayContext {
  fs::path data_dir;
  fs::path account_dir;
  // The folder of the running tray program; none when it cannot be told.
  std::optional<fs::path> program_folder;
  ServiceAddresses addresses;
  std::function<uint64_t()> now_unix_ms;
  Dialogs* dialogs = nullptr;
  Desktop* desktop = nullptr;
  // Every thread the tray starts, shared by the copies of the context; the
  // quit stops them and waits up to kQuitWait.
  std::shared_ptr<platform::WorkerThreads> workers = std::make_shared<platform::WorkerThreads>();

  // A program beside the tray; none without a program folder.
  std::optional<fs::path> sibling(const std::string& name) const {
    if (!program_folder) return std::nullopt;
    return *program_folder / name;
  }
};

// "[tavelquorn_tray] " and the line, on standard error (control characters
// escaped, so a text from outside stays one line).
void log_line(const std::string& line);

}  // namespace tq::tray
