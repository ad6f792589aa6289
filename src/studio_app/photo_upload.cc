/*
 * Turns the page's base64 pictures into bytes, packs them into one multipart form and posts it
 * with the site token; contact lists take the shorter way through the shared JSON request.
 * `upload_photos` checks and decodes without the network, and its batch is what
 * `upload_photo_batch` expects, though that checks the limits again. Refusals and failures come
 * back as text for the user, and a service's own error message is preferred to a general one.
 */
#include "studio_app/photo_upload.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/base64.h"
#include "base/text.h"
#include "http/http_transport.h"
#include "http/service_address.h"
#include "records/json/json_strict_value.h"
#include "studio/project_paths.h"
#include "studio_app/page_messages.h"
#include "studio_app/site_service.h"

namespace tq::studio_app {
namespace {

constexpr std::string_view kPhotoTypes[] = {"image/jpeg", "image/png", "image/webp", "image/gif", "image/avif"};
constexpr auto kPhotoTimeLimit = std::chrono::seconds(120);

// Walks the name by whole UTF-8 characters: a byte that does not decode is skipped alone, and
// other characters outside the dropped set are kept. The result stands between quotes in a header
// line, so a quote or line break would end it early. `a"b/c.png` becomes `abc.png`, and a name
// with nothing left becomes `picture`.
std::string form_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    size_t n = base::decode_utf8_at(name, i, c);
    if (n == 0) {
      ++i;
      continue;
    }
    const bool dropped = c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == '"' || c == '/' || c == '\\';
    if (!dropped) out.append(name.substr(i, n));
    i += n;
  }
  return out.empty() ? "picture" : out;
}

// Keeps only characters that a media type needs, so the value cannot break out of its header line,
// even for a batch that did not pass through `upload_photos`.
std::string form_type(std::string_view type) {
  std::string out;
  for (char c : type) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.' || c == '/') {
      out += c;
    }
  }
  return out;
}

struct PhotoReply {
  long status = 0;
  std::string body;
};

// An error means that the exchange itself failed; a 401 or 500 is a successful result here, and
// the caller must look at the status.
Result<PhotoReply, std::string> send_photo_request(const Studio& studio, const live::LiveConfig& config,
                                                   const std::string& boundary, const std::string& body,
                                                   const std::string& token) {
  const http::HttpAgent agent(studio.env().transport, kPhotoTimeLimit, false);
  http::ViewBody request_body(body);
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.base_url + "/v1/photos";
  request.headers = {"Authorization: Bearer " + token, "Content-Type: multipart/form-data; boundary=" + boundary};
  request.body = &request_body;
  // Caps the answer at 1 MiB; it is a short JSON text, not picture data.
  request.read_limit = 1 << 20;
  auto reply = agent.perform(request, http::AddressRules{http::is_loopback_base(config.base_url)});
  if (!reply.ok()) return make_err(std::move(reply).error());
  return PhotoReply{reply->status, std::move(reply->body)};
}

}  // namespace

// Stops at the first bad file, so a batch is complete or absent. An empty list passes with an
// empty batch, which `upload_photo_batch` then refuses.
Result<std::vector<PhotoUpload>, std::string> upload_photos(const Json& args) {
  const auto files = args.is_object() ? args.find("files") : args.end();
  if (!args.is_object() || files == args.end() || !files->is_array()) {
    return make_err(std::string("No pictures were sent."));
  }
  if (files->size() > kMaxPhotos) return make_err(std::string("Up to ten pictures at a time."));
  std::vector<PhotoUpload> batch;
  for (const Json& element : *files) {
    PhotoUpload photo;
    photo.name = studio::text_argument(element, "name");
    photo.type = studio::text_argument(element, "type");
    bool known = false;
    // The match is exact, so `image/jpg` or `IMAGE/PNG` is refused.
    for (std::string_view type : kPhotoTypes) known = known || photo.type == type;
    if (!known) return make_err(photo.name + " is not a JPG, PNG, WebP, GIF or AVIF picture.");
    auto data = base::decode_base64(studio::text_argument(element, "data"));
    if (!data) return make_err(photo.name + " could not be read.");
    // The limit is on the decoded bytes, not on the longer base64 text; exactly 10485760 bytes
    // still pass.
    if (data->size() > kMaxPhotoBytes) return make_err(photo.name + " is over 10 MB.");
    photo.data = std::move(*data);
    batch.push_back(std::move(photo));
  }
  return batch;
}

