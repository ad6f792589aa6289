/*
 * Turns environment text into the store's settings. Each setting has a small function that maps an
 * optional string to a value, and one function reads the variables and passes them through these
 * rules into a StoreSettings. Rules that belong to the codebook, placement, compaction and
 * background passes are called in their own modules. Nothing is cached here, so each call sees the
 * environment as it stands then.
 */
#include "engine/store_settings.h"

#include "base/settings.h"
#include "store/compaction_settings.h"
#include "store/segment_reader.h"
#include "vector/codebook.h"

namespace tq::engine {

namespace {

SettingValue now(const char* name) { return base::env_text_now(name); }

// A default-built instance supplies the fallbacks below, so a changed default in the struct
// reaches its parse rule without a second edit.
const StoreSettings kUnset;

}  // namespace

bool date_slot_enabled_from(const SettingValue& value) { return base::read_switch(value); }
float user_bonus_from(const SettingValue& value) { return base::read_weight(value, kUnset.user_bonus); }
float direct_bonus_from(const SettingValue& value) { return base::read_weight(value, kUnset.direct_bonus); }
float injection_demotion_from(const SettingValue& value) {
  return base::read_weight(value, kUnset.injection_demotion);
}
bool rerank_filtered_from(const SettingValue& value) { return base::read_switch(value); }
bool group_index_from(const SettingValue& value) { return base::read_switch(value); }
uint64_t selective_recall_max_keys_from(const SettingValue& value) {
  return base::read_count(value, kUnset.selective_recall_max_keys);
}
// Passes the optional through with no fallback, since having no seed is a state of its own and
// differs from a seed of 0.
std::optional<uint64_t> deterministic_key_seed_from(const SettingValue& value) { return base::parse_count(value); }
// The presence test must come first, because an unset variable has no string to compare. "1" gives
// true; "true" or "1 " gives false.
bool open_legacy_from(const SettingValue& value) { return value && *value == "1"; }
// Surrounding white space and ASCII case are ignored, so " Exclusive " counts, but a longer word
// does not.
bool store_lock_exclusive_from(const SettingValue& value) {
  return base::read_token(value, {"exclusive"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}
bool recall_parallel_from(const SettingValue& value) { return base::read_switch(value); }
// Inverted: the variable switches the report on, while the field says it is disabled. A value read
// as off therefore gives true.
bool storage_report_disabled_from(const SettingValue& value) { return !base::read_switch(value); }
bool rerank_outside_lock_from(const SettingValue& value) { return base::read_switch(value); }
bool fts_normalize_from(const SettingValue& value) {
  return base::read_token(value, {"1"}, base::Trim::kWhiteSpace, base::LetterCase::kExact);
}

StoreSettings store_settings_from_environment() {
  StoreSettings s;
  s.date_slot = date_slot_enabled_from(now("TAVELQUORN_DATE_SLOT"));
  s.user_bonus = user_bonus_from(now("TAVELQUORN_USER_BONUS"));
  s.direct_bonus = direct_bonus_from(now("TAVELQUORN_DIRECT_BONUS"));
  s.injection_demotion = injection_demotion_from(now("TAVELQUORN_INJECTION_DEMOTION"));
  s.rerank_filtered = rerank_filtered_from(now("TAVELQUORN_RERANK_FILTERED"));
  s.group_index = group_index_from(now("TAVELQUORN_GROUP_INDEX"));
  s.selective_recall_max_keys = selective_recall_max_keys_from(now("TAVELQUORN_SELECTIVE_RECALL_MAX_KEYS"));
  s.deterministic_key_seed = deterministic_key_seed_from(now("TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED"));
  s.open_legacy = open_legacy_from(now("TAVELQUORN_OPEN_LEGACY"));
  s.exclusive_lock = store_lock_exclusive_from(now("TAVELQUORN_STORE_LOCK"));
  s.recall_parallel = recall_parallel_from(now("TAVELQUORN_RECALL_PARALLEL"));
  s.storage_report_disabled = storage_report_disabled_from(now("TAVELQUORN_STORAGE_REPORT"));
  s.rerank_outside_lock = rerank_outside_lock_from(now("TAVELQUORN_RERANK_OUTSIDE_LOCK"));
  s.fts_normalize = fts_normalize_from(now("TAVELQUORN_FTS_NORMALIZE"));
  s.codebook_fit_sample = vector::codebook_fit_sample_from(now("TAVELQUORN_CODEBOOK_FIT_SAMPLE"));
  // The five arguments share one type and are matched by position, so swapping two would still
  // compile and feed a value to the wrong rule.
  s.placement = store::PlacementSettings::from_values(
      now("TAVELQUORN_PLACEMENT_ENABLED"), now("TAVELQUORN_PLACEMENT_MODE"), now("TAVELQUORN_PLACEMENT_COLD_AFTER_DAYS"),
      now("TAVELQUORN_PLACEMENT_LOCAL_HOT_BUDGET_BYTES"), now("TAVELQUORN_COLD_COMPRESSION_ENABLED"));
  // The variable is in megabytes but the field in bytes: the default of 256 becomes 256 * 1024 *
  // 1024 = 268435456.
  s.max_relocated_bytes = store::max_relocated_bytes_from(now("TAVELQUORN_COMPACTION_MAX_RELOCATED_MB"));
  // Hours in, milliseconds out: 24 * 3600 * 1000 = 86400000.
  s.connector_retention_ms = store::connector_retention_hours_from(now("TAVELQUORN_CONNECTOR_RETENTION_HOURS"));
  s.compaction_inline = store::compaction_inline_enabled_from(now("TAVELQUORN_COMPACTION_INLINE"));
  s.reindex_pacing = store::reindex_pacing_from(now("TAVELQUORN_PASS_BUDGET_SECS"),
                                                now("TAVELQUORN_REINDEX_FILES_PER_PASS"),
                                                now("TAVELQUORN_REINDEX_INTERVAL_SECS"));
  return s;
}


// Asks the live cache instead of parsing the variable again, so the answer is the capacity
// actually in use.
uint64_t segment_handle_cache_capacity() { return store::SegmentHandleCache::instance().capacity(); }

}  // namespace tq::engine
