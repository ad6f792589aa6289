#include "engine/store_settings.h"

#include "base/settings.h"
#include "fts/fts_settings.h"
#include "store/segment_reader.h"

namespace tq::engine {

namespace {

SettingValue now(const char* name) { return base::env_text_now(name); }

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
std::optional<uint64_t> deterministic_key_seed_from(const SettingValue& value) { return base::parse_count(value); }
bool open_legacy_from(const SettingValue& value) { return value && *value == "1"; }
bool store_lock_exclusive_from(const SettingValue& value) {
  return base::read_token(value, {"exclusive"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}
bool recall_parallel_from(const SettingValue& value) { return base::read_switch(value); }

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
  return s;
}


uint64_t segment_handle_cache_capacity() { return store::SegmentHandleCache::instance().capacity(); }

bool fts_normalize_enabled() { return fts::fts_normalize_enabled(); }

bool storage_report_disabled_from(const SettingValue& value) { return !base::read_switch(value); }
bool storage_report_disabled() { return storage_report_disabled_from(now("TAVELQUORN_STORAGE_REPORT")); }

bool rerank_outside_lock_from(const SettingValue& value) { return base::read_switch(value); }
bool rerank_outside_lock_enabled() { return rerank_outside_lock_from(now("TAVELQUORN_RERANK_OUTSIDE_LOCK")); }

bool groundedness_use_qwen_from(const SettingValue& value) {
  return base::read_token(value, {"1"}, base::Trim::kWhiteSpace, base::LetterCase::kExact) ||
         base::read_token(value, {"true"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}
bool groundedness_use_qwen() { return groundedness_use_qwen_from(now("TAVELQUORN_GROUNDEDNESS_USE_QWEN")); }

}  // namespace tq::engine
