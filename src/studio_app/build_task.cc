/*
 * Turns one ask from the page into a request to the service, and the service's events into page
 * messages. run_task_start checks the arguments, replies, and passes a filled TaskRequest to
 * run_ai_task, which posts it. While the stream runs, parse_task_event collects the task id, the
 * site and the outcome in a TaskRun. If the stream ends with an id but no outcome, poll_task asks
 * for it. The command's reply goes out before the run begins, so later failures reach the page as
 * error messages, not replies.
 */
#include "studio_app/build_task.h"

#include "account/ids.h"
#include "base/text.h"
#include "studio/project_meta.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/trash_marks.h"
#include "studio_app/page_messages.h"
#include "studio_app/site_pull.h"
#include "studio_app/site_service.h"

namespace tq::studio_app {
namespace {

// The instructions travel inside the message text, ahead of the owner's words, so longer wording
// here leaves fewer of the kTaskTextUnits for the ask itself.
constexpr std::string_view kReportInstruction =
    "(This is an analytics report project, not a website. Make the report now, before you reply: save it "
    "as one page in index.html so it shows in the preview next to this chat. Use the owner's real numbers "
    "for the site they name (visitors, top pages, where people come from, forms, orders and bookings, "
    "whatever the tools can read), and say which site and which dates it covers at the top. Never invent "
    "or estimate a number; if a figure can't be read, say it was not available. Lead with three plain "
    "sentences about what changed and what to do next, then simple tables or bars made with HTML and CSS "
    "only, no scripts, readable on screen and in print. Never leave bracketed placeholders. Do not "
    "publish it. When it is saved, say in one sentence what it covers. Each report is kept, so the owner "
    "can open it again later.)";
constexpr std::string_view kFlyerInstruction =
    "(This is a PDF or flyer project, not a website. Make it now, before you reply: build one printable "
    "page and save it as index.html so it shows in the preview next to this chat. Do not paste the flyer "
    "into the chat. Use an @page rule for the paper size and print colours that work on a home printer. "
    "No menu, forms or shop. Never leave bracketed placeholders like [Your business name]; use the "
    "details given, and word things so a missing detail is not needed. Do not publish it. When it is "
    "saved, say in one sentence what you made and what they can change. The owner presses Print or save "
    "PDF in the app to get the PDF.)";
constexpr std::string_view kEmailInstruction =
    "(This is an email project, not a website. Make the email now, before you reply: save the complete "
    "email as one page in index.html so it shows in the preview next to this chat. Do not paste the email "
    "into the chat. Use inline styles, a single column about 600 pixels wide and no scripts, so it reads "
    "the same in any mail app, with a subject line at the top of the page. Never leave bracketed "
    "placeholders like [Your business name]; use the details given, and word things so a missing detail "
    "is not needed. When it is saved, say in one sentence what you made and that they can ask for "
    "changes. To send it, ask which site's subscribers should get it if that is not clear, then save the "
    "draft and use the send tool, which gives a link. Show that link to the owner as a markdown link like "
    "[Review and confirm the email](the https link) so they can open it, sign in if asked, read the real "
    "email and press Confirm. Do not publish a website for it.)";

// The text cut before the first character that would pass `units` UTF-16
// code units.
std::string cut_to_utf16_units(std::string_view text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t n = base::decode_utf8_at(text, i, c);
    // Bytes that don't decode are stepped over one at a time; without this the loop would stand
    // still on malformed text.
    if (n == 0) n = 1;
    // A character above U+FFFF takes a surrogate pair in UTF-16. With 7999 of 8000 units used, it
    // would make 8001, so the cut falls before it and the pair is not split.
    const size_t width = c > 0xffff ? 2 : 1;
    if (used + width > units) break;
    used += width;
    i += n;
  }
  return std::string(text.substr(0, i));
}

void send_error(Studio& studio, std::string message) {
  Json event = Json::object();
  event["kind"] = "error";
  event["message"] = std::move(message);
  studio.emit(event);
}

// What the stream has told so far.
struct TaskRun {
  // Comes from a "started" event. Polling needs it, and without it a failed stream ends the run
  // with an error.
  std::optional<std::string> task_id;
  // Slug and name from the latest step that carried a site; a later step replaces them.
  std::optional<std::pair<std::string, std::string>> site;
  // The latest event that counts as an outcome, or else the answer that ended the polling.
  std::optional<Json> final;
};

// A missing or non-string type gives an empty string, which sends the event to the last branch of
// parse_task_event.
std::string type_of(const Json& event) {
  auto it = event.find("type");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sorts one event of the stream. A "result" is kept but not forwarded, because run_ai_task emits
// it itself once the site has been announced; the other types are forwarded as they come.
void parse_task_event(Studio& studio, const live::LiveConfig& config, const TaskRequest& request, TaskRun& run,
                      const Json& event) {
  if (!event.is_object()) return;
  const std::string type = type_of(event);
  auto forward = [&] {
    Json message = Json::object();
    message["kind"] = "event";
    message["ev"] = event;
    studio.emit(message);
  };
  if (type == "step") {
    auto site = event.find("site");
    if (site != event.end() && site->is_object() && site->contains("slug") && (*site)["slug"].is_string()) {
      const std::string slug = (*site)["slug"].get<std::string>();
      const std::string name = (*site)["name"].is_string() ? (*site)["name"].get<std::string>() : std::string();
      run.site = std::make_pair(slug, name);
      announce_pulled_site(studio, config, slug, name, request.earlier_slug);
    }
    forward();
  } else if (type == "started") {
    auto id = event.find("taskId");
    // A "started" event without a string id clears an id set earlier.
    run.task_id = id != event.end() && id->is_string() ? std::optional<std::string>(id->get<std::string>())
                                                        : std::nullopt;
    forward();
  } else if (type == "result") {
    run.final = event;
  } else {
    // An event of another type that has a status counts as an outcome too: {"status":"refused"}
    // without a type is kept as final and also forwarded.
    if (event.contains("status")) run.final = event;
    forward();
  }
}

// Asks for the task's state up to kTaskPolls times, with a pause before each request: 300 pauses
// of 4 seconds make 20 minutes, plus the time the requests take. Returns nothing when the tries
// run out or the service no longer finds the task.
std::optional<Json> poll_task(Studio& studio, const live::LiveConfig& config, const std::string& task_id) {
  const std::string path = "/v1/ai/task/" + account::url_segment(task_id);
  for (int attempt = 0; attempt < kTaskPolls; ++attempt) {
    studio.env().pause(std::chrono::milliseconds(4000));
    auto answer = site_request(studio, config, "GET", path, std::nullopt);
    if (!answer.ok()) {
      // Only this code ends the polling early. Another failure, such as a lost connection, costs
      // one try and the loop goes on.
      if (answer.error().kind == live::LiveError::Kind::kApi && answer.error().code == "live_not_found") break;
      continue;
    }
    if (!answer->is_object()) continue;
    auto status = answer->find("status");
    if (status == answer->end() || !status->is_string()) continue;
    const std::string text = status->get<std::string>();
    // An empty status or "working" means the task is still going. Any other text ends the wait,
    // and the whole answer becomes the outcome.
    if (!text.empty() && text != "working") return std::move(answer).value();
  }
  return std::nullopt;
}

}  // namespace

bool is_photo_path(std::string_view path) {
  constexpr std::string_view kFolder = "photos/";
  if (path.substr(0, kFolder.size()) != kFolder) return false;
  const std::string_view name = path.substr(kFolder.size());
  // The last dot parts the stem from the extension. The stem may hold neither dots nor slashes, so
  // "photos/a.b.jpg" and "photos/../a.jpg" are refused, as is "photos/.jpg" with its empty stem.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (char c : name.substr(0, dot)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  const std::string_view extension = name.substr(dot + 1);
  // The comparison is exact, so "jpeg" and "JPG" are not accepted.
  return extension == "jpg" || extension == "png" || extension == "gif" || extension == "webp" ||
         extension == "avif";
}

std::string_view kind_instruction(std::string_view kind) {
  if (kind == "report") return kReportInstruction;
  if (kind == "flyer") return kFlyerInstruction;
  if (kind == "email") return kEmailInstruction;
  return {};
}

// Builds the body except for the photos, which run_ai_task adds. The text is cut here, with the
// instruction already in front, so an ask that is too long loses its end and keeps the
// instruction.
Json task_request_body(const TaskRequest& request) {
  Json messages = Json::array();
  // The line that introduces the site comes on top of the history limit, so up to 21 messages can
  // be sent.
  if (request.name) {
    messages.push_back(Json{{"role", "user"},
                            {"content", "I am working on my site " + *request.name + " (" + request.slug + ")."}});
  }
  // Only the newest elements are looked at: with 25 of them, first is 5 and elements 5 to 24 are
  // read. Those skipped below for their role or empty content are not replaced by older ones.
  const size_t first = request.history.size() > kTaskHistory ? request.history.size() - kTaskHistory : 0;
  for (size_t i = first; i < request.history.size(); ++i) {
    const Json& element = request.history[i];
    const std::string role = studio::text_argument(element, "role");
    const std::string content = studio::text_argument(element, "content");
    if ((role != "user" && role != "assistant") || content.empty()) continue;
    messages.push_back(Json{{"role", role}, {"content", content}});
  }
  Json body = Json::object();
  body["text"] = cut_to_utf16_units(request.text, kTaskTextUnits);
  body["history"] = std::move(messages);
  body["redo"] = request.redo;
  if (request.redo && request.redo_of) body["redo_of"] = *request.redo_of;
  return body;
}

// Returns only when the task has ended, so the calling thread is taken up for the whole run. Each
// refused ask gets its one reply and returns before anything is sent to the service.
void run_task_start(Studio& studio, const Json& id, const Json& args) {
  const auto config = site_service_settings(studio);
  if (!config.ok()) return studio.send_reply(id, make_err(config.error()));
  const std::string text(base::trim_unicode_space(studio::text_argument(args, "text")));
  if (text.empty()) return studio.send_reply(id, make_err(std::string("Say what you'd like to build.")));
  const std::string slug = studio::text_argument(args, "slug");
  const bool valid = studio::is_valid_slug(slug);
  // An invalid slug does not enter the path. The folder is then the sites root, and the reads
  // below are held back by the same flag.
  const std::filesystem::path folder = studio.sites_root() / (valid ? slug : std::string());
  if (valid && studio::read_trash_marks(folder).trashed >= 1) {
    return studio.send_reply(id, make_err(std::string(studio::kInTrash)));
  }
  const std::optional<studio::Meta> meta = valid ? studio::read_project_meta(folder) : std::nullopt;
  // A project with readable meta decides its own kind and the page's argument is ignored. Without
  // meta the argument counts, and a value outside the four leaves the kind empty, which adds no
  // instruction.
  std::string kind;
  if (meta) {
    kind = studio::normalize_project_kind(meta->kind);
  } else {
    const std::string given = studio::text_argument(args, "kind");
    if (given == "report" || given == "flyer" || given == "email" || given == "site") kind = given;
  }
  TaskRequest request;
  const std::string_view instruction = kind_instruction(kind);
  request.text = instruction.empty() ? text : std::string(instruction) + "\n\n" + text;
  if (auto history = args.is_object() ? args.find("history") : args.end();
      args.is_object() && history != args.end() && history->is_array()) {
    // Copied unfiltered; task_request_body later drops what doesn't fit.
    request.history.assign(history->begin(), history->end());
  }
  if (auto photos = args.is_object() ? args.find("photos") : args.end();
      args.is_object() && photos != args.end() && photos->is_array()) {
    for (const Json& photo : *photos) {
      // The limit counts accepted photos, so refused entries don't use up places.
      if (request.photos.size() == kTaskPhotos) break;
      if (photo.is_string() && is_photo_path(photo.get_ref<const std::string&>())) {
        request.photos.push_back(photo.get<std::string>());
      }
    }
  }
  request.slug = slug;
  // A valid slug sets one of two fields. A project whose synced version is 0 gives its slug as
  // earlier_slug, which goes along with each site announcement; any other gets a name, which makes
  // the request introduce the site. An invalid slug sets neither.
  if (valid && meta && meta->synced_version == 0) {
    request.earlier_slug = slug;
  } else if (valid) {
    request.name = studio::text_argument(args, "name");
  }
  request.redo = studio::flag_argument(args, "redo");
  if (auto redo_of = studio::text_argument(args, "redo_of"); args.is_object() && args.contains("redo_of") &&
                                                   args["redo_of"].is_string()) {
    request.redo_of = redo_of;
  }
  studio.send_reply(id, Json(true));
  run_ai_task(studio, *config, request);
}

// Each path closes with exactly one message, an "error" or a "result", after whatever events were
// forwarded.
void run_ai_task(Studio& studio, const live::LiveConfig& config, const TaskRequest& request) {
  auto token = site_token(studio);
  if (!token.ok()) return send_error(studio, token.error().text());
  Json body = task_request_body(request);
  if (!request.photos.empty()) body["photos"] = request.photos;
  TaskRun run;
  auto streamed = studio::stream_site_task(
      config.base_url, *token, "/v1/ai/task", body,
      [&](const Json& event) { parse_task_event(studio, config, request, run, event); }, site_client_settings(studio));
  // With a task id in hand a broken stream is not an error yet, since the outcome can still be
  // polled for.
  if (!streamed.ok() && !run.task_id) {
    // A token the service turned down is forgotten, but this ask is not sent again.
    if (is_unauthorised(streamed.error())) forget_site_token(studio);
    return send_error(studio, streamed.error().text());
  }
  if (!run.final && run.task_id) run.final = poll_task(studio, config, *run.task_id);
  // Reached when the stream ended with neither an outcome nor an id, and also when polling gave
  // up.
  if (!run.final) return send_error(studio, std::string(kConnectionDropped));
  const Json& outcome = *run.final;
  const bool refused = outcome.contains("status") && outcome["status"] == "refused";
  if (!refused) {
    // The site named by the stream goes before the one in the request. A first ask whose steps
    // named no site has neither, so nothing is announced. The announcement comes before the result
    // message.
    if (run.site) {
      announce_pulled_site(studio, config, run.site->first, run.site->second, request.earlier_slug);
    } else if (request.name) {
      announce_pulled_site(studio, config, request.slug, *request.name, request.earlier_slug);
    }
  }
  Json message = Json::object();
  message["kind"] = "result";
  message["result"] = outcome;
  studio.emit(message);
}

// The id goes into the JSON body here, not into a path, so it is sent without percent-encoding.
Outcome confirm_task_change(Studio& studio, const live::LiveConfig& config, std::string_view task_id) {
  auto answer = site_request(studio, config, "POST", "/v1/ai/confirm", Json{{"id", std::string(task_id)}});
  if (!answer.ok()) return make_err(answer.error().text());
  return std::move(answer).value();
}

}  // namespace tq::studio_app
