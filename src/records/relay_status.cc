/*
 * Turns the relay client's state into JSON and back, in two forms, and judges whether a stored
 * state is still current. For the file, write_relay_status builds the whole text and hands it to
 * an atomic write, while read_relay_status turns a failure at either step into none. That optional
 * can go straight to relay_diagnosis, where age decides between the stored state and a substitute.
 * The status line has a stricter reader, which takes only known words. Reading is driven by field
 * tables but the writers spell the same keys by hand, so a new field needs both.
 */
#include "records/relay_status.h"

#include "records/json/json_writer.h"

namespace tq::records {
namespace {

const json::RecordDesc<RelayStatusFile>& relay_status_record() {
  static const auto desc = json::record<RelayStatusFile>("RelayStatusFile", {
      json::required<&RelayStatusFile::state>("state"),
      json::defaulted<&RelayStatusFile::detail>("detail"),
      json::required<&RelayStatusFile::pid>("pid"),
      json::required<&RelayStatusFile::since_unix_ms>("since_unix_ms"),
      json::required<&RelayStatusFile::updated_unix_ms>("updated_unix_ms"),
  });
  return desc;
}

// The longest start of text of at most max bytes that does not split a
// UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character, so it moves back to that character's lead byte. With max 300 and a
  // three-byte character at bytes 299 to 301, end goes from 300 to 299 and the whole character is
  // left out.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

constexpr std::string_view kRelayLineTag = "[relay-client] ";

struct RelayStatusLine {
  std::string status;
};

const json::RecordDesc<RelayStatusLine>& relay_status_line_record() {
  static const auto desc = json::record<RelayStatusLine>("RelayStatusLine", {
      json::required<&RelayStatusLine::status>("status"),
  });
  return desc;
}

}  // namespace

}  // namespace tq::records

namespace tq::records::json {
// This specialization has to be declared before read_json<RelayStatusLine> is used below, which is
// why the namespace is closed and reopened here.
template <>
struct JsonRead<RelayStatusLine> : RecordRead<RelayStatusLine, relay_status_line_record> {};
}  // namespace tq::records::json

namespace tq::records {

std::string write_relay_status_line(std::string_view state) {
  json::JsonWriter w;
  w.begin_object();
  w.key("status").string(state);
  w.end_object();
  return w.take();
}

// The tag must start the line, its trailing space included, so the bare output of
// write_relay_status_line is refused.
std::optional<std::string> read_relay_status_line(std::string_view line) {
  if (!line.starts_with(kRelayLineTag)) return std::nullopt;
  auto read = json::read_json<RelayStatusLine>(line.substr(kRelayLineTag.size()));
  if (!read.ok()) return std::nullopt;
  const std::string& state = read.value().status;
  if (state != kRelayLineReady && state != kRelayLineConnected && state != kRelayLineNeedsSignIn) return std::nullopt;
  return state;
}

json::JsonResult<RelayStatusFile> read_relay_status_text(std::string_view bytes) {
  return json::read_json<RelayStatusFile>(bytes);
}

std::string write_relay_status_text(const RelayStatusFile& status) {
  json::JsonWriter w;
  w.begin_object();
  w.key("state").string(status.state);
  if (status.detail) w.key("detail").string(cut_at_char_boundary(*status.detail, kRelayDetailMaxBytes));
  w.key("pid").unsigned_integer(status.pid);
  w.key("since_unix_ms").unsigned_integer(status.since_unix_ms);
  w.key("updated_unix_ms").unsigned_integer(status.updated_unix_ms);
  w.end_object();
  return w.take();
}

std::optional<RelayStatusFile> read_relay_status(const std::filesystem::path& data_folder) {
  auto bytes = base::read_file(data_folder / kRelayStatusFile);
  if (!bytes.ok()) return std::nullopt;
  auto status = read_relay_status_text(*bytes);
  if (!status.ok()) return std::nullopt;
  return std::move(status).value();
}

tq::Status<base::FileError> write_relay_status(const std::filesystem::path& data_folder,
                                               const RelayStatusFile& status) {
  // Owner-only: the failure texts in it may name this user's folders.
  return base::write_file_atomic(data_folder / kRelayStatusFile, write_relay_status_text(status), {.mode = 0600});
}

std::optional<RelayDiagnosis> relay_diagnosis(const std::optional<RelayStatusFile>& status, uint64_t now_unix_ms) {
  if (!status) return std::nullopt;
  // The subtraction is unsigned, so a file time ahead of now, as after a clock change, must count
  // as age 0 instead of wrapping to a huge age.
  uint64_t age = now_unix_ms > status->updated_unix_ms ? now_unix_ms - status->updated_unix_ms : 0;
  if (age <= kRelayStatusFreshMs) {
    return RelayDiagnosis{status->state, status->detail, status->since_unix_ms, status->updated_unix_ms};
  }
  // Both times become the last update, the latest moment the client is known to have run; the
  // file's own since time belongs to the old state.
  return RelayDiagnosis{"not_running",
                        "the relay helper last checked in while " + status->state +
                            "; open the TavelQuorn menu, then Connect to ChatGPT, then Connect",
                        status->updated_unix_ms, status->updated_unix_ms};
}

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_RECORD(RelayStatusFile, relay_status_record)
}  // namespace tq::records::json
