/*
 * Turns replies of the hosted service and the bytes of its settings file into typed records, and
 * builds the texts shown for them. Each record type has a description, built on first use and kept
 * from then on, which the read_json calls reach through the registrations at the end. The
 * functions keep no other state and report faults through their results.
 */
#include "records/live_records.h"

#include "base/text.h"

namespace tq::records {
namespace {

const json::RecordDesc<ErrorDetail>& error_detail_record() {
  static const auto desc = json::record<ErrorDetail>("ErrorDetail", {
      json::required<&ErrorDetail::code>("code"),
      json::required<&ErrorDetail::message>("message"),
  });
  return desc;
}

const json::RecordDesc<ErrorBody>& error_body_record() {
  static const auto desc = json::record<ErrorBody>("ErrorBody", {
      json::required<&ErrorBody::error>("error"),
  });
  return desc;
}

const json::RecordDesc<LaunchOutcome>& launch_outcome_record() {
  static const auto desc = json::record<LaunchOutcome>("LaunchOutcome", {
      json::required<&LaunchOutcome::project_id>("project_id"),
      json::required<&LaunchOutcome::name>("name"),
      json::required<&LaunchOutcome::slug>("slug"),
      json::required<&LaunchOutcome::url>("url"),
      json::required<&LaunchOutcome::version>("version"),
      json::required<&LaunchOutcome::files>("files"),
      json::required<&LaunchOutcome::total_bytes>("total_bytes"),
      json::required<&LaunchOutcome::status>("status"),
      json::required<&LaunchOutcome::first_launch>("first_launch"),
      json::required<&LaunchOutcome::summary>("summary"),
  });
  return desc;
}

const json::RecordDesc<LiveFile>& live_file_record() {
  // No key is required here, unlike in the three records above, so a settings file may leave out
  // what it does not set.
  static const auto desc = json::record<LiveFile>("LiveFile", {
      json::defaulted<&LiveFile::enabled>("enabled"),
      json::defaulted<&LiveFile::endpoint>("endpoint"),
      json::defaulted<&LiveFile::token>("token"),
      json::defaulted<&LiveFile::use_account>("use_account"),
  });
  return desc;
}

}  // namespace

json::JsonResult<ErrorBody> read_error_body(std::string_view text) { return json::read_json<ErrorBody>(text); }

LiveServiceError live_http_error(uint16_t status, std::string_view body) {
  // The emptied body fails to parse, which leads to the status fallback below. A parsed code
  // "quota" would become "live_quota".
  if (!base::is_valid_utf8(body)) body = {};
  auto parsed = read_error_body(body);
  if (parsed.ok()) return {"live_" + parsed->error.code, parsed->error.message};
  return {"live_error", "TavelQuorn Live answered with HTTP " + std::to_string(status)};
}

std::string launch_summary_text(const LaunchOutcome& outcome, std::string_view source) {
  // Rounds up through the remainder instead of adding 1023 first, which could overflow near the
  // top of uint64_t. 2048 bytes give 2, 2049 give 3, and 0 gives 0.
  uint64_t kb = outcome.total_bytes / 1024 + (outcome.total_bytes % 1024 != 0 ? 1 : 0);
  return "TavelQuorn Live project: " + outcome.name + "\nurl: " + outcome.url + "\nproject_id: " + outcome.project_id +
         "\nslug: " + outcome.slug + "\nversion: " + std::to_string(outcome.version) + "\nstatus: " + outcome.status +
         "\nsource: " + std::string(source) + "\nfiles: " + std::to_string(outcome.files) + " (" + std::to_string(kb) +
         " KB)\nTo update it, launch again with the same name.";
}

std::optional<size_t> launch_outcome_match_field(std::string_view key) {
  // Positions follow the order of the fields in launch_outcome_record, from "project_id" at 0 to
  // "summary" at 9; reordering that list changes what callers get. A negative index means no field
  // has the key.
  int index = launch_outcome_record().find(key);
  if (index < 0) return std::nullopt;
  return static_cast<size_t>(index);
}

json::JsonResult<LaunchOutcome> read_launch_outcome(std::string_view body) {
  return json::read_json<LaunchOutcome>(body, {json::JsonReader::Positions::kStream});
}

json::JsonResult<LiveFile> read_live_file(std::string_view bytes) { return json::read_json<LiveFile>(bytes); }

}  // namespace tq::records

namespace tq::records::json {
// The record functions sit in an unnamed namespace of tq::records, so they can be named here but
// not from other source files.
TQ_JSON_READ_RECORD(ErrorDetail, error_detail_record)
TQ_JSON_READ_RECORD(ErrorBody, error_body_record)
TQ_JSON_READ_RECORD(LaunchOutcome, launch_outcome_record)
TQ_JSON_READ_RECORD(LiveFile, live_file_record)
}  // namespace tq::records::json
