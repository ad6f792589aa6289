// The tray's actions against the real daemon in a sandboxed installation:
// a restart from the menu brings up a daemon under a new pid, and a client
// toggle changes that very client (same name, same program) and no other.
#include <signal.h>

#include "tray_fixture.h"

#include "common/run_program.h"
#include "platform/identity.h"

#include "common/scoped_env.h"
#include "common/small_tmpfs.h"
#include "daemon_process.h"
#include "records/client_identity.h"
#include "store/file_system.h"
#include "store/store_lock.h"
#include "base/time.h"
#include "platform/process_handle.h"
#include "tray/client_admission.h"
#include "tray/maintenance_actions.h"
#include "tray/tray_menu.h"
#include "tray/tray_startup.h"

namespace tq::tray::testing {
namespace {

using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;

class WithDaemonTest : public ::testing::Test {
 protected:
  WithDaemonTest() {
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_uninstall");
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
    // The tray's calls run in this process: they see the sandbox's folders.
    for (const auto& [name, value] : sandbox_.env()) {
      env_.push_back(std::make_unique<tq::testing::ScopedEnv>(name.c_str(), value));
    }
    fs::create_directories(sandbox_.data_dir());
    context_.data_dir = sandbox_.data_dir();
    context_.account_dir = sandbox_.root() / "account";
    context_.program_folder = sandbox_.install_dir();
    context_.now_unix_ms = [] { return base::now_unix_ms(); };
    context_.dialogs = &dialogs_;
    context_.desktop = &desktop_;
  }
  std::optional<uint32_t> holder() {
    if (!store::is_store_locked(sandbox_.data_dir(), store::FileSystem::real())) return std::nullopt;
    return store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  }
  TrayController& controller() {
    if (!controller_) controller_.emplace(context_, hosts_, hosts_, sender_, std::nullopt);
    return *controller_;
  }

  DaemonSandbox sandbox_;
  std::vector<std::unique_ptr<tq::testing::ScopedEnv>> env_;
  ScriptedDialogs dialogs_;
  RecordingDesktop desktop_;
  RecordingHosts hosts_;
  std::shared_ptr<QueueSender> sender_ = std::make_shared<QueueSender>();
  TrayContext context_;
  std::optional<TrayController> controller_;
};

TEST_F(WithDaemonTest, RestartFromTheMenuBringsUpADaemonUnderANewPid) {
  DaemonProcess first(sandbox_);
  ASSERT_TRUE(first.wait_until_listening());
  const std::optional<uint32_t> old_pid = holder();
  ASSERT_TRUE(old_pid);
  controller().handle(MenuClicked{"restart-tavelquorn"});
  const auto done = sender_->wait_for<RestartDone>(std::chrono::seconds(90));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed) << done->text;
  // The uninstaller's line opens the message as a sentence.
  EXPECT_EQ(done->text, "The daemon has exited. A fresh daemon is now running.");
  const std::optional<uint32_t> new_pid = holder();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, *old_pid);
  EXPECT_TRUE(first.wait(std::chrono::seconds(30)));
  controller().handle(*done);
  EXPECT_EQ(dialogs_.shown.back().title, "TavelQuorn");
  // The fresh daemon is ours to stop.
  auto handle = platform::ProcessHandle::open(static_cast<pid_t>(*new_pid));
  if (handle.ok()) (void)handle.value().send_signal(SIGTERM);
}

// A restart on a store folder that is not there makes it, and each missing
// folder above it, as the store does: open to its owner only (the daemon
// keeps the mode it finds).
TEST_F(WithDaemonTest, ARestartMakesAMissingStoreFolderClosedToOtherUsers) {
  const fs::path above = sandbox_.root() / "new";
  const fs::path store = above / "TavelQuorn" / "data";
  // A daemon program that fails at once: only the folders are looked at.
  (void)run_stop_daemon_only(sandbox_.install_dir() / "tavelquorn_uninstall", "/bin/false", store);
  for (const fs::path& made : {above, above / "TavelQuorn", store}) {
    ASSERT_TRUE(fs::is_directory(made)) << made;
    const auto mode = fs::status(made).permissions() & fs::perms::all;
    EXPECT_EQ(mode, fs::perms::owner_all) << made << " has mode " << std::oct << static_cast<unsigned>(mode);
  }
}

