// The store lock: one process at a time may have a store folder open. Held as
// an exclusive lock on ".tavelquorn.lock" in the folder (a second open in the
// same process is refused too), with a one-line holder note in
// ".tavelquorn.lock.info" that names the holder's process id and when it took
// the lock. The process also keeps a registry of the store folders it holds.
// Owns those two files and the registry; the lock itself is the file
// system's (FileSystem::try_lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

inline constexpr const char* kLockFileName = ".tavelquorn.lock";
inline constexpr const char* kLockInfoFileName = ".tavelquorn.lock.info";

class StoreLock {
 public:
  // Creates the folder when missing and takes the lock, trying 10 times 25 ms
  // apart; StoreLocked (naming the holder from its note) when another holder
  // keeps it, Io for any other failure.
  static EngineResult<StoreLock> acquire(const fs::path& dir, FileSystem& fsys);

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  ~StoreLock();

  const fs::path& dir() const { return dir_; }
  bool held() const { return lock_ != nullptr; }
  // Gives the lock up now (dropping the lock does the same).
  void release();

 private:
  StoreLock(fs::path dir, std::unique_ptr<FileLockHold> lock, std::string registry_key);

  fs::path dir_;
  std::unique_ptr<FileLockHold> lock_;
  std::string registry_key_;
};

// True when the folder's store lock is held, by this process (its registry)
// or by another (the lock table shows a holder of the lock file; the lock is
// never taken, so asking cannot make a starting holder fail).
// Never fails: anything unexpected gives false.
bool is_store_locked(const fs::path& dir, FileSystem& fsys);

// The holder's process id from the note ("pid <digits>..."), or none.
std::optional<uint32_t> read_lock_holder_pid(const fs::path& dir, FileSystem& fsys);

// The note a holder writes: "pid {pid}, opened at unix time {seconds}".
std::string lock_holder_note(uint64_t pid, uint64_t unix_seconds);

}  // namespace tq::store
