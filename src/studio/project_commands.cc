/*
 * Turns a named command and its JSON arguments into calls on `StudioHost` and sends back the
 * result. `run_project_command` passes the command to `body`, which makes that command's checks,
 * calls the host and returns an answer to send; `task.start` goes past `body` because the host
 * replies to it directly. A missing or wrongly typed argument reads as an empty value, none or
 * false rather than ending the command. The state lives in the host, so the order of host calls
 * within a branch matters.
 */
#include "studio/project_commands.h"

#include <array>

#include "studio/project_paths.h"
#include "studio/trash_marks.h"

namespace tq::studio {
namespace {

using Json = nlohmann::ordered_json;

// `body` has no branch for these names; they reach `thin_command` by falling through to its last
// line. The count must match the list: a larger one would leave empty entries, and
// `is_worker_command` would then accept "".
constexpr std::array<std::string_view, 11> kThinCommands = {
    "trash.list",  "trash.restore", "trash.purge",  "trash.empty",   "project.download", "projects.list",
    "backup.sync", "backup.delete", "backup.list", "backup.restore", "backup.restart"};

CommandAnswer message(std::string_view text) { return make_err(std::string(text)); }

// The answer when a valid slug names a project in the trash; an invalid
// slug passes on unchanged to the operation, which refuses it itself.
std::optional<CommandAnswer> project_check(const StudioHost& host, const std::string& slug) {
  if (!is_valid_slug(slug)) return std::nullopt;
  if (read_trash_marks(host.sites_root() / slug).trashed > 0) return message(kInTrash);
  return std::nullopt;
}

// An invalid slug counts as not in the trash, and the `&&` keeps it from being joined to the sites
// folder.
bool in_trash(const StudioHost& host, const std::string& slug) {
  return is_valid_slug(slug) && read_trash_marks(host.sites_root() / slug).trashed > 0;
}

CommandAnswer body(StudioHost& host, std::string_view command, const Json& args) {
  const std::string slug = text_argument(args, "slug");
  if (command == "project.sync") {
    if (auto refused = project_check(host, slug)) return *refused;
    // The trash check comes before the claim, so a trashed project gets that answer even while
    // busy. The closure borrows `slug`, `args` and `host` by reference and must therefore finish
    // before `claim_project` returns.
    return host.claim_project("dir:" + slug, [&]() -> CommandAnswer {
      const auto live = host.live_settings();
      if (!live) return message(kLiveOff);
      return host.pull_site_files(*live, slug, text_argument(args, "name"));
    });
  }
  if (command == "previews.list") {
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    TQ_ASSIGN_OR_RETURN(const Json projects, host.list_live_projects(*live));
    return host.previews_from_projects(projects);
  }
  if (command == "project.preview_link") {
    // Stopping the backup comes first, so the trash marks are read and the renames finished after
    // the wait for it.
    host.cancel_backup_and_wait(slug);
    if (auto refused = project_check(host, slug)) return *refused;
    host.finish_pending_renames(slug);
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    return host.request_preview_link(*live, slug, version_argument(args));
  }
  if (command == "project.preview_delete") {
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    // The operation takes a plain number, so a missing or malformed version arrives as 0, while
    // `project.preview_link` passes none through.
    return host.delete_project_preview(*live, slug, version_argument(args).value_or(0));
  }
  if (command == "project.delete") {
    host.cancel_backup_and_wait(slug);
    if (!in_trash(host, slug)) return message("Move it to the Trash first.");
    return host.purge_trashed_project(slug);
  }
  if (command == "photos.upload") {
    // The pictures are checked before the Live settings, so a bad picture is reported even when
    // Live is off.
    auto photos = host.upload_photos(args);
    if (!photos.ok()) return make_err(std::move(photos).error());
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    return host.photo_upload_body(*live, *photos);
  }
  if (command == "contacts.import") {
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    return host.import_contacts(*live, slug, text_argument(args, "csv"), attested_argument(args));
  }
  if (command == "task.confirm") {
    const auto live = host.live_settings();
    if (!live) return message(kLiveOff);
    return host.confirm_task_change(*live, text_argument(args, "id"));
  }
  if (command == "project.publish") {
    if (auto refused = project_check(host, slug)) return *refused;
    host.finish_pending_renames(slug);
    const auto live = host.live_settings();
    // The answer is kept rather than returned so that a backup is queued whether publishing
    // worked, failed or found Live off. Only the trash refusal above leaves without queueing one.
    CommandAnswer answer = live ? host.publish_version(*live, slug, version_argument(args)) : message(kLiveOff);
    host.queue_backup(slug, true);
    return answer;
  }
  return host.thin_command(std::string(command), args);
}

}  // namespace

std::string text_argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return {};
  const auto it = args.find(std::string(name));
  // The type is tested first because `get` throws when the value is not a string.
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> number_argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(std::string(name));
  if (it == args.end()) return std::nullopt;
  // Unsigned values are taken before the signed test, which is also true for them:
  // 18446744073709551615 read through `int64_t` would turn negative and be refused. The signed
  // line serves values stored as signed, so 5 passes and -1 gives none, as does the float 5.0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool flag_argument(const Json& args, std::string_view name) {
  if (!args.is_object()) return false;
  const auto it = args.find(std::string(name));
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool is_worker_command(std::string_view command) {
  for (const std::string_view thin : kThinCommands) {
    if (command == thin) return true;
  }
  // Each name here has its own branch in `body`, except `task.start`, which `run_project_command`
  // handles. A name added without a branch would end up in `thin_command`.
  for (const std::string_view own : {"project.sync", "previews.list", "project.preview_link",
                                     "project.preview_delete", "project.delete", "photos.upload", "contacts.import",
                                     "task.start", "task.confirm", "project.publish"}) {
    if (command == own) return true;
  }
  return false;
}

void run_project_command(StudioHost& host, std::string_view command, const Json& args, const Json& reply_id) {
  if (command == "task.start") {
    host.cancel_backup_and_wait(text_argument(args, "slug"));
    host.run_task_start(reply_id, args);
    // The running mark is cleared only after `run_task_start` returns, and the backup is queued
    // after that. Returning here keeps a second reply from being sent for the same `reply_id`.
    host.clear_task_running();
    host.queue_backup(text_argument(args, "slug"), true);
    return;
  }
  host.send_reply(reply_id, body(host, command, args));
}

}  // namespace tq::studio
