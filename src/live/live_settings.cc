/*
 * Finds the Live settings in the first source that is present: the environment, then live.json,
 * then the default endpoint through a signed-in account. A source that is present decides alone,
 * so a bad one turns Live off and does not fall through to the next. Settings from the environment
 * and from the file both end in validate, which trims them and refuses an unusable endpoint or a
 * missing way to sign in.
 */
#include "live/live_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "http/service_address.h"
#include "records/json/json_read.h"
#include "records/live_records.h"

namespace tq::live {
namespace {

// More than any settings file needs; a larger one is not ours.
constexpr size_t kLiveFileCap = 1 << 20;

// The file's bytes, read through one descriptor that is also the one
// narrowed when others may read it.
std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // test below then turns such a path away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kLiveFileCap) {
    // Mode 0644 & 077 leaves 044, so the file is narrowed; 0600 leaves 0. The mode is changed only
    // for a file this user owns, and a failed change does not stop the read.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
      if (::fchmod(fd, 0600) == 0) {
        base::log_line("{} could be read by other users; it may hold your Live token, so it is now owner-only",
                       path.string());
      }
    }
    std::string out;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // The result is set only at end of file. A read error or a file that outgrows the cap leaves
      // it empty, so a cut-off file is never parsed as a whole one.
      if (n == 0) {
        bytes = std::move(out);
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
      // The size seen by fstat can be out of date by now, as the file may grow while it is read.
      if (out.size() > kLiveFileCap) break;
    }
  }
  ::close(fd);
  return bytes;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "http://127.0.0.1" or "http://localhost" followed by ":", "/" or nothing,
// and the host that a URL parser finds is that same host: text such as
// "http://localhost:80@elsewhere" names another host and is refused.
bool is_local_http(std::string_view url) {
  for (std::string_view prefix : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!begins_with(url, prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/') return false;
    const auto parsed = http::parse_service_address(url);
    return parsed && parsed->scheme == "http" && !parsed->has_user_info &&
           base::ascii_lower(parsed->host) == base::ascii_lower(prefix.substr(7));
  }
  return false;
}

}  // namespace

std::optional<LiveConfig> LiveConfig::load(const std::filesystem::path& account_folder) {
  // The URL variable alone switches to the environment. Without it the other two variables are not
  // even read.
  if (auto url = base::env_text_now("TAVELQUORN_LIVE_URL")) {
    const std::string token = base::env_text_now("TAVELQUORN_LIVE_TOKEN").value_or("");
    const bool use_account = base::env_text_now("TAVELQUORN_LIVE_USE_ACCOUNT") == std::optional<std::string>("1");
    return validate(*url, token, use_account);
  }
  return from_file_or_account(account_folder / kLiveFileName, account_folder);
}

std::optional<LiveConfig> LiveConfig::from_file_or_account(const std::filesystem::path& live_json,
                                                           const std::filesystem::path& account_folder) {
  struct stat st {};
  // Existence decides here, not content: an unreadable, invalid or disabled live.json gives none
  // even when an account is signed in. stat follows links, so a dangling link counts as no file.
  if (::stat(live_json.c_str(), &st) == 0) return parse_file(live_json);
  if (account_signed_in(account_folder)) return LiveConfig{std::string(kLiveDefaultEndpoint), "", true};
  return std::nullopt;
}

std::optional<LiveConfig> LiveConfig::parse_file(const std::filesystem::path& live_json) {
  const auto bytes = read_settings_file(live_json);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto file = records::read_live_file(*bytes);
  if (!file.ok() || !file->enabled) return std::nullopt;
  const std::string url = file->endpoint.value_or(std::string(kLiveDefaultEndpoint));
  // A blank token in the file implies the account, so a file that names no token still passes the
  // sign-in test in validate.
  const bool use_account = file->use_account || base::trim_unicode_space(file->token).empty();
  return validate(url, file->token, use_account);
}

std::optional<LiveConfig> LiveConfig::validate(std::string_view url, std::string_view token, bool use_account) {
  std::string_view base_url = base::trim_unicode_space(url);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string_view trimmed_token = base::trim_unicode_space(token);
  if (trimmed_token.empty() && !use_account) return std::nullopt;
  if (!begins_with(base_url, "https://") && !is_local_http(base_url)) return std::nullopt;
  return LiveConfig{std::string(base_url), std::string(trimmed_token), use_account};
}

// A missing, unreadable or malformed account file counts as signed out. Only the id is looked at,
// so true does not promise that a Live token can be fetched.
bool account_signed_in(const std::filesystem::path& account_folder) {
  auto bytes = base::read_file(account_folder / "account.json");
  if (!bytes.ok()) return false;
  auto value = records::json::read_json_value(*bytes);
  if (!value.ok() || !value->is_object()) return false;
  auto id = value->find("account_id");
  return id != value->end() && id->is_string() && !id->get_ref<const std::string&>().empty();
}

}  // namespace tq::live
