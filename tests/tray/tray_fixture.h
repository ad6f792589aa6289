// What the tray's tests put in place of the desktop: dialogs answered from
// a script (every dialog shown is recorded with the thread it was shown
// on), recorders for the icon's menu, the windows, the opener and the
// clipboard, a sender that queues events for the test to hand on, and
// stand-in sibling programs (shell scripts) that record their arguments and
// environment.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_contents.h"
#include "common/lingering_processes.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "platform/child_process.h"
#include "tray/dialogs.h"
#include "tray/tray_context.h"
#include "tray/tray_controller.h"
#include "tray/tray_hosts.h"

namespace tq::tray::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct ShownDialog {
  DialogLevel level;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // empty for a message
  std::thread::id thread;
};

// Answers at once, inside the call, in the order given; a message counts
// as dismissed at once.
class ScriptedDialogs : public Dialogs {
 public:
  // Answers in order: a button label for `ask`, a path (or "") for pickers.
  void answer(std::string reply) { answers_.push_back(std::move(reply)); }

  void show(DialogLevel level, const std::string& title, const std::string& text, Closed closed) override {
    (void)record({level, title, text, {}, std::this_thread::get_id()}, false);
    if (closed) closed();
  }
  void ask(DialogLevel level, const std::string& title, const std::string& text,
           const std::vector<std::string>& buttons, Answered answered) override {
    const std::string reply = record({level, title, text, buttons, std::this_thread::get_id()}, true);
    if (answered) answered(reply);
  }
  void pick_folder(const std::string& title, Picked picked) override {
    const std::string reply =
        record({DialogLevel::kInformation, "folder: " + title, {}, {}, std::this_thread::get_id()}, true);
    if (picked) picked(reply.empty() ? std::nullopt : std::optional<fs::path>(reply));
  }
  void pick_file(const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions,
                 Picked picked) override {
    const std::string reply =
        record({DialogLevel::kInformation, "file: " + title + " [" + filter_name + ":" + extensions.at(0) + "]",
                {}, {}, std::this_thread::get_id()}, true);
    if (picked) picked(reply.empty() ? std::nullopt : std::optional<fs::path>(reply));
  }
  // Its messages count as dismissed at once: none is left to take down.
  void withdraw(const std::string& title) override {
    std::lock_guard lock(mutex_);
    withdrawn.push_back(title);
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ShownDialog& d : shown) out.push_back(d.title);
    return out;
  }
  size_t unanswered() const { return answers_.size(); }

  std::vector<ShownDialog> shown;
  std::vector<std::string> withdrawn;

 private:
  // Records the dialog and takes its answer (messages take none); the lock
  // is not held while the answer runs, which may show the next dialog.
  std::string record(ShownDialog dialog, bool takes_answer) {
    std::lock_guard lock(mutex_);
    shown.push_back(std::move(dialog));
    if (!takes_answer || answers_.empty()) return {};
    std::string reply = answers_.front();
    answers_.pop_front();
    return reply;
  }
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

class RecordingDesktop : public Desktop {
 public:
  void open_external(const std::string& url) override { opened.push_back(url); }
  void open_folder(const fs::path& folder) override { folders.push_back(folder); }
  Status<std::string> copy_to_clipboard(const std::string& text) override {
    if (clipboard_fails) return make_err(std::string("no clipboard here"));
    clipboard.push_back(text);
    return {};
  }
  std::vector<std::string> opened;
  std::vector<fs::path> folders;
  std::vector<std::string> clipboard;
  bool clipboard_fails = false;
};

class RecordingHosts : public MenuHost, public WindowHost {
 public:
  Status<std::string> create_icon(const TrayMenu& m, const std::string& tooltip) override {
    icon = true;
    menus.push_back(m);
    tooltips.push_back(tooltip);
    return {};
  }
  bool has_icon() const override { return icon; }
  void set_menu(const TrayMenu& m) override { menus.push_back(m); }
  void set_tooltip(const std::string& tooltip) override { tooltips.push_back(tooltip); }
  void quit(int code) override { quit_code = code; }

  bool is_open(WindowKind kind) const override { return open_windows.contains(kind); }
  void present(WindowKind kind) override { presented.push_back(kind); }
  Status<std::string> open(WindowKind kind, const PageWindow& page) override {
    open_windows[kind] = page;
    return {};
  }
  std::string uri(WindowKind kind) const override {
    const auto it = uris.find(kind);
    return is_open(kind) && it != uris.end() ? it->second : std::string();
  }
  void evaluate(WindowKind kind, const std::string& script) override { scripts.emplace_back(kind, script); }
  void close(WindowKind kind) override { open_windows.erase(kind); }

