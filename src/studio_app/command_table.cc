/*
 * Reads one JSON message from the page, finds its command in a fixed table and gets it answered.
 * dispatch_command either runs the row's function at once or starts a thread that calls
 * run_worker_command. A build task must first take the studio's task_running flag, so that one
 * runs at a time. Worker threads hold their own copies of the id, the arguments and the shared
 * Studio pointer, and so don't depend on the caller's frame. preview_command_of only reads
 * "preview." messages and runs nothing.
 */
#include "studio_app/command_table.h"

#include <stop_token>
#include <string>

#include "base/name_table.h"
#include "live/live_settings.h"
#include "records/json/json_strict_value.h"
#include "studio_app/backup_commands.h"
#include "studio_app/backup_settings.h"
#include "studio_app/page_command_host.h"
#include "studio_app/page_messages.h"
#include "studio_app/project_commands.h"
#include "studio_app/trash_commands.h"
#include "studio_app/web_origins.h"

namespace tq::studio_app {
namespace {

constexpr std::string_view kNoThread = "Studio couldn't start that just now. Try again.";

// Queues a backup only after a successful creation, under the slug in the answer rather than one
// from the arguments. This relies on project_create_command putting a string "slug" into each
// successful answer.
Outcome create_and_queue(Studio& studio, const Json& args) {
  Outcome created = project_create_command(studio, args);
  if (created.ok()) studio.queue_backup(created.value()["slug"].get<std::string>(), true);
  return created;
}

Outcome save_and_queue(Studio& studio, const Json& args) {
  Outcome saved = save_transcript(studio, args);
  studio.queue_backup(studio::text_argument(args, "slug"), false);
  return saved;
}

// A kHere row must have a function, because the dispatcher calls it without a null check. For the
// other rows the dispatcher passes on the name alone, so theirs may be null.
constexpr CommandRow kCommands[] = {
    {"app.version", RunsOn::kHere, app_version_command},
    {"open_url", RunsOn::kHere, open_url_command},
    {"state", RunsOn::kHere, state_command},
    {"files.tree", RunsOn::kHere, files_tree_command},
    {"projects.list", RunsOn::kWorker, projects_list_command},
    {"previews.list", RunsOn::kWorker, nullptr},
    {"project.create", RunsOn::kHere, create_and_queue},
    {"project.trash", RunsOn::kHere, project_trash_command},
    {"project.delete", RunsOn::kWorker, nullptr},
    {"project.reveal", RunsOn::kHere, reveal_project_folder},
    {"project.download", RunsOn::kWorker, download_project_copy},
    {"project.sync", RunsOn::kWorker, nullptr},
    {"project.publish", RunsOn::kWorker, nullptr},
    {"project.preview_link", RunsOn::kWorker, nullptr},
    {"project.preview_delete", RunsOn::kWorker, nullptr},
    {"trash.list", RunsOn::kWorker, trash_list_command},
    {"trash.restore", RunsOn::kWorker, trash_restore_command},
    {"trash.purge", RunsOn::kWorker, trash_purge_command},
    {"trash.empty", RunsOn::kWorker, trash_empty_command},
    {"backup.sync", RunsOn::kWorker, backup_sync_command},
    {"backup.auto", RunsOn::kHere, backup_auto_command},
    {"backup.setAll", RunsOn::kHere, backup_set_all_command},
    {"backup.list", RunsOn::kWorker, backup_list_command},
    {"backup.status", RunsOn::kHere, backup_status_command},
    {"backup.cancel", RunsOn::kHere, backup_cancel_command},
    {"backup.delete", RunsOn::kWorker, backup_delete_command},
    {"backup.restore", RunsOn::kWorker, backup_restore_command},
    {"backup.restart", RunsOn::kWorker, backup_restart_command},
    {"task.start", RunsOn::kTaskGate, nullptr},
    {"task.confirm", RunsOn::kWorker, nullptr},
    {"photos.upload", RunsOn::kWorker, nullptr},
    {"contacts.import", RunsOn::kWorker, nullptr},
    {"transcript.load", RunsOn::kHere, load_transcript},
    {"transcript.save", RunsOn::kHere, save_and_queue},
};

// Null for an unknown name. A found row lies in the static table, so the pointer and the row's
// name stay valid on worker threads.
const CommandRow* find_command(std::string_view name) {
  return base::find_named(std::span<const CommandRow>(kCommands), name);
}

// Starts the work on a worker thread named for its command; false when no
// thread could be made or the studio is quitting. A command's calls end by
// their own deadlines, so the work runs whole rather than checking the stop.
template <typename Work>
bool start_worker(Studio& studio, std::string_view name, Work work) {
  return studio.workers().start(std::string(name), [work = std::move(work)](std::stop_token) { work(); });
}

void start_task(const std::shared_ptr<Studio>& studio, const Json& id, const Json& args) {
  // The exchange sets the flag and reads its old value in one step, so of two asks arriving
  // together only one gets through. A separate read and write could admit both.
  if (studio->task_running.exchange(true)) {
    return studio->send_reply(id, make_err(std::string("Still working on the last ask.")));
  }
  // The body clears the gate once the task has ended.
  const bool started = start_worker(*studio, "task.start", [studio, id, args] { run_worker_command(studio, "task.start", args, id); });
  if (!started) {
    // No body will run to clear the flag in this case. Left set, it would turn away every later
    // ask.
    studio->task_running.store(false);
    studio->send_reply(id, make_err(std::string(kNoThread)));
  }
}

// A page message by the strict rules: one whose keys repeat, or that is
// not JSON at all, is null and names no command.
Json page_message_value(std::string_view text) {
  auto message = records::json::read_strict_json_value(text);
  return message.ok() ? std::move(message).value() : Json(nullptr);
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

std::optional<PreviewCommand> preview_command_of(std::string_view text) {
  const Json message = page_message_value(text);
  if (!message.is_object()) return std::nullopt;
  const std::string name = studio::text_argument(message, "cmd");
  constexpr std::string_view kPrefix = "preview.";
  // Something must follow the prefix: "preview.open" gives the name "open", while "preview." alone
  // is no longer than the prefix and gives nothing.
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  return PreviewCommand{name.substr(kPrefix.size()), message.contains("args") ? message["args"] : Json(nullptr)};
}

// A kHere command has been answered when this returns; for the others the answer may come later,
// from their thread.
void dispatch_command(const std::shared_ptr<Studio>& studio, std::string_view text) {
  const Json message = page_message_value(text);
  if (!message.is_object()) return;
  // A message without an id still runs, and its reply carries null.
  const Json id = message.contains("id") ? message["id"] : Json(nullptr);
  const std::string name = studio::text_argument(message, "cmd");
  // Missing args become an empty object, but args of another type are passed on as sent, so a
  // command can be given null or an array.
  const Json args = message.contains("args") ? message["args"] : Json::object();
  const CommandRow* row = find_command(name);
  if (!row) return studio->send_reply(id, make_err("Unknown command: " + name));
  switch (row->runs) {
    case RunsOn::kHere:
      // Runs on the calling thread, which waits until the command is done, so slow work belongs in
      // a kWorker row.
      return studio->send_reply(id, row->run(*studio, args));
    case RunsOn::kTaskGate:
      return start_task(studio, id, args);
    case RunsOn::kWorker: {
      const bool started =
          start_worker(*studio, row->name, [studio, id, args, name = row->name] { run_worker_command(studio, name, args, id); });
      // Once the thread has started, the reply is left to the command's body. Replying here only
      // on failure avoids a second answer to the same id.
      if (!started) studio->send_reply(id, make_err(std::string(kNoThread)));
      return;
    }
  }
}

Outcome app_version_command(Studio&, const Json&) { return Json{{"version", std::string(kStudioVersion)}}; }

// Nothing is kept here between calls: the sign-in and live flags are asked for anew from the
// account folder each time.
Outcome state_command(Studio& studio, const Json&) {
  Json data = Json::object();
  data["signedIn"] = live::account_signed_in(studio.env().account_folder);
  data["liveOn"] = live::LiveConfig::load(studio.env().account_folder).has_value();
  data["root"] = studio.sites_root().string();
  data["version"] = std::string(kStudioVersion);
  data["backup"] = true;
  data["backupAuto"] = backup_auto_status(studio);
  // The page compares link hosts with these and names hosted sites by them.
  data["accountDomain"] = std::string(kAccountWebDomain);
  data["sitesDomain"] = std::string(kSitesWebDomain);
  return data;
}

Outcome open_url_command(Studio& studio, const Json& args) {
  const std::string url = studio::text_argument(args, "url");
  // The address comes from the page, so it must pass this check before it reaches the browser.
  if (!is_allowed_link(url)) return make_err(std::string("That link isn't one this app opens."));
  studio.env().open_in_browser(url);
  return Json(true);
}

}  // namespace tq::studio_app
