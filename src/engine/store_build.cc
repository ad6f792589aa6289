// Store::open: builds the in-memory Store from a folder that open_store
// has locked and recovered (the write log, the record pass, the settings),
// and the filter index build of the legacy open path.
#include <algorithm>
#include <future>

#include "base/log.h"
#include "engine/engine_errors.h"
#include "engine/open_index_build.h"
#include "engine/store.h"
#include "engine/store_records.h"
#include "engine/store_settings.h"
#include "store/dictionary_loader.h"
#include "store/placement_files.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"
#include "store/stored_codes.h"
#include "store/stored_text_index.h"
#include "store/vector_bridge.h"

namespace tq::engine {

using EK = EngineError::Kind;

namespace {

// The codebook in force, and the codes an earlier open saved with it.
struct CodebookRead {
  std::shared_ptr<const vector::Codebook> codebook;
  std::optional<store::StoredCodes> stored;
};

CodebookRead load_codebook(const fs::path& dir, std::optional<vector::Codebook> codebook, store::FileSystem& fsys) {
  CodebookRead out;
  if (!codebook) return out;
  out.codebook = std::make_shared<vector::Codebook>(std::move(*codebook));
  out.stored = store::StoredCodes::load(dir, store::CodebookFingerprint::of(*out.codebook), fsys);
  return out;
}

// Whether what the open made again (codes, or texts indexed and taken out)
// is worth saving for the next one: always when no usable file lent any,
// else once more than a sixteenth had to be made again, as records saved or
// changed since the file was written add up.
bool worth_saving(uint64_t made, uint64_t taken, bool had_stored) {
  if (made == 0) return false;
  return !had_stored || made * 16 > made + taken;
}

std::vector<RecordPlace> places_of(const std::vector<fts::RecordPlace>& in) {
  std::vector<RecordPlace> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(RecordPlace{p.segment_id, p.offset});
  return out;
}

std::vector<RecordPlace> places_of(const std::vector<vector::RecordLocation>& in) {
  std::vector<RecordPlace> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(RecordPlace{p.segment_id, p.offset});
  return out;
}

// Everything the record pass yields, whichever path made it.
struct RecordPass {
  std::optional<vector::Sidecar> sidecar;
  fts::FtsIndex fts{false};
  std::optional<FilterIndex> filter_index;
  // With filter_index: its listing index.
  ListingIndex listing;
  store::GroupIndex group_index;
  std::vector<RecordPlace> unreadable;
  std::vector<ObjectKey> role_user_keys;
  std::vector<ObjectKey> provenance_keys;
  std::vector<ObjectKey> injection_flagged_keys;
  std::vector<ObjectKey> text_keys;
  // text_keys in key order, when the pass made them.
  std::optional<OrderedKeys> ordered_text_keys;
  uint64_t over_cap_live_chunks = 0;
  // Set when the pass's codes should be saved for the next open: each
  // sidecar slot's tag.
  std::optional<std::vector<uint64_t>> codes_to_save;
  OpenCodes codes;
  OpenTexts texts;
  bool texts_to_save = false;
};

EngineResult<RecordPass> normal_record_pass(const fs::path& dir, const store::KeyIndex& index, OpenWalk walk,
                                            std::shared_ptr<const vector::Codebook> codebook,
                                            std::optional<store::StoredCodes> stored,
                                            std::optional<SavedTextIndex> stored_text,
                                            const store::DictionarySet& dictionaries, store::FileSystem& fsys,
                                            workers::WorkerPool& pool, bool fts_normalize) {
  const bool had_stored = stored.has_value();
  TQ_ASSIGN_OR_RETURN(OpenIndexBuild build,
                      build_indexes_at_open(dir, index, std::move(codebook), dictionaries, fsys, pool, fts_normalize,
                                            kOpenEntriesPerPiece, std::nullopt, std::move(walk), std::move(stored),
                                            std::move(stored_text)));
  RecordPass pass;
  pass.codes = OpenCodes{build.codes_taken, build.codes_made};
  if (worth_saving(build.codes_made, build.codes_taken, had_stored)) pass.codes_to_save = std::move(build.code_tags);
  pass.texts = build.texts;
  // A saved index that lent no text counts as none: both save whatever was made.
  pass.texts_to_save = worth_saving(build.texts.made + build.texts.removed, build.texts.taken, build.texts.taken > 0);
  pass.sidecar.emplace(std::move(build.sidecar));
  pass.fts = std::move(build.fts);
  pass.filter_index = std::move(build.filter_index);
  pass.listing = std::move(build.listing);
  pass.group_index = std::move(build.group_index);
  for (auto* list : {&build.degraded_records, &build.unreadable_objects, &build.unreadable_others})
    pass.unreadable.insert(pass.unreadable.end(), list->begin(), list->end());
  pass.role_user_keys = std::move(build.user_role_keys);
  pass.provenance_keys = std::move(build.chunk_keys);
  pass.injection_flagged_keys = std::move(build.injection_keys);
  pass.text_keys = std::move(build.text_keys);
  pass.ordered_text_keys = std::move(build.ordered_text_keys);
  pass.over_cap_live_chunks = build.oversized_chunk_count;
  return pass;
}

EngineResult<RecordPass> legacy_record_pass(const fs::path& dir, const store::KeyIndex& index,
                                            std::shared_ptr<const vector::Codebook> codebook,
                                            const store::DictionarySet& dictionaries, store::FileSystem& fsys,
                                            bool fts_normalize) {
  RecordPass pass;
  store::IndexEmbeddingRecords embedding_records(dir, index, dictionaries, fsys);
  vector::Sidecar::Loaded loaded = vector::Sidecar::load(embedding_records, std::move(codebook));
  pass.sidecar.emplace(std::move(loaded.sidecar));
  pass.unreadable = places_of(loaded.damaged);

  StoreTextRecords text_records(dir, index, dictionaries, fsys);
  auto built = fts::FtsIndex::build(text_records, fts_normalize);
  if (!built.ok()) return make_err(from_fts_error(built.error()));
  fts::FtsBuild& fts = built.value();
  pass.fts = std::move(fts.index);
  for (const auto& list : {places_of(fts.unreadable_memory_records), places_of(fts.unreadable_other_records)})
    pass.unreadable.insert(pass.unreadable.end(), list.begin(), list.end());
  pass.role_user_keys = std::move(fts.role_user_keys);
  pass.provenance_keys = std::move(fts.provenance_keys);
  pass.injection_flagged_keys = std::move(fts.injection_flagged_keys);
  pass.text_keys = std::move(fts.text_keys);
  pass.over_cap_live_chunks = fts.long_connector_texts;
  return pass;
}

KeySet key_set(const std::vector<ObjectKey>& keys) { return KeySet(keys.begin(), keys.end()); }

void sort_unique(std::vector<RecordPlace>& places) {
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
}

std::vector<ObjectKey> live_partition_ids(const store::KeyIndex& index) {
  std::vector<ObjectKey> ids;
  for (const auto& [key, e] : index.entries())
    if (e.record_type == store::record_type::kPartition && !e.deleted) ids.push_back(key);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Store::Store(fs::path dir, SharedEmbedder embedder, store::Writer writer, vector::Sidecar sidecar,
             StoreEnvironment env)
    : dir_(std::move(dir)),
      embedder_(std::move(embedder)),
      writer_(std::move(writer)),
      sidecar_(std::move(sidecar)),
      fts_(false),
      env_(std::move(env)) {}

StartedTextRead start_saved_text_read(const fs::path& dir, const StoreEnvironment& env) {
  StartedTextRead started;
  if (env.settings.open_legacy) return started;
  store::FileSystem* fsys = env.file_system;
  if (auto saved = fsys->stat(dir / store::kStoredTextIndexName); !saved.ok() || !saved->exists) return started;
  started.read = std::async(std::launch::async, [dir, normalize = env.settings.fts_normalize, fsys] {
    return store::load_stored_text_index(dir, normalize, *fsys);
  });
  return started;
}

EngineResult<std::unique_ptr<Store>> Store::open(const fs::path& dir, SharedEmbedder embedder,
                                                 uint64_t segment_size_limit, std::optional<store::StoreLock>& lock,
                                                 store::RecoveryResult recovery, const StoreEnvironment& env,
                                                 StartedTextRead* text_read) {
  store::FileSystem& fsys = *env.file_system;
  const StoreSettings& settings = env.settings;
  // The placement statistics read only the key index (and the file saved by
  // the last run): at a million memories they take a second or more, so they
  // are made beside the rest of the open rather than after it.
  store::AccessTracker access;
  std::future<void> placement = std::async(std::launch::async, [&] {
    // Statistics saved by the last run come first; every live key the file
    // does not know starts as never read.
    if (auto saved = store::placement_stats_load(dir, fsys)) {
      for (const auto& [key, stat] : *saved) access.load(key, stat);
    }
    access.seed_from_index(recovery.key_index);
  });

  const bool legacy = settings.open_legacy;
  // The record pass's walk needs only the key index: it is sorted while the
  // segment files are searched below.
  std::future<OpenWalk> walk;
  if (!legacy) walk = std::async(std::launch::async, [&] { return plan_open_walk(recovery.key_index, *env.workers); });
  // The full-text index an earlier open saved is read beside the searches
  // below and the pass, which checks it against the records at its end.
  // Without the file the pass tokenises every text as it goes.
  StartedTextRead started = text_read ? std::move(*text_read) : start_saved_text_read(dir, env);
  // The codebook, the dictionaries and the highest log number are found in
  // one read of the segment files, side by side on the pool's threads.
  TQ_ASSIGN_OR_RETURN(store::OpenSearches searched, store::read_open_searches(dir, fsys, *env.workers));
  CodebookRead codebook_found = load_codebook(dir, std::move(searched.codebook), fsys);
  std::shared_ptr<const vector::Codebook> codebook = std::move(codebook_found.codebook);
  store::DictionarySet dictionaries = std::move(searched.dictionaries);

  // The writer starts a new segment. The record pass reads only the records
  // the key index names, never the new segment, so the two run side by
  // side; the searches above list the segment files and come before it.
  std::future<EngineResult<store::Writer>> writer_made = std::async(std::launch::async, [&] {
    return store::Writer::create_after(dir, embedder->model_id(), embedder->width(), segment_size_limit,
                                       searched.highest_lsn, recovery.highest_lsn, fsys);
  });
  EngineResult<RecordPass> passed =
      legacy ? legacy_record_pass(dir, recovery.key_index, codebook, dictionaries, fsys, settings.fts_normalize)
             : normal_record_pass(dir, recovery.key_index, walk.get(), codebook, std::move(codebook_found.stored),
                                  std::move(started.read), dictionaries, fsys, *env.workers, settings.fts_normalize);
  TQ_ASSIGN_OR_RETURN(store::Writer writer, writer_made.get());
  TQ_ASSIGN_OR_RETURN(RecordPass pass, std::move(passed));

  // Before the key index moves into the store.
  placement.get();

  std::unique_ptr<Store> s(new Store(dir, std::move(embedder), std::move(writer), std::move(*pass.sidecar), env));
  s->open_codes_ = pass.codes;
  // Saved beside the rest of the open, which changes nothing the file is
  // written from; a failure costs the next open time, never this one.
  std::future<bool> codes_saved;
  if (pass.codes_to_save) {
    codes_saved = std::async(std::launch::async, [&] {
      auto saved = store::write_stored_codes(dir, s->sidecar_, *pass.codes_to_save, fsys);
      if (saved.ok()) return true;
      base::log_untagged("tavelquorn: could not save the coded vectors for the next open: {}", saved.error().text());
      return false;
    });
  }
  s->access_ = std::move(access);
  s->key_index_ = std::move(recovery.key_index);
  s->key_index_.raise_highest_lsn(recovery.highest_lsn);
  s->checkpoint_position_ = recovery.checkpoint_position;
  s->codebook_ = std::move(codebook);
  s->fts_ = std::move(pass.fts);
  s->open_texts_ = pass.texts;
  // Saved beside the rest of the open, as the codes are; nothing changes
  // the index before the open returns.
  std::future<bool> texts_saved;
  if (pass.texts_to_save) {
    texts_saved = std::async(std::launch::async, [&] {
      auto saved = store::write_stored_text_index(dir, s->fts_, fsys);
      if (saved.ok()) return true;
      base::log_untagged("tavelquorn: could not save the full-text index for the next open: {}", saved.error().text());
      return false;
    });
  }
  s->dictionaries_ = std::move(dictionaries);

  s->unreadable_live_records_ = std::move(pass.unreadable);
  sort_unique(s->unreadable_live_records_);
  s->degraded_records_ = std::move(recovery.degraded_records);
  s->recovery_losses_ = std::move(recovery.losses);

  s->derived_.filter_index = std::move(pass.filter_index);
  s->derived_.listing = std::move(pass.listing);
  s->derived_.group_index = std::move(pass.group_index);
  s->derived_.role_user_keys = key_set(pass.role_user_keys);
  s->derived_.provenance_keys = key_set(pass.provenance_keys);
  s->derived_.injection_flagged_keys = key_set(pass.injection_flagged_keys);
  if (pass.ordered_text_keys) {
    s->derived_.ordered_keys = std::move(*pass.ordered_text_keys);
  } else {
    s->derived_.ordered_keys = OrderedKeys::of(std::move(pass.text_keys));
  }
  s->over_cap_live_chunks_ = pass.over_cap_live_chunks;

  s->bytes_before_open_ = engine::bytes_since_checkpoint(dir, s->checkpoint_position_, fsys);
  s->appended_at_checkpoint_ = s->writer_.bytes_appended();

  s->recall_.date_slot = settings.date_slot;
  s->recall_.ranking.user_bonus = settings.user_bonus;
  s->recall_.ranking.direct_bonus = settings.direct_bonus;
  s->recall_.ranking.injection_demotion = settings.injection_demotion;
  s->recall_.rerank_filtered = settings.rerank_filtered;
  s->recall_.selective_recall_max_keys = settings.selective_recall_max_keys;
  s->group_index_enabled_ = settings.group_index;
  if (settings.deterministic_key_seed) s->keys_.seeded.emplace(*settings.deterministic_key_seed);

  if (env.open_sync_state) {
    TQ_ASSIGN_OR_RETURN(s->sync_, env.open_sync_state(dir, *env.file_system));
  }

  if (!s->derived_.filter_index) TQ_TRY(s->build_filter_index());

  if (s->sync_) {
    std::lock_guard guard(s->sync_mutex_);
    TQ_TRY(s->sync_->mark_partitions_local_only_once(live_partition_ids(s->key_index_)));
  }

  if (!s->recovery_losses_.empty() && s->sync_) {
    std::lock_guard guard(s->sync_mutex_);
    TQ_ASSIGN_OR_RETURN(bool replay, s->sync_->rewind_sync_cursor());
    if (replay) {
      base::log_untagged(
          "tavelquorn: recovery discarded committed records, so the next sync round replays this account's "
          "history from the start to bring them back");
    } else if (auto cursor = s->sync_->sync_cursor_copy(); cursor && cursor->seq > 0 && cursor->first_hash.empty()) {
      base::log_untagged(
          "tavelquorn: recovery discarded committed records, but this store's sync cursor does not know its "
          "manifest's first entry, so no replay was scheduled; the loss stays reported in diagnostics. Save or "
          "forget the affected memories again.");
    }
  }

  if (codes_saved.valid()) s->open_codes_.saved = codes_saved.get();
  if (texts_saved.valid()) s->open_texts_.saved = texts_saved.get();
  s->lock_ = std::move(lock);
  lock.reset();
  return s;
}

EngineStatus Store::build_filter_index() {
  FilterIndex filters;
  store::GroupIndex groups;
  std::vector<RecordPlace> unreadable;
  for (const auto& [key, e] : key_index_.entries()) {
    if (e.deleted || e.record_type != store::record_type::kMemory) continue;
    auto read = store::read_record_at(dir_, e.segment_id, e.offset, dictionaries_, file_system());
    if (!read.ok()) {
      const EngineError& err = read.error();
      if (err.is(EK::Truncated) || err.is(EK::Corrupt) || err.is(EK::CrcMismatch)) {
        unreadable.push_back(RecordPlace{e.segment_id, e.offset});
        continue;
      }
      return make_err(err);
    }
    const store::DataBody* body = store::as_data(read->body);
    if (!body) continue;
    FilterEntry entry = indexed_fields_of(key, *body).filter;
    if (entry.memory_group) groups.groups()[entry.memory_group->group_id].push_back(key);
    filters.insert_or_assign(key, std::move(entry));
  }
  insert_unreadable(std::move(unreadable));
  derived_.listing = ListingIndex::build(filters);
  derived_.filter_index = std::move(filters);
  derived_.group_index = std::move(groups);
  return {};
}

void Store::insert_unreadable(std::vector<RecordPlace> places) {
  unreadable_live_records_.insert(unreadable_live_records_.end(), places.begin(), places.end());
  sort_unique(unreadable_live_records_);
}

}  // namespace tq::engine
