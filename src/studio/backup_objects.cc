/*
 * Builds the names of a backup's objects under a project prefix and carries those objects to and
 * from the store. Both kinds of upload go through one retry helper. A snapshot is read back by
 * fetching its manifest, checking the key version and only then opening it. No state is kept
 * between calls.
 */
#include "studio/backup_objects.h"

#include <cstdio>
#include <thread>

#include "crypto/sha256.h"
#include "studio/sealed_object.h"
#include "studio/sealed_records.h"

namespace tq::studio {
namespace {

constexpr std::string_view kObjectsStudioPrefix = "studio/";

// Makes up to three attempts, pausing 600 and then 1200 milliseconds, and returns the last error
// when all fail. Errors are not told apart, so put must be repeatable.
template <typename Put>
Result<bool, std::string> with_retry(const Put& put, const RetryWait& wait) {
  auto answer = put();
  if (answer.ok()) return answer;
  wait(std::chrono::milliseconds(600));
  answer = put();
  if (answer.ok()) return answer;
  wait(std::chrono::milliseconds(1200));
  return put();
}

Result<std::vector<std::string>, std::string> names_under(const BackupStore& store, const std::string& prefix) {
  auto listed = store.list(prefix);
  if (!listed.ok()) return make_err(std::move(listed).error());
  std::vector<std::string> out;
  for (std::string& name : *listed) {
    // Names outside the prefix are dropped here, which matters because delete_project_backup
    // removes what it is given.
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::string prefix_block_name(std::string_view prefix, std::string_view block_id) {
  return std::string(prefix) + "blocks/" + std::string(block_id);
}

std::string snapshot_manifest_name(std::string_view prefix, uint64_t snapshot) {
  char number[24];
  // Padding makes 42 "000000000042", the width snapshot_remainder in backup_index.cc demands. The
  // buffer has room for the 20 digits of the largest uint64_t.
  std::snprintf(number, sizeof number, "%012llu", static_cast<unsigned long long>(snapshot));
  return std::string(prefix) + "snapshots/" + number + ".manifest";
}

std::string prefix_index_name(std::string_view prefix) {
  // "studio/ab12/" loses its first seven characters, then the trailing slash, and "ab12" goes to
  // index_object_name.
  if (prefix.size() > kObjectsStudioPrefix.size() - 1 && prefix.starts_with(kObjectsStudioPrefix)) {
    prefix.remove_prefix(kObjectsStudioPrefix.size());
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return index_object_name(prefix);
}

Result<std::vector<std::string>, std::string> list_project_backup_objects(const BackupStore& store,
                                                                          std::string_view prefix) {
  // Snapshots are put before blocks, and delete_project_backup removes them in this order.
  auto snapshots = names_under(store, std::string(prefix) + "snapshots/");
  if (!snapshots.ok()) return snapshots;
  auto blocks = names_under(store, std::string(prefix) + "blocks/");
  if (!blocks.ok()) return blocks;
  std::vector<std::string> out = std::move(snapshots).value();
  out.insert(out.end(), blocks->begin(), blocks->end());
  return out;
}

// Counts one way only: with x and y in a, and y and z in b, the result is 1.
size_t count_saved_missing(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t missing = 0;
  for (const std::string& path : a) missing += b.contains(path) ? 0 : 1;
  return missing;
}

void sleep_for_retry(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

Result<bool, std::string> put_with_retry(const BackupStore& store, std::string_view name, const crypto::Bytes& bytes,
                                         const RetryWait& wait) {
  return with_retry([&] { return store.put(name, bytes); }, wait);
}

Result<bool, std::string> put_manifest_with_retry(const BackupStore& store, std::string_view name,
                                                  const crypto::Bytes& bytes, const std::vector<std::string>& blocks,
                                                  const RetryWait& wait) {
  return with_retry([&] { return store.put_manifest(name, bytes, blocks); }, wait);
}

Result<LoadedSnapshot, std::string> load_snapshot_manifest(const BackupStore& store,
                                                           std::span<const account::VaultKey> keys,
                                                           std::string_view account_id, std::string_view project_id,
                                                           std::string_view prefix, uint64_t snapshot,
                                                           int32_t key_floor) {
  auto got = store.get(snapshot_manifest_name(prefix, snapshot), kManifestReadLimit);
  if (!got.ok()) return make_err(std::move(got).error());
  if (!got->has_value()) return make_err(std::string(kBackupPartMissing));
  const crypto::Bytes& sealed = **got;
  if (sealed.size() < 8) return make_err(std::string("not a Studio backup object"));
  const uint32_t version = object_key_version(sealed);
  // Tested before opening, so an older object is refused even when its key is at hand: floor 3
  // refuses version 2 and accepts 3. A floor of zero or less turns the test off, which also keeps
  // a negative one out of the unsigned cast.
  if (key_floor > 0 && version < static_cast<uint32_t>(key_floor)) {
    return make_err("This backup was made with an older key (version " + std::to_string(version) +
                    ") than this computer expects, so it was left alone. Sign in again from the TavelQuorn tray icon, "
                    "then try again.");
  }
  auto manifest = open_manifest(keys, account_id, project_id, snapshot, sealed);
  if (!manifest.ok()) return make_err(std::move(manifest).error());
  // The hash covers the sealed bytes as stored, not the opened manifest.
  return LoadedSnapshot{std::move(manifest).value(), crypto::sha256_hex(sealed), version};
}

}  // namespace tq::studio
