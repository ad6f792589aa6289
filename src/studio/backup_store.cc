/*
 * Splits a store key into its kind, project and snapshot number or block name, and returns none as
 * soon as a part does not fit. It works on the text alone and asks no store whether the object
 * exists.
 */
#include "studio/backup_store.h"

namespace tq::studio {
namespace {

constexpr std::string_view kKeyIndexPrefix = "studio/_index/";
constexpr std::string_view kKeyStudioPrefix = "studio/";
constexpr std::string_view kKeySnapshots = "snapshots/";
constexpr std::string_view kKeyBlocks = "blocks/";
constexpr std::string_view kKeyManifestEnd = ".manifest";

bool plain_key_segment(std::string_view text) { return !text.empty() && text.find('/') == std::string_view::npos; }

}  // namespace

std::optional<BackupObjectName> parse_backup_object_name(std::string_view key) {
  // Tested first because index keys also start with "studio/". A longer key under this prefix is
  // decided here, so "_index" never comes out as the project of a snapshot or block.
  if (key.size() > kKeyIndexPrefix.size() && key.starts_with(kKeyIndexPrefix)) {
    const std::string_view project = key.substr(kKeyIndexPrefix.size());
    if (!plain_key_segment(project)) return std::nullopt;
    return BackupObjectName{BackupObjectName::Kind::kIndex, std::string(project), 0, {}};
  }
  if (!key.starts_with(kKeyStudioPrefix)) return std::nullopt;
  const std::string_view after = key.substr(kKeyStudioPrefix.size());
  const size_t slash = after.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string project(after.substr(0, slash));
  const std::string_view rest = after.substr(slash + 1);
  if (rest.starts_with(kKeySnapshots)) {
    // The exact length, 10 + 12 + 9 = 31, leaves room for just twelve characters between the two
    // fixed parts.
    if (rest.size() != kKeySnapshots.size() + 12 + kKeyManifestEnd.size() || !rest.ends_with(kKeyManifestEnd)) {
      return std::nullopt;
    }
    uint64_t number = 0;
    for (const char c : rest.substr(kKeySnapshots.size(), 12)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Twelve digits reach at most 999,999,999,999, so the sum cannot overflow; "000000000042"
      // gives 42.
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return BackupObjectName{BackupObjectName::Kind::kSnapshot, project, number, {}};
  }
  if (rest.starts_with(kKeyBlocks)) {
    const std::string_view block = rest.substr(kKeyBlocks.size());
    if (!plain_key_segment(block)) return std::nullopt;
    return BackupObjectName{BackupObjectName::Kind::kBlock, project, 0, std::string(block)};
  }
  return std::nullopt;
}

}  // namespace tq::studio
