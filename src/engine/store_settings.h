// The store engine's settings: the `TAVELQUORN_` environment variables that
// the store reads, each by its own parse rule (base/settings.h) at its own
// moment: anew at every store open, once per process, or at every use.
// Every reader has a pure form over a given value (none: unset or not
// text) so that the rules can be checked without touching the environment.
// No setting can make anything fail: an unusable value gives the default.
// The model runtime's settings live with the models; the full-text and
// segment-cache switches with their modules (re-exported here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tq::engine {

using SettingValue = std::optional<std::string>;

// --- Read at every store open --------------------------------------------

// TAVELQUORN_DATE_SLOT, switch, default on.
bool date_slot_enabled();
bool date_slot_enabled_from(const SettingValue& value);
// TAVELQUORN_USER_BONUS, weight, default 0.012.
float user_bonus_setting();
float user_bonus_from(const SettingValue& value);
// TAVELQUORN_DIRECT_BONUS, weight, default 0.
float direct_bonus_setting();
float direct_bonus_from(const SettingValue& value);
// TAVELQUORN_INJECTION_DEMOTION, weight, default 0.012.
float injection_demotion_setting();
float injection_demotion_from(const SettingValue& value);
// TAVELQUORN_RERANK_FILTERED, switch, default on.
bool rerank_filtered_enabled();
bool rerank_filtered_from(const SettingValue& value);
// TAVELQUORN_GROUP_INDEX, switch, default on.
bool group_index_enabled();
bool group_index_from(const SettingValue& value);
// TAVELQUORN_SELECTIVE_RECALL_MAX_KEYS, count, default 5000 (0 is a value).
uint64_t selective_recall_max_keys();
uint64_t selective_recall_max_keys_from(const SettingValue& value);
// TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED, count: the seed, or none.
std::optional<uint64_t> deterministic_key_seed();
std::optional<uint64_t> deterministic_key_seed_from(const SettingValue& value);
// TAVELQUORN_OPEN_LEGACY: the older open path only for exactly "1" (one
// character, not trimmed).
bool open_legacy_enabled();
bool open_legacy_from(const SettingValue& value);

// --- Read once per process ----------------------------------------------

// TAVELQUORN_STORE_LOCK: exclusive mode when the trimmed value is
// "exclusive" in any ASCII letter case.
bool store_lock_exclusive();
bool store_lock_exclusive_from(const SettingValue& value);
// TAVELQUORN_SECRET_SCAN, switch, default on.
bool secret_scan_enabled();
bool secret_scan_from(const SettingValue& value);
// TAVELQUORN_BACKGROUND_PRIORITY, switch, default on.
bool background_priority_enabled();
bool background_priority_from(const SettingValue& value);
// TAVELQUORN_SEGMENT_HANDLE_CACHE, count, default 64 (the cache's own rule).
uint64_t segment_handle_cache_capacity();
// TAVELQUORN_FTS_NORMALIZE, token "1" trimmed, default off.
bool fts_normalize_enabled();

// --- Read at every use --------------------------------------------------

// TAVELQUORN_STORAGE_REPORT, switch: true when the report is switched off.
bool storage_report_disabled();
bool storage_report_disabled_from(const SettingValue& value);
// TAVELQUORN_RERANK_OUTSIDE_LOCK, switch, default on.
bool rerank_outside_lock_enabled();
bool rerank_outside_lock_from(const SettingValue& value);
// TAVELQUORN_GROUNDEDNESS_USE_QWEN, token: "1", or "true" in any ASCII case,
// trimmed; default off.
bool groundedness_use_qwen();
bool groundedness_use_qwen_from(const SettingValue& value);

}  // namespace tq::engine
