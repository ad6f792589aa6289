// The events that reach the tray's event loop, and the sender through which
// worker threads, pages and the menu post them. An event is plain data: the
// sender copies it into the loop, so a thread never shares anything with
// the loop but the sender itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account_pages/keys_page.h"
#include "daemon_client/admin_request.h"

namespace tq::tray {

struct UpdateInfo {
  std::string version;
  std::string url;
  bool operator==(const UpdateInfo&) const = default;
};

struct NewClient {
  std::string name;
  std::optional<std::string> host_exe;
  bool operator==(const NewClient&) const = default;
};

enum class DialogLevel { kInformation, kWarning };

struct MenuClicked { std::string id; };
struct UpdateFound { UpdateInfo update; };
struct RefreshTick {};
struct NewClients { std::vector<NewClient> clients; };
struct VaultForgetDone { std::string connector_id; std::optional<std::string> error; };
struct RestartDone { bool failed = false; std::string text; };
struct DiagnosticsDone { bool ok = false; std::string text; };
struct SetupAction { std::string action; std::string client; };
struct SetupDaemonState {
  daemon_client::TrayDaemonStatus status = daemon_client::TrayDaemonStatus::kUnknown;
  std::optional<std::string> start_failure;  // its reason, with kStartFailed
};
// The start-up check's finding: whether a daemon serves the store after it.
struct DaemonChecked { bool serving = false; };
struct MenuRefresh {};
struct RelayClientExited { uint64_t generation = 0; };
struct AccountPageRequest { std::string text; };
struct AccountPageResult { std::string json; };
struct KeysPageRequest { account_pages::KeysPageMessage text; };
struct KeysPageResult { std::string json; };
struct BuilderTokenRequest {};
struct BuilderTokenResult { std::optional<std::string> token; std::string error; };
struct SetupCommand { std::string word; };
struct SetupAccountRequest { std::string text; };
struct SetupAccountResult { std::string json; };
// A message that a worker thread has for the user: shown by the loop, since
// dialogs belong to the loop's thread.
struct ShowMessage { DialogLevel level = DialogLevel::kInformation; std::string title; std::string text; };

using TrayEvent = std::variant<MenuClicked, UpdateFound, RefreshTick, NewClients, VaultForgetDone, RestartDone,
                               DiagnosticsDone, SetupAction, SetupDaemonState, DaemonChecked, MenuRefresh,
                               RelayClientExited,
                               AccountPageRequest, AccountPageResult, KeysPageRequest, KeysPageResult,
                               BuilderTokenRequest, BuilderTokenResult, SetupCommand, SetupAccountRequest,
                               SetupAccountResult, ShowMessage>;

// Thread-safe. `post` is false once the loop has ended; periodic threads
// then stop.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual bool post(TrayEvent event) = 0;
};

using SenderHandle = std::shared_ptr<EventSender>;

}  // namespace tq::tray
