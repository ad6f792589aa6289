// The store engine's settings: the `TAVELQUORN_` environment variables that
// the store runs with, each by its own parse rule (base/settings.h). Those a
// store keeps from its open are read by the program into one
// `StoreSettings` and handed in with its environment, so two stores of one
// process may run with different ones; only the segment handle cache, one
// for the whole process, reads its capacity itself, once. Every reader has a pure form over a given value (none:
// unset or not text) so that the rules can be checked without touching the
// environment. No setting can make anything fail: an unusable value gives
// the default.
// The model runtime's settings live with the models; the parse rules of the
// placement, compaction, background-pass and codebook switches with their
// modules, which take the values from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/background_settings.h"
#include "store/placement_settings.h"

namespace tq::engine {

using SettingValue = std::optional<std::string>;

// --- Kept by a store from its open ----------------------------------------

// What each is when its variable is unset; `store_settings_from_environment`
// gives the values of this process's environment.
struct StoreSettings {
  // TAVELQUORN_DATE_SLOT, switch, default on.
  bool date_slot = true;
  // TAVELQUORN_USER_BONUS, weight, default 0.012.
  float user_bonus = 0.012f;
  // TAVELQUORN_DIRECT_BONUS, weight, default 0.
  float direct_bonus = 0.0f;
  // TAVELQUORN_INJECTION_DEMOTION, weight, default 0.012.
  float injection_demotion = 0.012f;
  // TAVELQUORN_RERANK_FILTERED, switch, default on.
  bool rerank_filtered = true;
  // TAVELQUORN_GROUP_INDEX, switch, default on.
  bool group_index = true;
  // TAVELQUORN_SELECTIVE_RECALL_MAX_KEYS, count, default 5000 (0 is a value).
  uint64_t selective_recall_max_keys = 5000;
  // TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED, count: the seed, or none.
  std::optional<uint64_t> deterministic_key_seed;
  // TAVELQUORN_OPEN_LEGACY: the older open path only for exactly "1" (one
  // character, not trimmed).
  bool open_legacy = false;
  // TAVELQUORN_STORE_LOCK: the shared store's exclusive mode when the
  // trimmed value is "exclusive" in any ASCII letter case.
  bool exclusive_lock = false;
  // TAVELQUORN_RECALL_PARALLEL: both search legs of a large store side by
  // side, off only when the trimmed value is exactly "0".
  bool recall_parallel = true;
  // TAVELQUORN_STORAGE_REPORT, switch: true when the report is switched off.
  bool storage_report_disabled = false;
  // TAVELQUORN_RERANK_OUTSIDE_LOCK, switch, default on.
  bool rerank_outside_lock = true;
  // TAVELQUORN_FTS_NORMALIZE, token "1" trimmed, default off.
  bool fts_normalize = false;
  // TAVELQUORN_CODEBOOK_FIT_SAMPLE, how many vectors a refit samples (the
  // codebook's rule), default 20000.
  uint64_t codebook_fit_sample = 20000;
  // TAVELQUORN_PLACEMENT_ENABLED, _MODE, _COLD_AFTER_DAYS,
  // _LOCAL_HOT_BUDGET_BYTES and TAVELQUORN_COLD_COMPRESSION_ENABLED (the
  // placement's rules).
  store::PlacementSettings placement;
  // TAVELQUORN_COMPACTION_MAX_RELOCATED_MB, in bytes, default 256 MiB.
  uint64_t max_relocated_bytes = 268435456;
  // TAVELQUORN_CONNECTOR_RETENTION_HOURS, in milliseconds, default 24 hours.
  uint64_t connector_retention_ms = 86400000;
  // TAVELQUORN_COMPACTION_INLINE: exactly "1".
  bool compaction_inline = false;
  // TAVELQUORN_PASS_BUDGET_SECS (a warning on standard error when it is set
  // but invalid), TAVELQUORN_REINDEX_FILES_PER_PASS and
  // TAVELQUORN_REINDEX_INTERVAL_SECS.
  store::ReindexPacing reindex_pacing;
};

// Every setting above from the environment as it is now.
StoreSettings store_settings_from_environment();

bool date_slot_enabled_from(const SettingValue& value);
float user_bonus_from(const SettingValue& value);
float direct_bonus_from(const SettingValue& value);
float injection_demotion_from(const SettingValue& value);
bool rerank_filtered_from(const SettingValue& value);
bool group_index_from(const SettingValue& value);
uint64_t selective_recall_max_keys_from(const SettingValue& value);
std::optional<uint64_t> deterministic_key_seed_from(const SettingValue& value);
bool open_legacy_from(const SettingValue& value);
bool store_lock_exclusive_from(const SettingValue& value);
bool recall_parallel_from(const SettingValue& value);
bool storage_report_disabled_from(const SettingValue& value);
bool rerank_outside_lock_from(const SettingValue& value);
bool fts_normalize_from(const SettingValue& value);

// --- Not kept by a store -------------------------------------------------

// TAVELQUORN_SEGMENT_HANDLE_CACHE, count, default 64 (the cache's own rule,
// read once by the process-wide cache).
uint64_t segment_handle_cache_capacity();

}  // namespace tq::engine