// A data folder on a full disk: the daemon the start-up check brings up
// gives up, and the tray says why at once, in a warning, in its menu's
// status line and on the Setup page, instead of "Not responding".
TEST_F(WithDaemonTest, AFullDiskIsToldWithItsReason) {
  tq::testing::SmallTmpfs disk(sandbox_.data_dir(), 64 * 1024);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  disk.fill();
  run_daemon_check(sandbox_.install_dir() / "tavelquorn_admin", sandbox_.install_dir() / "tavelquorn_stdio",
                   sandbox_.data_dir(), sender_);
  const auto told = sender_->wait_for<ShowMessage>(std::chrono::milliseconds(0));
  ASSERT_TRUE(told) << "the check said nothing";
  EXPECT_EQ(told->level, DialogLevel::kWarning);
  EXPECT_EQ(told->title, "TavelQuorn couldn't start");
  const std::string said = "The disk that holds TavelQuorn's data folder (" + sandbox_.data_dir().string() +
                           ") is full, so TavelQuorn couldn't start. Free some space on it, then choose Restart "
                           "TavelQuorn from the TavelQuorn tray icon. The memory server said: ";
  EXPECT_TRUE(told->text.starts_with(said)) << told->text;
  EXPECT_NE(told->text.find("No space left on device"), std::string::npos) << told->text;
  controller().handle(*told);
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().text, told->text);

  const TrayMenu menu = compose_tray_menu(gather_menu_facts(context_.data_dir, context_.account_dir, std::nullopt, {},
                                                            base::now_unix_ms(), std::nullopt, {}));
  EXPECT_EQ(menu.front().label, "TavelQuorn: Couldn't start: the disk is full");

  controller().open_setup_window();
  const auto state = sender_->wait_for<SetupDaemonState>(std::chrono::seconds(60));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, daemon_client::TrayDaemonStatus::kStartFailed);
  hosts_.scripts.clear();
  controller().handle(*state);
  ASSERT_FALSE(hosts_.scripts.empty());
  EXPECT_NE(hosts_.scripts.back().second.find("\"daemon\":\"Needs attention: " + said), std::string::npos)
      << hosts_.scripts.back().second;
}

// An MCP client's bridge starts the daemon without XDG_RUNTIME_DIR, which
// the tray has: the tray's start-up check finds that daemon serving and
// starts no other.
TEST_F(WithDaemonTest, TheStartUpCheckFindsTheDaemonAClientStartedWithoutTheRuntimeFolderVariable) {
  daemon::testing::SessionlessRuntimeCleanup cleanup;
  cleanup.remember(fs::canonical(sandbox_.data_dir()));
  const std::string session_runtime = sandbox_.env()["XDG_RUNTIME_DIR"];
  sandbox_.env().erase("XDG_RUNTIME_DIR");
  DaemonProcess daemon(sandbox_);
  sandbox_.env()["XDG_RUNTIME_DIR"] = session_runtime;
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_EQ(holder(), static_cast<uint32_t>(daemon.pid()));

  run_daemon_check(sandbox_.install_dir() / "tavelquorn_admin", sandbox_.install_dir() / "tavelquorn_stdio",
                   sandbox_.data_dir(), sender_);
  const std::vector<TrayEvent> events = sender_->take_all();
  ASSERT_EQ(events.size(), 1u) << "the check started a daemon or warned";
  ASSERT_TRUE(std::holds_alternative<DaemonChecked>(events[0]));
  EXPECT_TRUE(std::get<DaemonChecked>(events[0]).serving);
  EXPECT_EQ(holder(), static_cast<uint32_t>(daemon.pid()));
  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait());
}

TEST_F(WithDaemonTest, AVaultAddedFromTheMenuIsIngestedByTheRunningDaemon) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const fs::path notes = sandbox_.root() / "Notes";
  write_text(notes / "trip.md", "# Lisbon\n\nThe ferry to Cacilhas leaves every twenty minutes.\n");
  dialogs_.answer(notes.string());
  dialogs_.answer("Keep with everything else");
  controller().handle(MenuClicked{"add-vault"});
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().title, "Vault added");
  // The watcher marks a connector whose first full read has finished.
  const fs::path done = sandbox_.data_dir() / "first_sync_done" / "notes.done";
  for (int i = 0; i < 600 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(done)) << daemon.error_output();
}

