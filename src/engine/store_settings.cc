#include "engine/store_settings.h"

#include "base/settings.h"
#include "fts/fts_settings.h"
#include "store/segment_reader.h"

namespace tq::engine {

namespace {

SettingValue now(const char* name) { return base::env_text_now(name); }
SettingValue once(const char* name) { return base::env_text_once(name); }

constexpr float kDefaultUserBonus = 0.012f;
constexpr float kDefaultDirectBonus = 0.0f;
constexpr float kDefaultInjectionDemotion = 0.012f;
constexpr uint64_t kDefaultSelectiveRecallMaxKeys = 5000;

}  // namespace

bool date_slot_enabled_from(const SettingValue& value) { return base::read_switch(value); }
bool date_slot_enabled() { return date_slot_enabled_from(now("TAVELQUORN_DATE_SLOT")); }

float user_bonus_from(const SettingValue& value) { return base::read_weight(value, kDefaultUserBonus); }
float user_bonus_setting() { return user_bonus_from(now("TAVELQUORN_USER_BONUS")); }

float direct_bonus_from(const SettingValue& value) { return base::read_weight(value, kDefaultDirectBonus); }
float direct_bonus_setting() { return direct_bonus_from(now("TAVELQUORN_DIRECT_BONUS")); }

float injection_demotion_from(const SettingValue& value) {
  return base::read_weight(value, kDefaultInjectionDemotion);
}
float injection_demotion_setting() { return injection_demotion_from(now("TAVELQUORN_INJECTION_DEMOTION")); }

bool rerank_filtered_from(const SettingValue& value) { return base::read_switch(value); }
bool rerank_filtered_enabled() { return rerank_filtered_from(now("TAVELQUORN_RERANK_FILTERED")); }

bool group_index_from(const SettingValue& value) { return base::read_switch(value); }
bool group_index_enabled() { return group_index_from(now("TAVELQUORN_GROUP_INDEX")); }

uint64_t selective_recall_max_keys_from(const SettingValue& value) {
  return base::read_count(value, kDefaultSelectiveRecallMaxKeys);
}
uint64_t selective_recall_max_keys() {
  return selective_recall_max_keys_from(now("TAVELQUORN_SELECTIVE_RECALL_MAX_KEYS"));
}

std::optional<uint64_t> deterministic_key_seed_from(const SettingValue& value) { return base::parse_count(value); }
std::optional<uint64_t> deterministic_key_seed() {
  return deterministic_key_seed_from(now("TAVELQUORN_BENCH_DETERMINISTIC_KEY_SEED"));
}

bool open_legacy_from(const SettingValue& value) { return value && *value == "1"; }
bool open_legacy_enabled() { return open_legacy_from(now("TAVELQUORN_OPEN_LEGACY")); }

bool store_lock_exclusive_from(const SettingValue& value) {
  return base::read_token(value, {"exclusive"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}
bool store_lock_exclusive() {
  static const bool exclusive = store_lock_exclusive_from(once("TAVELQUORN_STORE_LOCK"));
  return exclusive;
}

bool secret_scan_from(const SettingValue& value) { return base::read_switch(value); }
bool secret_scan_enabled() {
  static const bool enabled = secret_scan_from(once("TAVELQUORN_SECRET_SCAN"));
  return enabled;
}

bool background_priority_from(const SettingValue& value) { return base::read_switch(value); }
bool background_priority_enabled() {
  static const bool enabled = background_priority_from(once("TAVELQUORN_BACKGROUND_PRIORITY"));
  return enabled;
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
