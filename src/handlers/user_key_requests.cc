/*
 * Adds a request for a named key to the account's list as one read-change-write cycle under a lock
 * file. The name is checked before anything touches the disk; then the folder is created, the lock
 * taken, the index loaded, changed and saved, and the lock given up on return. Texts supplied with
 * the request are filtered and shortened before they are stored.
 */
#include "handlers/user_key_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "state/user_keys.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds the entries waiting for an answer; one already in the list can still be refreshed when
// the list is full.
constexpr size_t kMaxWanted = 20;
constexpr std::string_view kLockFile = "user-keys.lock";

// Compared as whole names, unlike the prefixes below: "PATH" is refused while "PATH_KEY" passes.
constexpr std::array<std::string_view, 14> kProgramSettings = {
    "IFS",        "ENV",          "PATH",          "HOME",           "USER",           "SHELL",
    "RUBYOPT",    "BASH_ENV",     "PERL5OPT",      "PYTHONPATH",     "NODE_OPTIONS",   "PYTHONSTARTUP",
    "GIT_SSH_COMMAND", "JAVA_TOOL_OPTIONS"};
constexpr std::array<std::string_view, 3> kProgramPrefixes = {"LD_", "DYLD_", "TAVELQUORN_"};

// Control characters, zero-width characters, direction marks and overrides, and the byte order
// mark. Tabs and line breaks lie in the first range, so "a", a line break and "b" become "ab".
bool dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// One UTF-8 character at `i` (a malformed byte counts as itself).
char32_t next_char(std::string_view text, size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length. For E2 80 8B, 0xE2 >> 4 is 14, so three bytes are read: the
  // lead leaves 2, and two shifts by six bits give 0x200B, which dropped() then removes.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut short by the end of the text is taken as a single byte, so the loop below never
  // reads past the end.
  if (i + n > text.size()) n = 1;
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return c;
}

// The lock is the lock file's existence; a file older than 10 seconds was
// left by a program that died and is taken over.
class ListLock {
 public:
  static Result<ListLock, std::string> take(const fs::path& folder) {
    const fs::path path = folder / kLockFile;
    const auto started = Clock::now();
    while (true) {
      // O_EXCL makes creation fail when the file exists, so only one program can succeed. The
      // descriptor isn't needed afterwards, because the file's presence is the lock.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return ListLock(path);
      }
      if (errno != EEXIST) return make_err("Couldn't lock the list of keys: " + std::string(std::strerror(errno)));
      std::error_code ec;
      const auto modified = fs::last_write_time(path, ec);
      // If the time can't be read, for instance because the holder has just removed the file, the
      // file counts as fresh and the loop waits and tries again.
      if (!ec && fs::file_time_type::clock::now() - modified > std::chrono::seconds(10)) {
        fs::remove(path, ec);
        continue;
      }
      if (Clock::now() - started > std::chrono::seconds(3)) {
        return make_err(std::string("The list of keys is busy. Try again in a moment."));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The source is left with an empty path, so its destructor doesn't remove the file that the new
  // object now stands for.
  ListLock(ListLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~ListLock() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }

 private:
  explicit ListLock(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Gives the list an id once, when it first holds a saved key; a list with only wanted entries
// stays without one. The id is the time in nanoseconds and the process id, both in hexadecimal, at
// most 26 bytes with its terminator.
void assign_list_id_when_due(state::user_keys::Index& index) {
  if (!index.list_id.empty() || index.saved.empty()) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t nanos =
      since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  char id[48];
  std::snprintf(id, sizeof id, "%llx-%x", static_cast<unsigned long long>(nanos), static_cast<unsigned>(::getpid()));
  index.list_id = id;
}

}  // namespace

std::optional<std::string> validate_key_name(std::string_view name) {
  // The length test comes first, so name[0] isn't read for an empty name.
  bool shaped = name.size() >= 2 && name.size() <= 64 && name[0] >= 'A' && name[0] <= 'Z';
  for (char c : name) shaped = shaped && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!shaped) {
    return "That isn't a key name. Use capitals, digits and underscores, starting with a letter, like OPENAI_API_KEY.";
  }
  bool reserved = false;
  for (std::string_view n : kProgramSettings) reserved = reserved || name == n;
  for (std::string_view p : kProgramPrefixes) reserved = reserved || name.starts_with(p);
  if (reserved) {
    return std::string(name) + " is a name programs use for their own settings, so it can't be a key. Pick another name.";
  }
  return std::nullopt;
}

// The limit counts kept characters, not bytes and not dropped ones. Trimming comes last, so the
// result can be shorter than the limit even for a long text.
std::string clean_request_text(std::string_view text, size_t limit) {
  std::string kept;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < limit;) {
    const size_t start = i;
    const char32_t c = next_char(text, i);
    if (dropped(c)) continue;
    kept.append(text.substr(start, i - start));
    ++chars;
  }
  return std::string(base::trim_unicode_space(kept));
}

Result<bool, std::string> request_user_key(const fs::path& account_dir, std::string_view name,
                                           std::string_view reason, std::string_view asked_by) {
  if (auto refused = validate_key_name(name)) return make_err(std::move(*refused));
  std::error_code ec;
  fs::create_directories(account_dir, ec);
  if (ec) return make_err(ec.message());
  // Held until the function returns: a change made by another program between the load and the
  // save would otherwise be overwritten.
  auto lock = ListLock::take(account_dir);
  if (!lock.ok()) return make_err(std::move(lock).error());
  auto loaded = state::user_keys::load_index_file(account_dir);
  if (!loaded.ok()) return make_err(loaded.error().message);
  state::user_keys::Index index = std::move(loaded).value();
  bool saved = false;
  for (const auto& entry : index.saved) saved = saved || entry.name == name;
  if (!saved) {
    bool waiting = false;
    for (const auto& entry : index.wanted) waiting = waiting || entry.name == name;
    if (!waiting && index.wanted.size() >= kMaxWanted) {
      return make_err(std::string(
          "Too many keys are already being waited for. The owner needs to answer those first, in the TavelQuorn menu "
          "under Keys."));
    }
    // A repeated request is erased and appended again, so it carries the new reason, time and
    // asker and moves to the end.
    std::erase_if(index.wanted, [&](const auto& entry) { return entry.name == name; });
    index.wanted.push_back(state::user_keys::Wanted{std::string(name), clean_request_text(reason, 200),
                                                    unix_now_secs(), clean_request_text(asked_by, 60)});
  }
  // Reached for a key that is already saved too, so the file is rewritten even when no entry
  // changed.
  assign_list_id_when_due(index);
  auto written = state::user_keys::save_index_file(account_dir, index);
  if (!written.ok()) return make_err(written.error().message);
  return saved;
}

}  // namespace tq::handlers
