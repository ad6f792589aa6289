/*
 * Turns menu clicks, page messages and worker results into the tray's actions, and keeps the menu
 * and windows in step with them. Slow work runs on worker threads that hold copies of the paths
 * and the sender; they post an event, and handle applies it, so those threads do not touch the
 * controller's fields. Questions that wait for a person pass through in_turn, which keeps one open
 * at a time. start creates the icon, and until that has happened the menu refresh, the start-up
 * notice and the first-folder offer do nothing.
 */
#include "tray/tray_controller.h"

#include <chrono>
#include <stop_token>

#include "base/random.h"
#include "client_config/client_setup.h"
#include "client_config/cursor_rule.h"
#include "client_config/reasoning_toggles.h"
#include "local_state/connector_registry.h"
#include "store/store_lock.h"
#include "tray/account_windows.h"
#include "tray/builder_window.h"
#include "tray/client_admission.h"
#include "tray/maintenance_actions.h"
#include "tray/program_run.h"
#include "tray/relay_sharing.h"
#include "tray/start_failure.h"
#include "tray/update_check.h"
#include "tray/vault_actions.h"

namespace tq::tray {
namespace {

// Paces both the menu refresh and the watch for new clients.
constexpr auto kTick = std::chrono::seconds(20);
// Also the key by which daemon_found takes the warning down, so showing and withdrawing must share
// this constant.
constexpr char kRestartFailedTitle[] = "Couldn't restart TavelQuorn";

std::string daemon_label(daemon_client::TrayDaemonStatus status, const std::optional<std::string>& start_failure,
                         const fs::path& data_dir) {
  using S = daemon_client::TrayDaemonStatus;
  // The daemon's recorded reason comes first; a failed start without one falls to the general
  // sentence in the switch.
  if (status == S::kStartFailed && start_failure) {
    return "Needs attention: " + start_failure_text(*start_failure, data_dir);
  }
  switch (status) {
    case S::kRunning: return "Reachable";
    case S::kNotRunning: return "Not running";
    case S::kDegraded: return "Not responding (something holds the store open but isn't answering)";
    case S::kUnreachable: return "Not responding";
    case S::kStartFailed: return "Needs attention: the data store did not open. Run tavelquorn_admin status for the reason.";
    case S::kUnknown: return "Couldn't check";
  }
  // Reached just for a value outside the listed enumerators.
  return "Couldn't check";
}

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// the event's type. An event type that no handler accepts fails to compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Writes 16 random bytes as 32 hexadecimal digits, high half first: the byte 0xA7 gives 10, then
// 7, so "a7". A new one is drawn for each page that is built, because the page's security policy
// admits the script that carries it.
std::string page_nonce() {
  uint8_t bytes[16];
  base::fill_random(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// Stores its parts and does nothing else; the icon and the windows wait for start.
TrayController::TrayController(TrayContext context, MenuHost& menu, WindowHost& windows, SenderHandle sender,
                               std::optional<StartupNotice> notice)
    : context_(std::move(context)), menu_(menu), windows_(windows), sender_(std::move(sender)),
      notice_(std::move(notice)) {}

// Worked out again on each call. None when the tray's own folder is unknown or when
// tray_client_paths finds no home folder; callers treat both alike.
std::optional<client_config::ClientPaths> TrayController::client_paths() const {
  const auto stdio = context_.sibling("tavelquorn_stdio");
  if (!stdio) return std::nullopt;
  return tray_client_paths(*stdio, context_.data_dir);
}

// Composed afresh from the folders plus what the controller alone knows: the pending update and
// the vaults being removed. A change to either needs a refresh_menu call to show.
TrayMenu TrayController::current_menu() const {
  return compose_tray_menu(gather_menu_facts(context_.data_dir, context_.account_dir, pending_update_, removing_,
                                             context_.now_unix_ms(), clients_ready_counts(client_paths()),
                                             RelaySupervisor::shared().state()));
}

// Returns early without an icon, so an event may arrive before start or after the icon failed.
void TrayController::refresh_menu(bool with_tooltip) {
  if (!menu_.has_icon()) return;
  menu_.set_menu(current_menu());
  if (with_tooltip) menu_.set_tooltip(tray_tooltip(context_.data_dir));
}

// The icon comes first because the notices depend on it; if it cannot be made, the tray quits.
void TrayController::start() {
  if (auto created = menu_.create_icon(current_menu(), tray_tooltip(context_.data_dir)); !created.ok()) {
    log_line("failed to create the tray icon: " + created.error());
    menu_.quit(0);
    return;
  }
  // Has to be set before the greeting below, whose last step, offer_first_folder, returns at once
  // while this is false.
  first_run_offer_due_ = first_run_prompt_due(context_.data_dir);
  // A notice that waits for the daemon is held back for greet_serving_daemon. One shown here is
  // used up, so the greeting does not repeat it.
  if (notice_ && !notice_->waits_for_daemon) show_notice({});
  // daemon_found may have run before the icon existed, and its greeting then returned early; it is
  // made up for here.
  if (daemon_serves_) greet_serving_daemon();
  if (should_open_setup_guide(context_.account_dir)) open_setup_window();
}

// Shows the start-up notice at most once. With nothing to show, closed still runs at once, so
// whatever should follow the notice is not lost.
void TrayController::show_notice(Dialogs::Closed closed) {
  if (!notice_ || !menu_.has_icon()) {
    if (closed) closed();
    return;
  }
  // Taken out and cleared before the dialog opens, so a second call made meanwhile finds no
  // notice.
  const StartupNotice notice = std::move(*notice_);
  notice_.reset();
  context_.dialogs->show(notice.level, notice.title, notice.text, std::move(closed));
}

void TrayController::greet_serving_daemon() {
  // Must return before show_notice, which would call the callback at once without an icon and so
  // bring the folder offer ahead of the menu.
  if (!menu_.has_icon()) return;
  // The invitation to add a folder follows the ready notice, once that is
  // closed; a daemon that failed is told first and invites nothing.
  show_notice([this] { offer_first_folder(); });
}

// Makes the offer at most once per run. It can be reached several times, since each serving daemon
// leads here through the greeting.
void TrayController::offer_first_folder() {
  if (!first_run_offer_due_) return;
  // The daemon that was ready may have gone while its notice stayed open:
  // the offer then waits for the next one that serves.
  if (!store::is_store_locked(context_.data_dir, store::FileSystem::real())) {
    // first_run_offer_due_ stays set on this path, so the next daemon_found(true) leads back to
    // the offer.
    daemon_serves_ = false;
    return;
  }
  first_run_offer_due_ = false;
  // A folder added meanwhile (from the menu, or another program) ends the
  // offer too.
  if (!first_run_prompt_due(context_.data_dir)) return;
  // Recorded before the question is queued, so the record stands even if the program ends while
  // the question waits.
  record_first_run_prompt(context_.data_dir, context_.now_unix_ms());
  // Queued, because another question may be open at this moment.
  in_turn([this](ActionDone done) { prompt_first_vault(context_, done); });
}

// Called after the start-up check and after a successful restart. A daemon that does not serve
// leaves open warnings and the held notice as they are.
void TrayController::daemon_found(bool serving) {
  daemon_serves_ = serving;
  if (!serving) return;
  // A box left open that says the daemon did not start would now tell a
  // person the opposite of what holds.
  context_.dialogs->withdraw(kStartFailedTitle);
  context_.dialogs->withdraw(kRestartFailedTitle);
  greet_serving_daemon();
}

// Runs the action now if none is open, otherwise after those ahead of it. For two new clients
// reported together, the second question opens when the first calls its done. An action that never
// calls done would hold up the whole queue.
void TrayController::in_turn(std::function<void(ActionDone)> action) {
  waiting_actions_.push_back(std::move(action));
  if (!action_open_) run_next_action();
}

void TrayController::run_next_action() {
  if (waiting_actions_.empty()) return;
  // Moved out and popped before it runs: the action may call done before returning, and
  // run_next_action must then find the following action at the front.
  std::function<void(ActionDone)> action = std::move(waiting_actions_.front());
  waiting_actions_.pop_front();
  // Set before the call for the same reason; set afterwards, it would stay true when done had
  // already run.
  action_open_ = true;
  // Shared by all copies of the callback, so a repeated done is ignored. Otherwise it would clear
  // action_open_ while the next action is running and let two questions open together.
  auto ended = std::make_shared<bool>(false);
  action([this, ended](bool changed) {
    if (*ended) return;
    *ended = true;
    action_open_ = false;
    // The menu is brought up to date before the next action starts, as that one may open a dialog
    // straight away.
    if (changed) refresh_menu(true);
    run_next_action();
  });
}

// Asks the admin program for the daemon's status on a worker thread, because the answer comes when
// that program has ended. At most one check runs at a time, and the result returns as
// SetupDaemonState.
void TrayController::refresh_setup_status() {
  if (!windows_.is_open(WindowKind::kSetup) || setup_status_running_) return;
  const auto admin = context_.sibling("tavelquorn_admin");
  if (!admin) return;
  // The flag takes start's own result, so a thread that could not be started does not block the
  // next check.
  setup_status_running_ = context_.workers->start("tray-setup-status", [admin = *admin, store = context_.data_dir,
                                                                        sender = sender_](std::stop_token) {
    const ProgramOutcome run = run_to_end(admin, {"status", "--json", "--store-dir", store.string()});
    // An admin program that could not be started is reported as "Couldn't check", not as a daemon
    // that is down.
    const daemon_client::TrayDaemonStatus status =
        run.start_error ? daemon_client::TrayDaemonStatus::kUnknown : daemon_client::read_status_json(run.out);
    std::optional<std::string> failure;
    // The reason is looked up just for a failed start. It may still come back empty, since
    // pending_start_failure gives none while something holds the store.
    if (status == daemon_client::TrayDaemonStatus::kStartFailed) {
      if (auto recorded = pending_start_failure(store)) failure = std::move(recorded->reason);
    }
    (void)sender->post(SetupDaemonState{status, std::move(failure)});
  });
}

// Applies one event, chosen by its type. Answers from workers can arrive after their window was
// closed, so the handlers that write to a page check that it is open first.
void TrayController::handle(const TrayEvent& event) {
  std::visit(
      Overloaded{
          [&](const MenuClicked& e) { clicked(e.id); },
          [&](const UpdateFound& e) {
            // Kept because the menu's update item opens this address later, when it is clicked.
            pending_update_ = e.update;
            refresh_menu(false);
          },
          [&](const RefreshTick&) {
            refresh_menu(true);
            refresh_setup_status();
          },
          [&](const NewClients& e) {
            for (const NewClient& client : e.clients) {
              // The client is captured by value: the question may wait in the queue long after
              // this event is gone.
              in_turn([this, client](ActionDone done) { notify_new_connection(context_, client, done); });
            }
            refresh_menu(false);
          },
          [&](const VaultForgetDone& e) {
            // Erased on failure as well, so that the vault can be removed again, and before the
            // refresh, since the menu is composed from this set.
            removing_.erase(e.connector_id);
            refresh_menu(true);
            if (e.error) {
              context_.dialogs->warn("Couldn't remove vault",
                                     "TavelQuorn couldn't remove " + e.connector_id + ": " + *e.error);
            }
          },
          [&](const RestartDone& e) {
            // The menu and the Setup page follow at once, not at the next tick.
            refresh_menu(true);
            refresh_setup_status();
            if (e.failed) {
              context_.dialogs->warn(kRestartFailedTitle, e.text);
            } else {
              context_.dialogs->inform("TavelQuorn", e.text);
              // A restart that worked counts as a serving daemon: it takes down earlier failure
              // warnings and may lead to the held notice and the folder offer.
              daemon_found(true);
            }
          },
          [&](const DaemonChecked& e) {
            // Runs for both answers; a false one just records that no daemon serves.
            daemon_found(e.serving);
            refresh_setup_status();
          },
          [&](const DiagnosticsDone& e) {
            if (!e.ok) {
              context_.dialogs->warn("Couldn't gather diagnostics", e.text);
              return;
            }
            auto copied = context_.desktop->copy_to_clipboard(e.text);
            if (copied.ok()) {
              context_.dialogs->inform(
                  "Diagnostics copied",
                  "TavelQuorn's current status is on the clipboard - paste it into a bug report or a message.");
            } else {
              // The raw output goes into the dialog, so the person still has the text when the
              // clipboard refuses it.
              context_.dialogs->warn("Couldn't copy diagnostics", copied.error() + "\n\nRaw output:\n" + e.text);
            }
          },
          [&](const SetupAction& e) { setup_action(e); },
          [&](const SetupDaemonState& e) {
            // Cleared before the window test. If the window closed during the check and this came
            // second, the flag would stay set and no later check could start.
            setup_status_running_ = false;
            if (!windows_.is_open(WindowKind::kSetup)) return;
            // Kept so that the page's "init" command can be given the label again.
            setup_daemon_label_ = daemon_label(e.status, e.start_failure, context_.data_dir);
            push_setup(Json{{"daemon", *setup_daemon_label_}});
          },
          [&](const MenuRefresh&) {
            refresh_menu(false);
            // The sharing state changes only with a refresh; the Setup
            // page's ChatGPT and Grok rows show it too.
            if (windows_.is_open(WindowKind::kSetup)) push_setup(sharing_update());
          },
          [&](const RelayClientExited& e) {
            // An exit report from a generation other than the present one starts nothing, so a
            // late report cannot launch the relay client a second time.
            if (e.generation != RelaySupervisor::shared().generation()) return;
            log_line("relay-client: starting it again");
            RelaySupervisor::shared().start(context_, sender_);
          },
          [&](const AccountPageRequest& e) {
            (void)context_.workers->start("tray-account", [account = context_.account_dir, text = e.text,
                                                           sender = sender_](std::stop_token) {
              (void)sender->post(AccountPageResult{account_page_answer(account, text)});
            });
          },
          [&](const KeysPageRequest& e) {
            (void)context_.workers->start("tray-keys", [account = context_.account_dir, text = e.text,
                                                        sender = sender_](std::stop_token) {
              (void)sender->post(KeysPageResult{keys_page_answer(account, text)});
            });
          },
          [&](const SetupAccountRequest& e) {
            (void)context_.workers->start("tray-setup-account", [account = context_.account_dir, text = e.text,
                                                                 sender = sender_](std::stop_token) {
              (void)sender->post(SetupAccountResult{account_page_answer(account, text)});
            });
          },
          [&](const BuilderTokenRequest&) {
            (void)context_.workers->start("tray-builder-token", [account = context_.account_dir,
                                                                 sender = sender_](std::stop_token) {
              auto token = builder_sign_in_token(account);
              BuilderTokenResult result;
              // The token or the error text is filled in, and the handler of the result goes by
              // whether a token is there.
              if (token.ok()) {
                result.token = std::move(token).value();
              } else {
                result.error = token.error();
              }
              (void)sender->post(std::move(result));
            });
          },
          [&](const AccountPageResult& e) {
            // The answer is already JSON text, so the overload of page_call that pastes it
            // unchanged is used.
            if (windows_.is_open(WindowKind::kAccount)) windows_.evaluate(WindowKind::kAccount, page_call("tqAccount", e.json));
          },
          [&](const KeysPageResult& e) {
            if (windows_.is_open(WindowKind::kKeys)) windows_.evaluate(WindowKind::kKeys, page_call("tqKeys", e.json));
          },
          [&](const BuilderTokenResult& e) {
            if (!windows_.is_open(WindowKind::kBuilder)) return;
            // A token goes only to a view still on the web application; the
            // script checks the page's origin again inside the page.
            if (e.token && !builder_shows_web_app(context_.addresses, windows_.uri(WindowKind::kBuilder))) return;
            // Without a token the page is told the error, so its sign-in does not wait for an
            // answer that will not come.
            if (e.token) {
              windows_.evaluate(WindowKind::kBuilder, builder_token_script(context_.addresses, *e.token));
            } else {
              log_line("no Live sign-in for the builder window: " + e.error);
              windows_.evaluate(WindowKind::kBuilder, builder_error_script(context_.addresses, e.error));
            }
          },
          [&](const SetupCommand& e) { setup_command(e.word); },
          [&](const SetupAccountResult& e) {
            if (windows_.is_open(WindowKind::kSetup)) windows_.evaluate(WindowKind::kSetup, page_call("tqAccount", e.json));
            // Text that is not JSON becomes a discarded value here instead of an exception.
            const Json answer = Json::parse(e.json, nullptr, false);
            // These stages skip the menu refresh. Another stage, a missing one or an unreadable
            // answer refreshes it, and so it does when the Setup window has been closed meanwhile.
            const bool quiet_stage = answer.is_object() && answer.contains("stage") && answer["stage"].is_string() &&
                                     (answer["stage"] == "code" || answer["stage"] == "error" ||
                                      answer["stage"] == "removed" || answer["stage"] == "providers" ||
                                      answer["stage"] == "signed_out");
            if (!quiet_stage) refresh_menu(false);
          },
          [&](const ShowMessage& e) { context_.dialogs->show(e.level, e.title, e.text, {}); },
      },
      event);
}

// Menu ids are whole words, or a prefix followed by an argument such as a slug or a connector id.
// Actions that finish at once pass their result to after; those that ask a question go through
// in_turn, which refreshes the menu itself when done reports a change. An unknown id does nothing.
void TrayController::clicked(const std::string& id) {
  const auto after = [&](bool changed) {
    if (changed) refresh_menu(true);
  };
  // "add-source:mail" with the prefix "add-source:" gives "mail". The bare prefix gives an empty
  // text, which still counts as a match.
  const auto suffix = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!id.starts_with(prefix)) return std::nullopt;
    return id.substr(prefix.size());
  };
  if (id == "quit") {
    menu_.quit(0);
  } else if (id == "add-vault") {
    in_turn([this](ActionDone done) { add_vault(context_, done); });
  } else if (auto slug = suffix("add-source:")) {
    // Copied into the action, which may run after this function has returned.
    in_turn([this, slug = *slug](ActionDone done) { add_source(context_, slug, done); });
  } else if (id == "open-keys") {
    open_keys_window();
  } else if (id == "open-account") {
    open_account_window();
  } else if (id == "open-builder") {
    open_builder_window();
  } else if (id == "open-settings") {
    open_setup_window();
  } else if (id == "open-data-folder") {
    context_.desktop->open_folder(context_.data_dir);
  } else if (id == "update-available") {
    // Tested because the id alone does not prove that an update is held.
    if (pending_update_) context_.desktop->open_external(pending_update_->url);
  } else if (id == "copy-diagnostics") {
    copy_diagnostics(context_, sender_);
  } else if (id == "restart-tavelquorn") {
    restart_daemon(context_, sender_);
  } else if (id == "reasoning-enabled" || id == "reasoning-keep-loaded") {
    const client_config::ToggleOutcome outcome = id == "reasoning-enabled"
                                               ? client_config::set_reasoning_enabled(context_.data_dir)
                                               : client_config::set_keep_reasoning_loaded(context_.data_dir);
    // The notice is shown whether or not the setting changed, so a refused change can still be
    // explained.
    if (outcome.notice) {
      context_.dialogs->show(outcome.notice->kind == client_config::ReasoningNotice::Kind::kWarning ? DialogLevel::kWarning
                                                                                              : DialogLevel::kInformation,
                             outcome.notice->title, outcome.notice->text, {});
    }
    after(outcome.changed);
  } else if (id == "undo-recent-forgets") {
    in_turn([this](ActionDone done) { undo_recent_forgets(context_, done); });
  } else if (id == "reclaim-forgotten-data") {
    in_turn([this](ActionDone done) { confirm_reclaim(context_, sender_, done); });
  } else if (id == "resume-forgotten-file") {
    in_turn([this](ActionDone done) { resume_forgotten_file(context_, done); });
  } else if (auto key = suffix("client-toggle:")) {
    after(toggle_client(context_, *key));
  } else if (id == "client-require-tokens") {
    in_turn([this](ActionDone done) { set_require_client_tokens(context_, done); });
  } else if (id == "chatgpt-setup-guide") {
    context_.desktop->open_external(context_.addresses.guide_url("chatgpt"));
  } else if (id == "connect-chatgpt") {
    RelaySupervisor::shared().start(context_, sender_);
    refresh_menu(true);
  } else if (id == "stop-sharing-chatgpt") {
    // Sharing stops on this computer first. Telling the account service happens on a worker
    // afterwards, and a failure there leads to a warning, not to sharing again.
    RelaySupervisor::shared().stop_locally(context_.data_dir);
    (void)sender_->post(MenuRefresh{});
    (void)context_.workers->start("tray-stop-sharing", [account = context_.account_dir,
                                                        sender = sender_](std::stop_token) {
      if (auto failed = stop_relay_sharing_remotely(account)) {
        (void)sender->post(ShowMessage{DialogLevel::kWarning, "Couldn't finish stopping ChatGPT",
                                       "This computer stopped sharing, but the account service could not be told: " +
                                           *failed +
                                           "\n\nOpen Account and disconnect ChatGPT under Connected apps to be sure."});
      }
    });
    refresh_menu(true);
  } else if (auto connector = suffix("pause:")) {
    after(set_vault_paused(context_, *connector));
  } else if (auto connector = suffix("remove:")) {
    in_turn([this, id = *connector](ActionDone done) { stop_syncing_vault(context_, id, done); });
  } else if (auto connector = suffix("reveal:")) {
    // Read at the moment of the click. An unreadable registry, or a connector that has left it,
    // opens nothing.
    auto registry = daemon::load_connector_registry(context_.data_dir, store::FileSystem::real());
    if (!registry.ok()) return;
    for (const daemon::ConnectorEntry& entry : registry.value()) {
      if (entry.connector_id == *connector) {
        context_.desktop->open_folder(entry.root);
        break;
      }
    }
  } else if (auto connector = suffix("forget:")) {
    // A vault whose removal is under way takes no second request.
    if (removing_.contains(*connector)) return;
    in_turn([this, id = *connector](ActionDone done) {
      // A second click that waited behind the first one's question.
      if (removing_.contains(id)) return done(false);
      remove_vault(context_, id, sender_, [this, id, done](bool started) {
        // Inserted before done, which refreshes the menu: the new menu then already knows that
        // this vault is being removed. The VaultForgetDone handler takes the id out again.
        if (started) removing_.insert(id);
        done(started);
      });
    });
  }
}

// Sends the page an object holding just the keys that changed. The callers check first that the
// Setup window is open.
void TrayController::push_setup(const Json& value) {
  windows_.evaluate(WindowKind::kSetup, page_call("tqSetup", value));
}

// A one-key object, so it can be pushed alone or merged into the full state.
Json TrayController::sharing_update() const {
  return Json{{"sharing", relay_sharing_badge(RelaySupervisor::shared().state())}};
}

Json TrayController::setup_state() const {
  Json state = setup_initial_state(context_.data_dir, context_.account_dir);
  // Adds the sharing key to the state, or overwrites it if present, and leaves the other keys
  // alone.
  state.update(sharing_update());
  return state;
}

// Carries out a row's action and sends the row back with its new state. "pull" matches no branch
// below, so it merely reads the row again.
void TrayController::setup_action(const SetupAction& action) {
  const std::optional<client_config::ClientPaths> paths = client_paths();
  std::optional<std::string> message;
  if (!paths) {
    // A pull stays without a message here, as the row's own state text already reports the missing
    // folder.
    if (action.action != "pull") message = kHomeUnresolved;
  } else if (action.action == "install") {
    if (auto id = client_config::parse_client_id(action.client)) message = client_config::install_client(*id, *paths);
  } else if (action.action == "addproject") {
    // The folder picker answers later, so this branch returns at once and its callback sends the
    // row.
    in_turn([this, action](ActionDone done) {
      context_.dialogs->pick_folder("Choose a project folder for the TavelQuorn Cursor rule",
                                    [this, action, done](const std::optional<fs::path>& project) {
                                      // The locations are looked up again because the picker may
                                      // have stayed open for a long time. No folder means that the
                                      // person cancelled.
                                      setup_action_done(action, client_paths(),
                                                        project ? client_config::describe_cursor_rule_outcome(
                                                                      client_config::write_cursor_rule(*project))
                                                                : "Cancelled; the global Cursor setup above is "
                                                                  "unaffected.");
                                      // Reports no change to the queue because setup_action_done
                                      // has already refreshed the menu.
                                      done(false);
                                    });
    });
    return;
  } else if (action.action == "repair") {
    message = client_config::repair_claude_desktop(*paths);
  } else if (action.action == "openloc") {
    const auto id = client_config::parse_client_id(action.client);
    // The home folder is what opens when no more exact place is known, for example when Claude
    // Desktop has no configuration path listed.
    fs::path folder = paths->home;
    if (id == client_config::ClientId::kClaudeDesktop && !paths->claude_desktop_configs.empty()) {
      folder = paths->claude_desktop_configs.front().parent_path();
    } else if (id == client_config::ClientId::kCursor) {
      folder = paths->cursor_dir;
    } else if (id == client_config::ClientId::kClaudeCode) {
      // Opens the skills folder inside Claude Code's folder, not the folder itself.
      folder = paths->claude_dir / "skills";
    }
    context_.desktop->open_folder(folder);
  }
  // Runs after the action, so the row is built from what the action has just written.
  setup_action_done(action, paths, message);
}

void TrayController::setup_action_done(const SetupAction& action,
                                       const std::optional<client_config::ClientPaths>& paths,
                                       const std::optional<std::string>& message) {
  // What the action wrote changes the menu's count of clients set up.
  if (action.action != "pull" && action.action != "openloc") refresh_menu(false);
  // Tested after the menu refresh, because the client's files may have changed even if the window
  // is gone.
  if (!windows_.is_open(WindowKind::kSetup)) return;
  Json row = client_setup_row(action.client, paths, context_.addresses);
  // Replaces the null that client_setup_row puts there.
  if (message) row["message"] = *message;
  windows_.evaluate(WindowKind::kSetup, page_call("onWizardResult", row));
}

// Handles the words the page sends after "setup:"; an unknown word is ignored.
void TrayController::setup_command(const std::string& word) {
  if (word == "account") {
    open_account_window();
  } else if (word == "chatgpt" || word == "grok") {
    // Sharing goes ahead even if the window has closed meanwhile; just the reply needs the page.
    const std::string text = share_with_assistant(context_, sender_, word == "grok");
    // The word itself is the key, so the text reaches the matching part of the page: {"grok":
    // text} or {"chatgpt": text}.
    if (windows_.is_open(WindowKind::kSetup)) push_setup(Json{{word, text}});
  } else if (word == "close") {
    windows_.close(WindowKind::kSetup);
  } else if (word == "init") {
    if (!windows_.is_open(WindowKind::kSetup)) return;
    // Sent although the page was built with a state, since things may have changed between
    // building the page and this request.
    push_setup(setup_state());
    // The status check may have answered before the page could take it.
    if (setup_daemon_label_) push_setup(Json{{"daemon", *setup_daemon_label_}});
  } else if (word.starts_with("dismiss:")) {
    // "dismiss:1" sets the choice and any other ending clears it. A failed save goes to the log;
    // the page is not told.
    if (auto saved = set_setup_guide_dismissed(context_.account_dir, word == "dismiss:1"); !saved.ok()) {
      log_line("couldn't save the setup guide choice: " + saved.error());
    }
  }
}

// Brings an open window forward, or builds a new page from the present state.
void TrayController::open_setup_window() {
  if (windows_.is_open(WindowKind::kSetup)) {
    windows_.present(WindowKind::kSetup);
    return;
  }
  // Drops the label left by an earlier window, so that "init" does not show an outdated daemon
  // state as current.
  setup_daemon_label_.reset();
  PageWindow page;
  page.title = "TavelQuorn Setup";
  page.width = 560;
  page.height = 640;
  page.html = build_setup_page(setup_state(), page_nonce());
  if (auto opened = windows_.open(WindowKind::kSetup, page); !opened.ok()) {
    log_line(opened.error());
    return;
  }
  windows_.present(WindowKind::kSetup);
  // Has to follow a successful open, because the check does nothing while the window is closed.
  refresh_setup_status();
}

// This window loads an address, not HTML built here, so it needs no nonce. Its page gets a script
// at load, and the sign-in token follows later, on request.
void TrayController::open_builder_window() {
  if (windows_.is_open(WindowKind::kBuilder)) {
    windows_.present(WindowKind::kBuilder);
    return;
  }
  PageWindow page;
  page.title = "TavelQuorn";
  page.width = 980;
  page.height = 760;
  page.min_width = 420;
  page.min_height = 520;
  page.url = context_.addresses.builder_app_url();
  page.init_script = kBuilderInitScript;
  if (auto opened = windows_.open(WindowKind::kBuilder, page); !opened.ok()) {
    log_line(opened.error());
    return;
  }
  windows_.present(WindowKind::kBuilder);
}

// A window already open is brought forward, which keeps what the person has entered there.
void TrayController::open_account_window() {
  if (windows_.is_open(WindowKind::kAccount)) {
    windows_.present(WindowKind::kAccount);
    return;
  }
  PageWindow page = account_window_page(page_nonce());
  if (auto opened = windows_.open(WindowKind::kAccount, page); !opened.ok()) {
    log_line(opened.error());
    return;
  }
  windows_.present(WindowKind::kAccount);
}

void TrayController::open_keys_window() {
  if (windows_.is_open(WindowKind::kKeys)) {
    windows_.present(WindowKind::kKeys);
    return;
  }
  // The nonce is new for each opening, as in the account window.
  PageWindow page = keys_window_page(page_nonce());
  if (auto opened = windows_.open(WindowKind::kKeys, page); !opened.ok()) {
    log_line(opened.error());
    return;
  }
  windows_.present(WindowKind::kKeys);
}

// Posts the message as an event and does not act on it here, so page requests take the same path
// through handle as worker results. Text that setup_page_message does not understand is dropped.
void TrayController::setup_message(const std::string& text) {
  if (auto event = setup_page_message(text)) (void)sender_->post(std::move(*event));
}

void TrayController::account_message(const std::string& text) { (void)sender_->post(AccountPageRequest{text}); }

void TrayController::keys_message(const std::string& text) {
  (void)sender_->post(KeysPageRequest{account_pages::keys_page_message(text)});
}

// The page's address is checked before a token is even requested; the BuilderTokenResult handler
// checks it again, since the view may have moved on meanwhile.
void TrayController::builder_message(const std::string& text, const std::string& page_uri) {
  if (builder_message_accepted(context_.addresses, text, page_uri)) (void)sender_->post(BuilderTokenRequest{});
}

// Starts the three threads that run for as long as the tray does. Their lambdas capture copies of
// the sender and the data folder, not the context reference, which may not live as long as they
// do.
void start_background_threads(const TrayContext& context, const SenderHandle& sender) {
  (void)context.workers->start("tray-update-check",
                               [sender](std::stop_token stop) { run_update_thread(sender, stop); });
  (void)context.workers->start("tray-ticker", [sender](std::stop_token stop) {
    // Sleeps before the first tick, so that one comes 20 seconds after the start. A stop request
    // ends the sleep and the loop.
    while (!platform::sleep_unless_stopped(stop, kTick)) {
      // A post that fails ends the thread, as nobody is left to take the ticks.
      if (!sender->post(RefreshTick{})) return;
    }
  });
  (void)context.workers->start("tray-client-watch", [data_dir = context.data_dir, sender](std::stop_token stop) {
    while (!platform::sleep_unless_stopped(stop, kTick)) {
      auto settings = client_identity_state(data_dir);
      // A state that cannot be read skips this round and is tried again at the next one.
      if (!settings.ok()) continue;
      std::vector<NewClient> found = clients_to_announce(settings.value(), AnnouncedClients::shared());
      // Nothing is posted when there is no client to announce, which spares the menu a needless
      // refresh.
      if (found.empty()) continue;
      if (!sender->post(NewClients{std::move(found)})) return;
    }
  });
}

}  // namespace tq::tray
