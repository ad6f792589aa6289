// The user's key list "user-keys.json" in the account folder and every
// change made to it: asking for a key, recording a saved or removed key,
// the local-only flag, and programs' grants and asks. The daemon's secret
// tools, the tray, the key sync and the secrets tool share the file, so
// each change creates the folder, holds the lock on "user-keys.lock" from
// before its read until after its write, and replaces the file through
// a temporary file and a rename; plain reads take no lock. Key values are
// never here (they live in the key store). Touches the folder, the list
// file and the lock file; blocking (the lock waits up to 3 seconds).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_lock.h"
#include "state/user_keys.h"

namespace tq::account {

namespace user_keys = ::tq::state::user_keys;

inline constexpr std::string_view kUserKeysLockFile = "user-keys.lock";
inline constexpr std::string_view kOnThisComputer = "a command on this computer";

// The lock is an exclusive whole-file lock on the lock file, which stays in
// the folder: the kernel gives it up when its holder closes it or dies, so
// a holder that died leaves nothing to take over, and a live one is never
// taken over. A held lock is waited for up to `wait_at_most`, tried every
// 25 ms.
class UserKeysLock {
 public:
  static Result<UserKeysLock, std::string> take(const std::filesystem::path& folder,
                                                std::chrono::milliseconds wait_at_most = std::chrono::seconds(3));

 private:
  explicit UserKeysLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// The list without the lock: a missing file is the empty list.
Result<user_keys::Index, std::string> load_user_keys(const std::filesystem::path& folder);
// The list for readers that show it: one that cannot be read is empty.
user_keys::Index load_user_keys_or_empty(const std::filesystem::path& folder);

enum class LocalChoice { kNo, kYes, kKeep };

// true when the key is already saved (nothing added), false when a
// "wanted" entry was added or moved to the end with the new reason.
Result<bool, std::string> request_user_key(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view reason, std::string_view asked_by);
// The key saved now; it is no longer wanted.
Status<std::string> record_saved_key(const std::filesystem::path& folder, std::string_view name, LocalChoice local);
// Every saved, wanted, allowed and asks entry of the name dropped.
Status<std::string> remove_saved_key(const std::filesystem::path& folder, std::string_view name);
Status<std::string> set_saved_local_only(const std::filesystem::path& folder, std::string_view name, bool local);
// Gives a list that holds saved keys but no list id one (a list written
// before lists had ids); nothing else changes.
Status<std::string> ensure_user_keys_list_id(const std::filesystem::path& folder);

// Grants the program the key (its pending asks of the pair answered).
Status<std::string> allow_program(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view program);
// Withdraws every grant and ask of the pair.
Status<std::string> disallow_program(const std::filesystem::path& folder, std::string_view name,
                                     std::string_view program);
// The owner does not add the key: every "wanted" entry of the name dropped.
Status<std::string> dismiss_wanted_key(const std::filesystem::path& folder, std::string_view name);
// Records that the program waits for the owner's answer (at most 20 wait).
Status<std::string> add_program_ask(const std::filesystem::path& folder, std::string_view name,
                                    std::string_view program);

}  // namespace tq::account
