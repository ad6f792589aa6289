/*
 * Guards a store folder with a file lock, backed by an in-process registry of held folders and a
 * readable note about the holder. acquire makes the folder, takes the lock with retries, tries to
 * write the note and then registers the folder; release undoes the registration and then the lock.
 * is_store_locked asks the registry first and the file system second, while read_lock_holder_pid
 * goes by the note alone. A StoreLock can be moved but not copied, so one object at a time answers
 * for a held folder.
 */
#include "store/store_lock.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "store/file_names.h"

namespace tq::store {

namespace {

// Ten tries have nine pauses between them, so acquire sleeps about 225 ms in all before it reports
// the store as locked.
constexpr int kLockTries = 10;
constexpr auto kLockRetryPause = std::chrono::milliseconds(25);

// The store folders this process holds, by canonical path.
struct HeldStores {
  std::mutex mu;
  std::set<std::string> dirs;
};

// Never destroyed: a store may be closed last by a detached thread (a
// reasoning pass left draining), which may happen while the process exits.
HeldStores& held_stores() {
  static HeldStores* const registry = new HeldStores;
  return *registry;
}

// Resolves links and relative parts so that different spellings of one folder give one key. When
// resolving fails, the path as given is the key and spelling matters.
std::string registry_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(dir, ec);
  return ec ? dir.string() : canonical.string();
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0x41 gives 1 and 0xE2 gives 3. A stray continuation
    // byte such as 0x80 gives 0 and fails the text.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The note as text; none when it cannot be read or is not valid text.
std::optional<std::string> read_note(const fs::path& dir, FileSystem& fsys) {
  auto file = fsys.open_readable(dir / kLockInfoFileName);
  if (!file.ok()) return std::nullopt;
  auto len = (*file)->length();
  // A file over 64 KiB counts as no note, which bounds the buffer allocated next.
  if (!len.ok() || *len > 65536) return std::nullopt;
  std::string text(static_cast<size_t>(*len), '\0');
  if (!read_exact_at(**file, 0, reinterpret_cast<uint8_t*>(text.data()), text.size()).ok()) return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string lock_holder_note(uint64_t pid, uint64_t unix_seconds) {
  return "pid " + std::to_string(pid) + ", opened at unix time " + std::to_string(unix_seconds);
}

EngineResult<StoreLock> StoreLock::acquire(const fs::path& dir, FileSystem& fsys) {
  if (auto st = fsys.create_dirs(dir); !st.ok()) return make_err(EngineError::io(st.error()));
  const fs::path lock_path = dir / kLockFileName;
  std::unique_ptr<FileLockHold> lock;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLockRetryPause);
    auto tried = fsys.try_lock(lock_path, /*create=*/true);
    if (!tried.ok()) return make_err(EngineError::io(tried.error()));
    // An ok result holding null means the lock is taken elsewhere, the one case that is retried;
    // an error has already ended the loop.
    if (*tried) {
      lock = std::move(*tried);
      break;
    }
  }
  if (!lock) {
    std::string holder = "already open by another process";
    // The note serves only to word the error; when it is unreadable or blank, the general phrase
    // stands.
    if (auto note = read_note(dir, fsys)) {
      std::string_view trimmed = trim(*note);
      if (!trimmed.empty()) holder = "already open by " + base::displayable_text(trimmed);
    }
    return make_err(EngineError::store_locked(
        base::displayable_text(dir.string()) + " is locked; only one process may have a TavelQuorn store open at a time (" + holder + ")"));
  }

  // The note only helps others name the holder; the lock is what counts, so
  // a failure to write it is ignored.
  if (auto note = fsys.open_writable(dir / kLockInfoFileName, OpenMode::kCreateOrTruncate); note.ok()) {
    std::string text = lock_holder_note(current_process_id(), unix_millis_now() / 1000);
    if (write_all_at(**note, 0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok())
      (void)(*note)->sync();
  }

  // Worked out once, after the folder exists, and kept in the StoreLock, so release() erases
  // exactly the key inserted here even if the path would resolve differently by then.
  std::string key = registry_key(dir);
  {
    auto& registry = held_stores();
    std::lock_guard guard(registry.mu);
    registry.dirs.insert(key);
  }
  return StoreLock(dir, std::move(lock), std::move(key));
}

StoreLock::StoreLock(fs::path dir, std::unique_ptr<FileLockHold> lock, std::string key)
    : dir_(std::move(dir)), lock_(std::move(lock)), registry_key_(std::move(key)) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : dir_(std::move(other.dir_)), lock_(std::move(other.lock_)), registry_key_(std::move(other.registry_key_)) {
  // A null lock_ marks an object that holds nothing: release() on the moved-from one returns early
  // and leaves the registry entry to its new owner.
  other.lock_.reset();
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  // Without this check, assigning an object to itself would release its own lock. For any other
  // source, the store held so far is let go before the new one is taken over.
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    lock_ = std::move(other.lock_);
    registry_key_ = std::move(other.registry_key_);
    other.lock_.reset();
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (!lock_) return;
  {
    // Unregisters while the file lock is still held. The other way round, another acquire in this
    // process could take the lock and insert the same key, which this erase would then remove.
    auto& registry = held_stores();
    std::lock_guard guard(registry.mu);
    registry.dirs.erase(registry_key_);
  }
  lock_.reset();
}

bool is_store_locked(const fs::path& dir, FileSystem& fsys) {
  {
    // The guard's block ends before the lock file is looked at, so the registry mutex is not held
    // during that call.
    auto& registry = held_stores();
    std::lock_guard guard(registry.mu);
    if (registry.dirs.count(registry_key(dir))) return true;
  }
  auto held = fsys.lock_is_held(dir / kLockFileName);
  return held.ok() && held.value();
}

// For "pid 4242, opened at unix time 1700000000" the digits stop at the comma and give 4242.
// release() does not touch the note, so a pid found here is no proof that the lock is still held.
std::optional<uint32_t> read_lock_holder_pid(const fs::path& dir, FileSystem& fsys) {
  auto note = read_note(dir, fsys);
  if (!note) return std::nullopt;
  std::string_view text = trim(*note);
  if (!text.starts_with("pid ")) return std::nullopt;
  text.remove_prefix(4);
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  auto value = parse_u64_decimal(text.substr(0, n));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace tq::store
