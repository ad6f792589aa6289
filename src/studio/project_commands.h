// The bodies of the studio page's slow commands, each run on a thread of
// its own that the studio program starts: the arguments read, the checks
// that come before any work (the project in the trash, Live switched off),
// the work handed to the program's operation, and exactly one answer sent
// (but for task.start, whose operation answers itself). What the bodies
// call lives in the studio program, behind `StudioHost`; the program's
// command table sends every worker command here. Takes no lock of its own;
// touches only a project's trash marks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "live/live_settings.h"

namespace tq::studio {

using CommandAnswer = Result<nlohmann::ordered_json, std::string>;

inline constexpr std::string_view kInTrash = "This project is in the Trash. Restore it first.";
inline constexpr std::string_view kLiveOff =
    "Live is switched off on this computer, or this computer isn't signed in to TavelQuorn.";
inline constexpr std::string_view kProjectBusy =
    "This project is busy with another backup, restore or delete. Wait for it to finish, then try again.";

// A picture the page sent for the site service, decoded and checked.
struct PhotoUpload {
  std::string name;
  std::string type;
  std::string data;
};

// What the studio program gives the command bodies.
class StudioHost {
 public:
  virtual ~StudioHost() = default;
  virtual std::filesystem::path sites_root() const = 0;
  virtual void send_reply(const nlohmann::ordered_json& reply_id, const CommandAnswer& answer) = 0;
  // Runs `work` unless `key` is claimed already (then kProjectBusy).
  virtual CommandAnswer claim_project(const std::string& key, const std::function<CommandAnswer()>& work) = 0;
  virtual void cancel_backup_and_wait(const std::string& slug) = 0;
  virtual void finish_pending_renames(const std::string& slug) = 0;
  virtual void queue_backup(const std::string& slug, bool urgent) = 0;
  virtual void clear_task_running() = 0;
  // The Live settings read afresh; none when Live is off or not signed in.
  virtual std::optional<live::LiveConfig> live_settings() = 0;
  // The operations.
  virtual CommandAnswer pull_site_files(const live::LiveConfig& live, const std::string& slug,
                                        const std::string& name) = 0;
  virtual CommandAnswer list_live_projects(const live::LiveConfig& live) = 0;
  virtual CommandAnswer previews_from_projects(const nlohmann::ordered_json& projects) = 0;
  virtual CommandAnswer request_preview_link(const live::LiveConfig& live, const std::string& slug,
                                             std::optional<uint64_t> version) = 0;
  virtual CommandAnswer delete_project_preview(const live::LiveConfig& live, const std::string& slug,
                                               uint64_t version) = 0;
  virtual CommandAnswer purge_trashed_project(const std::string& slug) = 0;
  // trash.list, trash.restore, ..., backup.restart: the whole args.
  virtual CommandAnswer thin_command(const std::string& command, const nlohmann::ordered_json& args) = 0;
  virtual Result<std::vector<PhotoUpload>, std::string> upload_photos(const nlohmann::ordered_json& args) = 0;
  virtual CommandAnswer photo_upload_body(const live::LiveConfig& live, const std::vector<PhotoUpload>& photos) = 0;
  virtual CommandAnswer import_contacts(const live::LiveConfig& live, const std::string& slug, const std::string& csv,
                                        bool attested) = 0;
  // Answers the page itself and streams the task's progress.
  virtual void run_task_start(const nlohmann::ordered_json& reply_id, const nlohmann::ordered_json& args) = 0;
  virtual CommandAnswer confirm_task_change(const live::LiveConfig& live, const std::string& task_id) = 0;
  virtual CommandAnswer publish_version(const live::LiveConfig& live, const std::string& slug,
                                        std::optional<uint64_t> version) = 0;
};

// A text argument; missing or not a string reads as "".
std::string text_argument(const nlohmann::ordered_json& args, std::string_view name);
// A JSON number that is a non-negative integer; anything else is none.
std::optional<uint64_t> number_argument(const nlohmann::ordered_json& args, std::string_view name);
// A JSON boolean; anything else is false.
bool flag_argument(const nlohmann::ordered_json& args, std::string_view name);
inline std::optional<uint64_t> version_argument(const nlohmann::ordered_json& args) {
  return number_argument(args, "version");
}
inline bool attested_argument(const nlohmann::ordered_json& args) { return flag_argument(args, "attested"); }

// True for the commands this runs (project.sync, ..., project.publish).
bool is_worker_command(std::string_view command);

// Runs one command's body and sends its answer.
void run_project_command(StudioHost& host, std::string_view command, const nlohmann::ordered_json& args,
                         const nlohmann::ordered_json& reply_id);

}  // namespace tq::studio