std::string photo_boundary() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0
                                       : static_cast<uint64_t>(
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // The process id goes into the upper half, so two processes reading the same clock value get
  // different digits. With 0 nanoseconds and process id 1 the digits are 0000000100000000.
  const uint64_t mixed = nanos ^ (static_cast<uint64_t>(::getpid()) << 32);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(mixed));
  return std::string("----tqstudio") + digits;
}

std::string photo_upload_body(const std::string& boundary, const std::vector<PhotoUpload>& batch) {
  std::string body;
  for (const PhotoUpload& photo : batch) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"photos\"; filename=\"" + form_file_name(photo.name) + "\"\r\n";
    body += "Content-Type: " + form_type(photo.type) + "\r\n\r\n";
    body += photo.data;
    // This line break belongs to the next boundary, not to the picture, so the receiver gets the
    // data at its exact length.
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

Outcome upload_photo_batch(Studio& studio, const live::LiveConfig& config, const std::vector<PhotoUpload>& batch) {
  if (batch.empty()) return make_err(std::string("No pictures were sent."));
  bool too_big = batch.size() > kMaxPhotos;
  for (const PhotoUpload& photo : batch) too_big = too_big || photo.data.size() > kMaxPhotoBytes;
  if (too_big) return make_err(std::string("Up to ten pictures at a time, each under 10 MB."));
  // The form is built once and its boundary kept, because the header must name the one used in the
  // body and a second attempt sends both again.
  const std::string boundary = photo_boundary();
  const std::string body = photo_upload_body(boundary, batch);
  auto token = site_token(studio);
  if (!token.ok()) return make_err(token.error().text());
  auto reply = send_photo_request(studio, config, boundary, body, *token);
  // A 401 may mean that the remembered token is stale, so it is dropped and the request is sent
  // once more with a newly obtained one. A second 401 is handled below like other failed statuses,
  // so this cannot loop.
  if (reply.ok() && reply->status == 401) {
    forget_site_token(studio);
    token = site_token(studio);
    if (!token.ok()) return make_err(token.error().text());
    reply = send_photo_request(studio, config, boundary, body, *token);
  }
  if (!reply.ok()) return make_err("Could not reach TavelQuorn: " + reply.error());
  // Read before the status is judged, since a failed request can carry its message in the same
  // JSON. Unreadable text becomes a discarded value, which is an error only when the status was a
  // success.
  auto read = records::json::read_strict_json_value(reply->body);
  const Json parsed = read.ok() ? std::move(read).value() : Json(Json::value_t::discarded);
  if (reply->status < 200 || reply->status >= 300) {
    const Json::json_pointer pointer("/error/message");
    if (!parsed.is_discarded() && parsed.contains(pointer) && parsed[pointer].is_string()) {
      return make_err(parsed[pointer].get<std::string>());
    }
    return make_err(std::string("The pictures did not upload. Try again."));
  }
  if (parsed.is_discarded()) return make_err(std::string("The service gave an answer this app did not understand."));
  return parsed;
}

Outcome import_contacts(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        const std::string& csv, bool attested) {
  // The slug becomes part of the request path, so it is checked before the address is built.
  if (!studio::is_valid_slug(slug)) return make_err(std::string("Choose which site's list to add them to."));
  if (csv.size() > kMaxContactsBytes) return make_err(std::string("That file is too big. Contact lists are up to 1 MB."));
  auto answer = site_request(studio, config, "POST", "/v1/projects/" + std::string(slug) + "/mail/import",
                             Json{{"csv", csv}, {"attested", attested}});
  if (!answer.ok()) return make_err(answer.error().text());
  return std::move(answer).value();
}

}  // namespace tq::studio_app
