// The tray's event loop logic: the state record the loop owns (the pending
// update, the folders being removed, the start-up notice) and the handling
// of every event, from menu clicks and page messages to the results of
// worker threads, plus the three background threads. Runs on the loop's
// thread only; threads get the sender and copies of what they need.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "client_config/client_paths.h"
#include "tray/setup_window.h"
#include "tray/tray_context.h"
#include "tray/tray_event.h"
#include "tray/tray_hosts.h"
#include "tray/tray_startup.h"

namespace tq::tray {

class TrayController {
 public:
  TrayController(TrayContext context, MenuHost& menu, WindowHost& windows, SenderHandle sender,
                 std::optional<StartupNotice> notice);

  // The loop's first event: the icon, a notice that need not wait for the
  // daemon, and the Setup guide when it is due. The ready notice and the
  // first-run offer wait for a serving daemon.
  void start();
  void handle(const TrayEvent& event);

  // Page messages, turned into events (the window layer calls these).
  void setup_message(const std::string& text);
  void account_message(const std::string& text);
  void keys_message(const std::string& text);
  void builder_message(const std::string& text, const std::string& page_uri);

  void refresh_menu(bool with_tooltip);
  const std::set<std::string>& removing() const { return removing_; }
  const std::optional<UpdateInfo>& pending_update() const { return pending_update_; }
  TrayMenu current_menu() const;

  void open_setup_window();
  void open_builder_window();
  void open_account_window();
  void open_keys_window();

 private:
  void clicked(const std::string& id);
  void setup_action(const SetupAction& action);
  void setup_command(const std::string& word);
  void push_setup(const Json& value);
  // The Setup page's state, and the update of its ChatGPT and Grok rows.
  Json setup_state() const;
  Json sharing_update() const;
  std::optional<client_config::ClientPaths> client_paths() const;
  // The start-up notice, once the icon exists; `closed` runs when it is
  // dismissed, or at once when there is none.
  void show_notice(Dialogs::Closed closed);
  // What the start-up check or a restart found; a notice that waits for a
  // serving daemon is shown then, and the first-run offer after it.
  void daemon_found(bool serving);
  void greet_serving_daemon();
  void offer_first_folder();
  // Actions that ask questions run one at a time, in the order they came:
  // one that comes while another's question is open waits for its end.
  // Messages, status answers and every other event go on meanwhile.
  void in_turn(std::function<void(ActionDone)> action);
  void run_next_action();
  void setup_action_done(const SetupAction& action, const std::optional<client_config::ClientPaths>& paths,
                         const std::optional<std::string>& message);
  // The admin tool's status for the open Setup page, run again at every
  // tick, check and restart so the page follows the daemon as the menu
  // does; one run at a time.
  void refresh_setup_status();

  TrayContext context_;
  MenuHost& menu_;
  WindowHost& windows_;
  SenderHandle sender_;
  std::optional<StartupNotice> notice_;
  std::optional<UpdateInfo> pending_update_;
  std::set<std::string> removing_;
  // The Setup window's last status answer, pushed again when its page
  // (re)loads.
  std::optional<std::string> setup_daemon_label_;
  bool setup_status_running_ = false;
  bool daemon_serves_ = false;
  bool first_run_offer_due_ = false;
  std::deque<std::function<void(ActionDone)>> waiting_actions_;
  bool action_open_ = false;
};

// The update check, the 20-second refresh ticker and the client watcher, on
// the context's workers; each ends at their stop.
void start_background_threads(const TrayContext& context, const SenderHandle& sender);

// A new random text for a page's content security policy nonce.
std::string page_nonce();

}  // namespace tq::tray
