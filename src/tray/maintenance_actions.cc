/*
 * Carries out the tray's upkeep actions: restarting the daemon, gathering diagnostics, resuming or
 * undoing forgets, and freeing space. Restart, diagnostics and the freeing of space run on a
 * worker and post their result through the sender, since dialogs belong to the loop's thread.
 * Resume and undo make their daemon calls directly, in the calling function and in the dialog's
 * answer callback. Actions that take an ActionDone call it once on each path, after the last
 * answer or as soon as there is nothing to ask.
 */
#include "tray/maintenance_actions.h"

#include <thread>

#include "base/text.h"
#include "daemon_client/admin_request.h"
#include "daemon_client/daemon_client.h"
#include "local_state/runtime_folder.h"
#include "platform/store_naming.h"
#include "store/file_system.h"
#include "store/store_lock.h"
#include "tray/program_run.h"
#include "tray/text_helpers.h"

namespace tq::tray {
namespace {

using Json = nlohmann::ordered_json;

// Ten minutes, used only for the call that frees space, which the user is told can take a few
// minutes.
constexpr auto kReclaimLimit = std::chrono::seconds(600);

// Lets callers loop over or count a field without checking the answer's shape: a missing field, a
// wrong type or a non-object reads as an empty array. The reference points into `result` or at the
// static array, so `result` must outlive its use.
const Json& array_at(const Json& result, const char* key) {
  static const Json empty = Json::array();
  if (!result.is_object()) return empty;
  const auto it = result.find(key);
  return it != result.end() && it->is_array() ? *it : empty;
}

// No value has two meanings: the store is not locked, or it is locked but the holder's pid could
// not be read. run_stop_daemon_only tests the lock separately where the difference matters.
std::optional<uint32_t> holder_pid(const fs::path& store) {
  if (!store::is_store_locked(store, store::FileSystem::real())) return std::nullopt;
  return store::read_lock_holder_pid(store, store::FileSystem::real());
}

// Brings a daemon up for the store after the stop. None on success.
std::optional<std::string> relaunch_daemon(const fs::path& store, const fs::path& daemon_program) {
  // Made as the store makes its folders, closed to other users.
  if (auto made = store::FileSystem::real().create_dirs(store); !made.ok()) {
    return "couldn't resolve the data directory: " + made.error().text();
  }
  // The runtime folder is derived from this canonical path and the launch gets the same path, so
  // both name the store in one way even if it was given through a link.
  auto canonical = platform::canonical_path(store);
  if (!canonical.ok()) return "couldn't resolve the data directory: " + canonical.error().message;
  auto runtime = daemon::runtime_dir(canonical.value());
  if (!runtime.ok()) return "couldn't resolve the data directory: " + runtime.error().message;
  if (auto prepared = daemon::prepare_runtime_dir(runtime.value()); !prepared.ok()) {
    return "couldn't prepare " + runtime.value().string() + ": " + prepared.error().message;
  }
  daemon_client::EnsureDaemonOptions options;
  options.runtime_dir = runtime.value();
  // Taken from the same runtime folder that was prepared above, so that step has to succeed first.
  options.spawn_lock = daemon::spawn_lock_path(runtime.value());
  options.daemon_program = daemon_program;
  return daemon_client::relaunch_after_stop(canonical.value(), options);
}

}  // namespace

std::vector<std::string> display_lines(const std::vector<std::string>& items) {
  // The smaller of size and ten keeps the end iterator inside a short list. Ten items are shown in
  // full; twelve give ten lines and "and 2 more".
  std::vector<std::string> lines(items.begin(), items.begin() + static_cast<long>(std::min<size_t>(items.size(), 10)));
  if (items.size() > 10) lines.push_back("and " + std::to_string(items.size() - 10) + " more");
  return lines;
}

void restart_daemon(const TrayContext& context, const SenderHandle& sender) {
  const auto uninstaller = context.sibling("tavelquorn_uninstall");
  const auto daemon_program = context.sibling("tavelquorn_daemon");
  // Both programs must be found before anything is stopped; otherwise the daemon could be stopped
  // with no program at hand to start it again.
  if (!uninstaller || !daemon_program) {
    context.dialogs->warn("Couldn't restart TavelQuorn",
                          "Couldn't locate TavelQuorn's own installed location; nothing was changed.");
    return;
  }
  (void)context.workers->start("tray-restart", [uninstaller = *uninstaller, daemon_program = *daemon_program,
                                                 store = context.data_dir, sender](std::stop_token) {
    (void)sender->post(run_stop_daemon_only(uninstaller, daemon_program, store));
  });
}

// Judges the restart by who holds the store's lock, not by the uninstaller's exit status. The
// first value of the result is true on failure, the opposite of gather_diagnostics, where true
// means success.
RestartDone run_stop_daemon_only(const fs::path& uninstaller, const fs::path& daemon_program, const fs::path& store) {
  // Which process held the store before the stop: a restart counts only
  // when that one is gone and another holds the store afterwards.
  const std::optional<uint32_t> old_pid = holder_pid(store);
  const ProgramOutcome stop = run_to_end(uninstaller, {"--stop-daemon-only", "--store-dir", store.string()});
  if (stop.start_error) return {true, "couldn't run " + uninstaller.string() + ": " + *stop.start_error};
  // The uninstaller's own account of the stop, written for its terminal in
  // lower case; here it opens the message.
  const std::string line = sentence_start(last_nonblank_line(stop.out));
  // A lock that is still held is not a failure in itself, since another daemon may already have
  // taken the store. With old pid 41, a holder 57 lets the restart go on, while 41 ends it. An
  // unknown pid on either side also ends it, because a change of holder cannot be shown.
  if (store::is_store_locked(store, store::FileSystem::real())) {
    const std::optional<uint32_t> still = store::read_lock_holder_pid(store, store::FileSystem::real());
    if (!old_pid || !still || *still == *old_pid) {
      return {true, line + "; but the old daemon still holds the store, so it wasn't restarted"};
    }
  }
  // Gives an error text on failure and no value on success, so entering this branch means the
  // launch failed.
  if (auto failed = relaunch_daemon(store, daemon_program)) {
    return {true, line + "; but it didn't come back up on its own: " + *failed};
  }
  // Read again after the launch, because an earlier reading cannot tell who holds the store now.
  const std::optional<uint32_t> new_pid = holder_pid(store);
  if (!new_pid) {
    return {true, line + "; but it didn't come back up on its own: no process holds the store with a known pid"};
  }
  // Without an old pid there is nothing to compare, for example when no daemon was running before;
  // any known holder then counts as the fresh one.
  if (old_pid && *new_pid == *old_pid) {
    return {true, line + "; but it didn't come back up on its own: the store is still held by the same pid (" +
                      std::to_string(*new_pid) + ")"};
  }
  return {false, line.empty() ? "A fresh daemon is now running." : line + " A fresh daemon is now running."};
}

void copy_diagnostics(const TrayContext& context, const SenderHandle& sender) {
  const auto admin = context.sibling("tavelquorn_admin");
  if (!admin) {
    context.dialogs->warn("Couldn't gather diagnostics", "Couldn't locate TavelQuorn's own installed location.");
    return;
  }
  (void)context.workers->start("tray-diagnostics", [admin = *admin, store = context.data_dir, sender](std::stop_token) {
    (void)sender->post(gather_diagnostics(admin, store));
  });
}

DiagnosticsDone gather_diagnostics(const fs::path& admin, const fs::path& store) {
  // Once the program has started, any output that is not blank is passed on whatever the exit
  // status. The status is mentioned only when there is no text to show.
  const ProgramOutcome run = run_to_end(admin, {"status", "--json", "--store-dir", store.string()});
  if (run.start_error) return {false, "couldn't run " + admin.string() + ": " + *run.start_error};
  // Invalid bytes are replaced before trimming, so the trimming works on well-formed UTF-8 and the
  // text handed on is valid too.
  const std::string text(base::trim_unicode_space(replace_invalid_utf8(run.out)));
  if (text.empty()) return {false, admin.string() + " produced no output (" + run.status.describe() + ")"};
  return {true, text};
}

// Lists the forgotten files, asks once for all of them, then resumes them one call at a time. The
// callback keeps its own copy of the list, so it acts on exactly the entries that were counted in
// the question.
void resume_forgotten_file(const TrayContext& context, ActionDone done) {
  Dialogs& dialogs = *context.dialogs;
  auto listed = daemon_client::admin_call(context.data_dir, "tavelquorn/forgotten_sources_list", std::nullopt);
  if (!listed.ok()) {
    dialogs.warn("Couldn't list forgotten files", listed.error());
    return done(false);
  }
  std::vector<std::pair<std::string, std::string>> items;
  for (const Json& item : array_at(listed.value(), "forgotten")) {
    if (!item.is_object()) continue;
    const auto connector = item.find("connector_id");
    const auto uri = item.find("source_uri");
    // The resume call needs both identifiers as text, so an entry lacking either is left out and
    // does not add to the count shown.
    if (connector == item.end() || uri == item.end() || !connector->is_string() || !uri->is_string()) continue;
    items.emplace_back(connector->get<std::string>(), uri->get<std::string>());
  }
  if (items.empty()) {
    dialogs.inform("Nothing to resume", "No folder files are currently set to stay forgotten.");
    return done(false);
  }
  std::vector<std::string> shown;
  for (const auto& [connector, uri] : items) shown.push_back("- " + uri + " (" + connector + ")");
  dialogs.ask(
      DialogLevel::kInformation, "Resume syncing forgotten files",
      "Sync " + std::to_string(items.size()) + " forgotten " + (items.size() == 1 ? "file" : "files") +
          " again? Each is read again at the next folder sync.\n\n" + join_texts(display_lines(shown), "\n"),
      {"Resume syncing", "Cancel"}, [context, items, done](const std::string& answer) {
        // Closing the dialog gives the empty text, which is treated like "Cancel".
        if (answer != "Resume syncing" && answer != "OK") return done(false);
        size_t resumed = 0;
        size_t failures = 0;
        for (const auto& [connector, uri] : items) {
          auto result = daemon_client::admin_call(context.data_dir, "tavelquorn/resume_synced_source",
                                                  Json{{"connector_id", connector}, {"source_uri", uri}});
          if (!result.ok()) {
            ++failures;
            // One failed call does not stop the rest; it is only counted for the closing message.
            continue;
          }
          // Adds the entries the daemon reports, not the calls made. If three calls return one
          // entry, two entries and an error, the message says 3 files and 1 that could not be
          // resumed.
          resumed += array_at(result.value(), "resumed").size();
        }
        std::string text = std::to_string(resumed) + " file(s) will be read again at the next folder sync.";
        if (failures > 0) text += " " + std::to_string(failures) + " could not be resumed.";
        context.dialogs->inform("Resume finished", text);
        done(false);
      });
}

void undo_recent_forgets(const TrayContext& context, ActionDone done) {
  Dialogs& dialogs = *context.dialogs;
  auto listed = daemon_client::admin_call(context.data_dir, "tavelquorn/recent_forgets_list", std::nullopt);
  if (!listed.ok()) {
    dialogs.warn("Couldn't list recent forgets", listed.error());
    return done(false);
  }
  std::vector<std::string> shown;
  for (const Json& item : array_at(listed.value(), "recent")) {
    const bool has_preview = item.is_object() && item.contains("text_preview") && item["text_preview"].is_string();
    // An entry without a usable preview still gets a line, so the number in the question matches
    // the number of entries listed.
    shown.push_back("- " + (has_preview ? item["text_preview"].get<std::string>() : std::string("(no preview)")));
  }
  if (shown.empty()) {
    dialogs.inform("Nothing to undo", "Nothing was forgotten in the last 15 minutes.");
    // Reports a change even though nothing was restored, unlike the failed listing above, so the
    // caller can bring the menu up to date with the empty list.
    return done(true);
  }
  dialogs.ask(DialogLevel::kInformation, "Undo recent forgets",
              "Restore " + std::to_string(shown.size()) + " forgotten " + (shown.size() == 1 ? "memory" : "memories") +
                  "?\n\n" + join_texts(display_lines(shown), "\n"),
              {"Restore", "Cancel"}, [context, done](const std::string& answer) {
                if (answer != "Restore" && answer != "OK") return done(false);
                // The key list is sent empty, so the request does not name the entries shown. The
                // closing message therefore counts what the daemon answers, not what was listed.
                auto undone = daemon_client::admin_call(context.data_dir, "tavelquorn/undo_recent_forgets",
                                                        Json{{"keys", Json::array()}});
                if (!undone.ok()) {
                  context.dialogs->warn("Couldn't undo", undone.error());
                  return done(false);
                }
                std::string text = "Restored " + std::to_string(array_at(undone.value(), "restored").size()) + ".";
                const size_t skipped = array_at(undone.value(), "skipped").size();
                if (skipped > 0) text += " " + std::to_string(skipped) + " could not be restored.";
                context.dialogs->inform("Undo finished", text);
                done(true);
              });
}

void confirm_reclaim(const TrayContext& context, const SenderHandle& sender, ActionDone done) {
  context.dialogs->ask(
      DialogLevel::kInformation, "Free space from forgotten folder data",
      "This permanently removes forgotten folder content older than one hour and can take a few minutes. Recall and "
      "saving pause while it runs. Forgotten memories are not touched.",
      {"Free space", "Cancel"}, [context, sender, done](const std::string& answer) {
        // Anything but an explicit yes, including a closed dialog, ends here before a worker is
        // started.
        if (answer != "Free space" && answer != "OK") return done(false);
        // The result is shown by the loop: dialogs belong to its thread.
        (void)context.workers->start("tray-reclaim", [store = context.data_dir, sender](std::stop_token) {
          // `include_memories` is false to keep the dialog's promise that forgotten memories are
          // not touched. The longer limit is passed because the work can take minutes.
          auto freed = daemon_client::admin_call_with_timeout(store, "tavelquorn/reclaim_forgotten",
                                                              Json{{"include_memories", false}}, kReclaimLimit);
          if (freed.ok()) {
            (void)sender->post(ShowMessage{DialogLevel::kInformation, "Forgotten folder data purged",
                                           "Space from forgotten folder content older than one hour was freed."});
          } else {
            (void)sender->post(ShowMessage{DialogLevel::kWarning, "Couldn't free space", freed.error()});
          }
        });
        // Called as soon as the work has been handed over, so it says nothing about the outcome,
        // which arrives later as a posted message.
        done(false);
      });
}

}  // namespace tq::tray