// The daemon answers administration requests only from programs of its own
// installation folder, so the tray's side of this test runs as a copy of
// this test program linked into the sandbox's installation (the step named
// in TQ_TRAY_CHILD_STEP), and this side looks at what the daemon recorded.
TEST(TrayFromItsInstallFolder, Step) {
  const char* step = std::getenv("TQ_TRAY_CHILD_STEP");
  if (!step) GTEST_SKIP() << "run by WithDaemonTest from the sandbox's installation folder";
  ScriptedDialogs dialogs;
  RecordingDesktop desktop;
  RecordingHosts hosts;
  auto sender = std::make_shared<QueueSender>();
  TrayContext context;
  context.data_dir = std::getenv("TAVELQUORN_DIR");
  context.account_dir = context.data_dir.parent_path() / "account";
  context.program_folder = platform::current_program_path().value().parent_path();
  context.now_unix_ms = [] { return base::now_unix_ms(); };
  context.dialogs = &dialogs;
  context.desktop = &desktop;
  TrayController controller(context, hosts, hosts, sender, std::nullopt);
  controller.handle(MenuClicked{client_toggle_id("agent", std::string("/usr/bin/agent-a"))});
  for (const ShownDialog& d : dialogs.shown) ADD_FAILURE() << d.title << ": " << d.text;
  if (std::string(step) != "first") return;
  // A new client without a program path: asked once, "unknown program",
  // and the decision sent for the client without one.
  auto identity = client_identity_state(context.data_dir);
  ASSERT_TRUE(identity.ok());
  std::vector<NewClient> found = clients_to_announce(identity.value(), AnnouncedClients::shared());
  std::erase_if(found, [](const NewClient& c) { return c.name != "bare"; });
  ASSERT_EQ(found, (std::vector<NewClient>{{"bare", std::nullopt}}));
  dialogs.answer("Block");
  controller.handle(NewClients{found});
  controller.handle(NewClients{found});
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].text,
            "bare (unknown program) connected to TavelQuorn for the first time. Allow it to use your memories?");
  EXPECT_EQ(dialogs.shown[0].buttons, (std::vector<std::string>{"Allow", "Block"}));
  EXPECT_TRUE(clients_to_announce(identity.value(), AnnouncedClients::shared()).size() < identity.value().known.size());
  // The decision is sent on a thread of its own; wait for it to land.
  for (int i = 0; i < 500; ++i) {
    auto now = client_identity_state(context.data_dir);
    if (now.ok() && now.value().known[2].decision == records::Decision::kBlocked) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the decision for bare never reached the daemon";
}

TEST_F(WithDaemonTest, AToggleChangesOnlyTheClientOfThatNameAndProgram) {
  records::ClientIdentitySettings identity;
  identity.known.push_back({"agent", std::string("/usr/bin/agent-a"), 1, 2, records::Decision::kAllowed, std::nullopt});
  identity.known.push_back({"agent", std::string("/usr/bin/agent-b"), 1, 2, records::Decision::kAllowed, std::nullopt});
  identity.known.push_back({"bare", std::nullopt, 1, 2, records::Decision::kPending, std::nullopt});
  ASSERT_TRUE(records::save_client_identity(sandbox_.data_dir(), identity).ok());
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const fs::path tray_side = sandbox_.link_program(platform::current_program_path().value(), "tq_test_tray");
  const auto step = [&](const std::string& name) {
    std::vector<std::string> env = sandbox_.env_list();
    env.push_back("TQ_TRAY_CHILD_STEP=" + name);
    const auto run = tq::testing::run_program(tray_side.string(), {"--gtest_filter=TrayFromItsInstallFolder.Step"},
                                              1 << 20, env);
    EXPECT_TRUE(run.success) << run.out << run.err;
  };
  const auto decisions = [&] {
    std::vector<records::Decision> out;
    auto now = records::load_client_identity(sandbox_.data_dir());
    EXPECT_TRUE(now.ok());
    for (size_t i = 0; now.ok() && i < 3; ++i) out.push_back(now.value().known[i].decision);
    return out;
  };
  using D = records::Decision;
  step("first");
  EXPECT_EQ(decisions(), (std::vector<D>{D::kBlocked, D::kAllowed, D::kBlocked}));
  step("again");
  EXPECT_EQ(decisions(), (std::vector<D>{D::kAllowed, D::kAllowed, D::kBlocked}));
}

}  // namespace
}  // namespace tq::tray::testing
