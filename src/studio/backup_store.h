// The object store a project backup is kept in: the interface every backup
// operation works through (`BackupStore`), and the grammar of its keys
// ("studio/_index/<P>", "studio/<P>/snapshots/<12 digits>.manifest",
// "studio/<P>/blocks/<B>", P being a project's keyed name). Objects arrive
// and leave sealed; a store moves bytes and never opens them. Owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::studio {

// A key of the store read apart: the object it names and the project it
// belongs to. A name only; it holds no key material.
struct BackupObjectName {
  enum class Kind { kIndex, kSnapshot, kBlock };
  Kind kind = Kind::kIndex;
  std::string project;  // the project segment
  uint64_t snapshot = 0;
  std::string block;
};

// None for a text that is not a key of the store.
std::optional<BackupObjectName> parse_backup_object_name(std::string_view key);

class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // The keys under `prefix`.
  virtual Result<std::vector<std::string>, std::string> list(std::string_view prefix) const = 0;
  // The object's bytes (at most `limit`), none when there is no such object.
  virtual Result<std::optional<crypto::Bytes>, std::string> get(std::string_view key, uint64_t limit) const = 0;
  // True when stored; false when refused without an error.
  virtual Result<bool, std::string> put(std::string_view key, const crypto::Bytes& bytes) const = 0;
  // Deletes the backups of the projects the keys name.
  virtual Status<std::string> remove(const std::vector<std::string>& keys) const = 0;
  // Prepares download links for the blocks the keys name; never fails.
  virtual void prefetch(const std::vector<std::string>& keys) const = 0;
  // A snapshot manifest with the names of the blocks it refers to.
  virtual Result<bool, std::string> put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                                 const std::vector<std::string>& block_names) const = 0;
};

}  // namespace tq::studio
