// The AI build tasks of the studio's chat: `task.start` checks the ask,
// puts the instruction of the project's kind in front of it, sends it with
// the recent conversation, follows the service's event stream (polling the
// task when the stream ends early), hands every event to the page, brings
// the site's files into the project folder and reports the outcome; and
// `task.confirm` approves a change a task asked the owner to confirm. The
// task id is percent-encoded before it enters a path. Touches the network
// and, through the site pull, the project folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "live/live_settings.h"
#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr size_t kTaskTextUnits = 8000;
inline constexpr size_t kTaskHistory = 20;
inline constexpr size_t kTaskPhotos = 10;
inline constexpr int kTaskPolls = 300;
inline constexpr std::string_view kConnectionDropped =
    "The connection dropped before it finished. Ask again and it will pick up from your site as it is now.";

struct TaskRequest {
  std::string text;
  std::vector<Json> history;
  std::vector<std::string> photos;
  std::optional<std::string> name;
  std::string slug;
  std::optional<std::string> earlier_slug;
  bool redo = false;
  std::optional<std::string> redo_of;
};

// "photos/<a-z0-9- stem>.<jpg|png|gif|webp|avif>".
bool is_photo_path(std::string_view path);
// The instruction of a kind ("report", "flyer", "email"), empty for a site.
std::string_view kind_instruction(std::string_view kind);
// "text", "history", "redo" and, with redo, "redo_of".
Json task_request_body(const TaskRequest& request);

// The checks and the request; the reply, then the task's page messages.
void run_task_start(Studio& studio, const Json& id, const Json& args);
// Runs the task to its end, telling the page through the studio's sink.
void run_ai_task(Studio& studio, const live::LiveConfig& config, const TaskRequest& request);
Outcome confirm_task_change(Studio& studio, const live::LiveConfig& config, std::string_view task_id);

}  // namespace tq::studio_app