  bool icon = false;
  std::vector<TrayMenu> menus;
  std::vector<std::string> tooltips;
  std::optional<int> quit_code;
  std::map<WindowKind, PageWindow> open_windows;
  std::vector<WindowKind> presented;
  std::vector<std::pair<WindowKind, std::string>> scripts;
  std::map<WindowKind, std::string> uris;
};

// Queues every event; the test hands them to the controller.
class QueueSender : public EventSender {
 public:
  bool post(TrayEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return open_;
  }
  // Waits up to `limit` for an event of kind E and takes it out.
  template <typename E>
  std::optional<E> wait_for(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto it = events_.begin(); it != events_.end(); ++it) {
          if (auto* e = std::get_if<E>(&*it)) {
            E found = *e;
            events_.erase(it);
            return found;
          }
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<TrayEvent> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<TrayEvent> all(events_.begin(), events_.end());
    events_.clear();
    return all;
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::deque<TrayEvent> events_;
  bool open_ = true;
};

// A stand-in program: writes its arguments (one per line) to <name>.args
// and the named variables to <name>.env beside itself, then runs `body`.
inline fs::path write_standin(const fs::path& folder, const std::string& name, const std::string& body,
                              const std::vector<std::string>& variables = {}) {
  fs::create_directories(folder);
  const fs::path program = folder / name;
  std::string script = "#!/bin/sh\nhere=$(dirname \"$0\")\n";
  script += ": > \"$here/" + name + ".args\"\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/" + name + ".args\"; done\n";
  script += ": > \"$here/" + name + ".env\"\n";
  for (const std::string& v : variables) {
    script += "printf '%s=%s\\n' " + v + " \"${" + v + "-<unset>}\" >> \"$here/" + name + ".env\"\n";
  }
  script += body + "\n";
  // Written through a descriptor closed on exec: a child that another thread
  // starts meanwhile must not keep the script open for writing, which would
  // make running it fail as busy.
  fs::remove(program);
  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  EXPECT_GE(fd, 0) << program;
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
  }
  return program;
}

// Another process holding a file lock (flock) until it is ended: one
// process, so ending it frees the lock, with no stream of the test's kept
// open behind it.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    platform::SpawnOptions python;
    python.program = "/usr/bin/python3";
    python.args = {"-c",
                   "import fcntl, sys, time\n"
                   "f = open(sys.argv[1], 'a')\n"
                   "fcntl.flock(f, fcntl.LOCK_EX)\n"
                   "print('held', flush=True)\n"
                   "time.sleep(60)\n",
                   file.string()};
    python.stdin_redirect = platform::StdioRedirect::null();
    python.stdout_redirect = platform::StdioRedirect::pipe();
    python.stderr_redirect = platform::StdioRedirect::null();
    auto started = platform::spawn_process(python);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return;
    child_.emplace(std::move(started).value());
    char c = 0;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
    }
  }
  ~LockHolder() { end(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void end() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<platform::ChildProcess> child_;
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    // A runtime folder of the test's own: the one every program of this
    // user shares is never touched.
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    runtime_env_.emplace("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    fs::create_directories(data_dir());
    context.data_dir = data_dir();
    context.account_dir = root_ / "account";
    context.program_folder = install_dir();
    context.now_unix_ms = [this] { return now_ms; };
    context.dialogs = &dialogs;
    context.desktop = &desktop;
  }
  // What the tray started for the test (a relay client stand-in that
  // outlives its stop) ends with the test.
  ~TrayTest() override { (void)tq::testing::end_processes_naming({root_.path()}); }
  fs::path data_dir() const { return root_ / "data"; }
  fs::path install_dir() const { return root_ / "tavelquorn"; }
  fs::path root() const { return root_.path(); }

  TrayController& controller() {
    if (!controller_) controller_.emplace(context, hosts, hosts, sender, std::nullopt);
    return *controller_;
  }
  // Runs an action that asks, its answers scripted already: the scripted
  // dialogs answer at once, so it has ended when this returns; gives back
  // whether it said it changed the menu.
  static bool run_action(const std::function<void(ActionDone)>& action) {
    std::optional<bool> changed;
    action([&](bool told) { changed = told; });
    EXPECT_TRUE(changed.has_value()) << "the action never ended";
    return changed.value_or(false);
  }
  // Hands every queued event to the controller, as the loop does.
  void pump() {
    for (TrayEvent& event : sender->take_all()) controller().handle(event);
  }

  tq::testing::TempDir root_{"tq-tray"};
  std::optional<tq::testing::ScopedEnv> runtime_env_;
  uint64_t now_ms = 1'800'000'000'000;
  ScriptedDialogs dialogs;
  RecordingDesktop desktop;
  RecordingHosts hosts;
  std::shared_ptr<QueueSender> sender = std::make_shared<QueueSender>();
  TrayContext context;
  std::optional<TrayController> controller_;
};

}  // namespace tq::tray::testing
