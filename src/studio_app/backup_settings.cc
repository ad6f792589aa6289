/*
 * Keeps the backup switch and the time of the last good pass in one JSON file, and builds the
 * status the page shows. Readers take no lock, because a write replaces the whole file at once;
 * writers share a lock around reading, changing and replacing it. The status joins that file with
 * the worker's in-memory fields and the list of waiting projects.
 */
#include "studio_app/backup_settings.h"

#include <mutex>
#include <system_error>

#include "base/atomic_file.h"
#include "studio_app/backup_waiting.h"

namespace tq::studio_app {
namespace {

constexpr std::string_view kFileName = "studio_backup.json";

std::mutex& settings_write_lock() {
  static std::mutex lock;
  return lock;
}

// Accepts a whole number in either JSON form and turns the rest into 0: -5, 1.5 and "12" all count
// as no good pass yet.
uint64_t file_last_ok(const Json& settings) {
  auto it = settings.find("lastOk");
  if (it == settings.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() > 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

}  // namespace

Json read_backup_settings(const std::filesystem::path& account_folder) {
  auto bytes = base::read_file(account_folder / std::string(kFileName));
  if (!bytes.ok()) return Json{{"on", true}};
  // The last argument turns off exceptions: broken text gives a discarded value, which is not an
  // object and so reads as off.
  Json parsed = Json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) return Json{{"on", false}};
  auto on = parsed.find("on");
  if (on == parsed.end() || !on->is_boolean()) return Json{{"on", false}};
  return parsed;
}

bool backup_auto_on(const std::filesystem::path& account_folder) {
  const Json settings = read_backup_settings(account_folder);
  auto on = settings.find("on");
  return on != settings.end() && on->is_boolean() && on->get<bool>();
}

Status<std::string> write_backup_setting(const std::filesystem::path& account_folder, std::string_view key,
                                         const Json& value) {
  // The lock covers the read as well. Otherwise two writers could start from the same contents,
  // and the later one would drop the other's key.
  std::lock_guard lock(settings_write_lock());
  // For a damaged file this starts from "on": false, so saving only lastOk also writes that switch
  // position down.
  Json settings = read_backup_settings(account_folder);
  settings[std::string(key)] = value;
  std::error_code ec;
  std::filesystem::create_directories(account_folder, ec);
  if (ec) return make_err(ec.message());
  auto written = base::write_file_atomic(account_folder / std::string(kFileName), settings.dump());
  if (!written.ok()) return make_err(written.error().message());
  return {};
}

Json backup_auto_status(const Studio& studio) {
  const Json settings = read_backup_settings(studio.env().account_folder);
  // Gathered before the status lock is taken, so the worker does not wait on it while folders are
  // scanned.
  const std::vector<std::string> waiting = projects_waiting_for_backup(studio);
  std::lock_guard lock(studio.backup_status.mutex);
  auto on = settings.find("on");
  Json status = Json::object();
  status["on"] = on != settings.end() && on->is_boolean() && on->get<bool>();
  status["code"] = studio.backup_status.value.code;
  status["lastOk"] = std::max(studio.backup_status.value.last_ok, file_last_ok(settings));
  status["waiting"] = waiting;
  status["problem"] = studio.backup_status.value.problem.empty() ? Json(nullptr)
                                                                 : Json(studio.backup_status.value.problem);
  return status;
}

}  // namespace tq::studio_app
