/*
 * Picks a dated folder path under the person's Documents and writes files that must be new.
 * new_documents_folder makes the parent folders but only names the last one; write_new_file makes
 * that folder when the first file goes in. Two calls in the same minute with no write between them
 * therefore get the same path. Both report a failure as text.
 */
#include "account_pages/documents_folder.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/time.h"
#include "platform/user_folders.h"

namespace tq::account_pages {

namespace {

constexpr int kMostSuffixes = 99;

std::string two_digits(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Cuts the time down to the minute by integer division. 90,061,000 ms is 90,061 s, so day 1 and
// 3,661 s into it: hour 1, minute 61 % 60 = 1, giving "1970-01-02 0101".
std::string minute_name(uint64_t now_unix_ms) {
  const int64_t seconds = static_cast<int64_t>(now_unix_ms / 1000);
  const base::CivilDate date = base::civil_from_days(seconds / 86'400);
  const int64_t in_day = seconds % 86'400;
  std::string year = std::to_string(date.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two_digits(date.month) + "-" + two_digits(date.day) + " " +
         two_digits(static_cast<unsigned>(in_day / 3'600)) + two_digits(static_cast<unsigned>(in_day / 60 % 60));
}

}  // namespace

Result<std::filesystem::path, std::string> new_documents_folder(std::string_view area, uint64_t now_unix_ms) {
  const auto documents = platform::documents_dir();
  if (!documents) return make_err(std::string("can't find your home folder"));
  const std::filesystem::path parent = *documents / "TavelQuorn" / std::string(area);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return make_err(parent.string() + ": " + ec.message());
  const std::string name = minute_name(now_unix_ms);
  for (int n = 0; n <= kMostSuffixes; ++n) {
    const std::filesystem::path candidate = parent / (n == 0 ? name : name + "-" + std::to_string(n));
    // Looks at the entry itself, not at what a link points to, so a dangling link counts as taken.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return make_err(std::string("too many folders with the same name"));
}

Result<std::filesystem::path, std::string> new_documents_folder(std::string_view area) {
  return new_documents_folder(area, base::now_unix_ms());
}

Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_err(path.parent_path().string() + ": " + ec.message());
  auto written = base::write_new_file(path, text, 0600, /*flush=*/true);
  if (!written.ok()) return make_err(path.string() + ": " + written.error().message());
  return {};
}

}  // namespace tq::account_pages
