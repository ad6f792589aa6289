#include "studio/project_commands.h"

#include <array>

#include "studio/project_paths.h"
#include "studio/trash_marks.h"

namespace tq::studio {
namespace {

using Json = nlohmann::ordered_json;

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

bool in_trash(const StudioHost& host, const std::string& slug) {
  return is_valid_slug(slug) && read_trash_marks(host.sites_root() / slug).trashed > 0;
}

CommandAnswer body(StudioHost& host, std::string_view command, const Json& args) {
  const std::string slug = text_argument(args, "slug");
  if (command == "project.sync") {
    if (auto refused = project_check(host, slug)) return *refused;
    return host.claim_project("dir:" + slug, [&]() -> CommandAnswer {
      if (!host.live_available()) return message(kLiveOff);
      return host.pull_site_files(slug, text_argument(args, "name"));
    });
  }
  if (command == "previews.list") {
    if (!host.live_available()) return message(kLiveOff);
    return host.previews();
  }
  if (command == "project.preview_link") {
    host.cancel_backup_and_wait(slug);
    if (auto refused = project_check(host, slug)) return *refused;
    host.finish_pending_renames(slug);
    if (!host.live_available()) return message(kLiveOff);
    return host.request_preview_link(slug, version_argument(args));
  }
  if (command == "project.preview_delete") {
    if (!host.live_available()) return message(kLiveOff);
    return host.delete_project_preview(slug, version_argument(args).value_or(0));
  }
  if (command == "project.delete") {
    host.cancel_backup_and_wait(slug);
    if (!in_trash(host, slug)) return message("Move it to the Trash first.");
    return host.purge_trashed_project(slug);
  }
  if (command == "photos.upload") {
    auto decoded = host.upload_photos(args);
    if (!decoded.ok()) return decoded;
    if (!host.live_available()) return message(kLiveOff);
    return decoded;
  }
  if (command == "contacts.import") {
    if (!host.live_available()) return message(kLiveOff);
    return host.import_contacts(slug, text_argument(args, "csv"), attested_argument(args));
  }
  if (command == "task.confirm") {
    if (!host.live_available()) return message(kLiveOff);
    return host.confirm_task_change(text_argument(args, "id"));
  }
  if (command == "project.publish") {
    if (auto refused = project_check(host, slug)) return *refused;
    host.finish_pending_renames(slug);
    CommandAnswer answer = host.live_available() ? host.publish_version(slug, version_argument(args))
                                                 : message(kLiveOff);
    host.queue_backup(slug, true);
    return answer;
  }
  return host.thin_command(std::string(command), args);
}

}  // namespace

std::string text_argument(const Json& args, const char* name) {
  if (!args.is_object()) return {};
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> version_argument(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("version");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

bool attested_argument(const Json& args) {
  if (!args.is_object()) return false;
  const auto it = args.find("attested");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool is_worker_command(std::string_view command) {
  for (const std::string_view thin : kThinCommands) {
    if (command == thin) return true;
  }
  for (const std::string_view own : {"project.sync", "previews.list", "project.preview_link",
                                     "project.preview_delete", "project.delete", "photos.upload", "contacts.import",
                                     "task.start", "task.confirm", "project.publish"}) {
    if (command == own) return true;
  }
  return false;
}

void run_project_command(StudioHost& host, std::string_view command, const Json& args, uint64_t reply_id) {
  if (command == "task.start") {
    host.cancel_backup_and_wait(text_argument(args, "slug"));
    host.run_task_start(reply_id, args);
    host.clear_task_running();
    host.queue_backup(text_argument(args, "slug"), true);
    return;
  }
  host.send_reply(reply_id, body(host, command, args));
}

}  // namespace tq::studio
