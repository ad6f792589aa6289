#include "engine/open_index_build.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <span>

#include "engine/record_documents.h"
#include "engine/record_sections.h"
#include "engine/store_records.h"
#include "fts/batch_folder.h"
#include "fts/utf8.h"
#include "store/index_walk.h"
#include "store/record_documents.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "vector/fp16_section.h"
#include "vector/normalise.h"
#include "workers/pieces.h"
#include "workers/sort_in_parts.h"

namespace tq::engine {

using EK = EngineError::Kind;
using store::IndexEntry;

namespace {

// Prepared pieces allowed to wait for the fold, per thread of the pool.
constexpr size_t kPiecesAheadPerThread = 2;
// The window of a segment reader where the file cannot be mapped.
constexpr size_t kOpenWindowBytes = 256 * 1024;
// Fewer entries than this are sorted, or looked up, in one part.
constexpr size_t kLeastEntriesPerSortPart = 512;
// The stored codes' pages are let go after every this many pieces: the walk
// reads them roughly in key order, so few are looked at again.
constexpr size_t kPiecesBetweenLettingCodesGo = 64;
// Lanes of the full-text fold: one for every two threads preparing pieces,
// at most this many.
constexpr size_t kMostTextLanes = 4;

size_t default_text_lanes(const workers::WorkerPool& pool) {
  return std::clamp<size_t>(pool.parallelism() / 2, 1, kMostTextLanes);
}

using Walked = OpenWalk::Step;

bool is_memory_object(const IndexEntry& e) { return e.record_type == store::record_type::kMemory && !e.deleted; }

bool is_unreadable_kind(const EngineError& e) {
  return e.is(EK::Io) || e.is(EK::Truncated) || e.is(EK::Corrupt) || e.is(EK::CrcMismatch);
}

// A forgotten record that was read, as its segment's statistics count it.
struct ForgottenRead {
  uint64_t segment_id = 0;
  uint64_t length = 0;
  std::optional<store::RecordOriginClass> classified;
};

// A decoded live memory: what the filter, group and key lists take of it.
struct MemoryRead {
  ObjectKey key;
  FilterEntry filter;
  bool has_text = false;
  bool over_cap_chunk = false;
  bool role_user = false;
  bool injection_flagged = false;
  // With the saved full-text index still being read: the text's hash, and
  // the record's step in the walk, to read it again should it be indexed.
  uint64_t text_hash = 0;
  uint32_t step = 0;
};

// What one piece of the walk yields, every list in walk order. Everything
// that costs (reading, decoding, normalising and coding vectors, tokenising
// texts, reading sections) is done here, on any thread; folding pieces in
// walk order then only moves results into place, so the indexes come out as
// one thread reading record after record would build them.
struct PieceBuild {
  explicit PieceBuild(fts::FtsIndex::Batch texts) : texts(std::move(texts)) {}

  std::vector<RecordPlace> degraded_records;
  std::vector<RecordPlace> unreadable_objects;
  std::vector<RecordPlace> unreadable_others;
  std::vector<uint64_t> suspect_segments;
  std::vector<ForgottenRead> forgotten;
  // Vectors for the sidecar: keys, and per key either its code (with a
  // codebook) or its unit vector (exact), `vector_widths` apart.
  std::vector<ObjectKey> vector_keys;
  std::vector<uint32_t> vector_widths;
  std::vector<uint8_t> codes;
  std::vector<uint64_t> code_tags;
  uint64_t codes_taken = 0;
  uint64_t codes_made = 0;
  std::vector<float> units;
  std::vector<MemoryRead> memories;
  // The memories' listing counts, counted here so that the fold only adds
  // a few numbers per piece.
  ListingIndex::Counter listed;
  fts::FtsIndex::Batch texts;
  // DictionaryUnavailable: the build ends when this piece is folded.
  std::optional<EngineError> stop;
};

// The record's first embedding, unit length, ready for the sidecar: coded
// when there is a codebook, or its code taken from `stored` when the same
// bytes were coded before. A vector the sidecar would refuse whatever it
// holds (a length other than the codebook's) is left out here.
void prepare_embedding(const vector::Codebook* codebook, const store::StoredCodes* stored, const ObjectKey& key,
                       const store::DataBody& body, std::vector<float>& scratch, PieceBuild& out) {
  if (!body.header.vector_eligible) return;
  const store::Section* s = first_section(body.sections, SectionKind::Embedding);
  if (!s || s->bytes.size() % 2 != 0) return;
  const auto take = [&](uint32_t width) {
    out.vector_widths.push_back(width);
    out.vector_keys.push_back(key);
  };
  if (codebook) {
    const size_t width = codebook->num_subquantizers();
    const uint64_t tag = store::code_source_tag(s->bytes);
    // Only bytes that decoded to a vector of the codebook's length were coded.
    if (const uint8_t* code = stored ? stored->find(key, tag) : nullptr) {
      out.codes.insert(out.codes.end(), code, code + width);
      out.codes_taken += 1;
      out.code_tags.push_back(tag);
      take(static_cast<uint32_t>(width));
      return;
    }
    scratch.resize(s->bytes.size() / 2);
    if (!vector::fp16_section_decode_into(s->bytes, scratch.data())) return;
    if (scratch.size() != codebook->embedding_dim()) return;
    vector::normalise_in_place(scratch);
    const size_t at = out.codes.size();
    out.codes.resize(at + width);
    if (!codebook->encode_normalised_into(scratch, out.codes.data() + at).ok()) {
      out.codes.resize(at);
      return;
    }
    out.codes_made += 1;
    out.code_tags.push_back(tag);
    take(static_cast<uint32_t>(width));
    return;
  }
  scratch.resize(s->bytes.size() / 2);
  if (!vector::fp16_section_decode_into(s->bytes, scratch.data())) return;
  vector::normalise_in_place(scratch);
  out.units.insert(out.units.end(), scratch.begin(), scratch.end());
  take(static_cast<uint32_t>(scratch.size()));
}

// A text section as the full-text index takes it.
std::string indexed_text(const store::Section& text) {
  return fts::utf8_lossy({reinterpret_cast<const char*>(text.bytes.data()), text.bytes.size()});
}

// The text of a live memory's record, as the full-text index takes it; none
// for a record without one.
EngineResult<std::optional<std::string>> indexed_text_of(const store::Record& record,
                                                         const store::DictionarySet& dictionaries) {
  TQ_ASSIGN_OR_RETURN(store::RecordBody decoded, store::decode_sections(record.body, dictionaries));
  const store::DataBody* body = store::as_data(decoded);
  const store::Section* text = body ? first_section(body->sections, SectionKind::Text) : nullptr;
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(indexed_text(*text));
}

// The reader of a segment for a stretch of the pass: mapped, so that
// records are decoded where the file's pages lie instead of being copied
// out first; the stretch's pages leave memory with the reader.
void reader_for(std::optional<store::SegmentWindowReader>& reader, const store::fs::path& dir, uint64_t segment_id,
                store::FileSystem& fsys) {
  if (!reader || reader->segment_id() != segment_id)
    reader.emplace(dir, segment_id, fsys, kOpenWindowBytes, store::ReadPath::kMapped);
}

// The record at the offset, decoded from where the reader holds its bytes,
// and how many bytes it takes in the file.
EngineResult<std::pair<store::Record, size_t>> read_record(store::SegmentWindowReader& reader, uint64_t offset) {
  TQ_ASSIGN_OR_RETURN(std::span<const uint8_t> framed, reader.read_in_place(offset));
  TQ_ASSIGN_OR_RETURN(store::Record record, store::decode_record(framed));
  return std::pair<store::Record, size_t>(std::move(record), framed.size());
}

// Reads and prepares walk entries [first, first + walk.size()). With
// `defer_texts` the texts are only hashed, else tokenised into the piece.
void prepare_piece(const store::fs::path& dir, size_t first, std::span<const Walked> walk,
                   const vector::Codebook* codebook, const store::StoredCodes* stored, bool defer_texts,
                   const store::DictionarySet& dictionaries, store::FileSystem& fsys, PieceBuild& out) {
  std::optional<store::SegmentWindowReader> reader;
  std::vector<float> scratch;
  for (size_t at = 0; at < walk.size(); ++at) {
    const Walked& w = walk[at];
    const IndexEntry& e = w.entry;
    const RecordPlace place{e.segment_id, e.offset};
    const bool memory = is_memory_object(e);
    reader_for(reader, dir, e.segment_id, fsys);
    auto read = read_record(*reader, e.offset);

    if (e.deleted) {
      if (!read.ok()) {
        out.suspect_segments.push_back(e.segment_id);
        if (is_unreadable_kind(read.error())) out.unreadable_others.push_back(place);
        continue;
      }
      out.forgotten.push_back(ForgottenRead{
          e.segment_id, read->second, store::classify_record_origin(e.record_type, read->first, record_documents())});
      continue;
    }

    if (!read.ok()) {
      const EngineError& err = read.error();
      auto& unreadable = memory ? out.unreadable_objects : out.unreadable_others;
      if (is_damage(err)) {
        out.degraded_records.push_back(place);
        unreadable.push_back(place);
      } else if (err.is(EK::Io)) {
        unreadable.push_back(place);
      }
      continue;
    }

    const store::DataBody* raw = store::as_data(read->first.body);
    if (raw) prepare_embedding(codebook, stored, w.key, *raw, scratch, out);
    if (!memory || !raw) continue;

    // A record stored without a dictionary is read as it stands: expanding
    // it would only copy every section.
    const store::DataBody* body = raw;
    std::optional<store::RecordBody> expanded;
    if (raw->header.dict_id != 0) {
      auto decoded = store::decode_sections(read->first.body, dictionaries);
      if (!decoded.ok()) {
        const EngineError& err = decoded.error();
        if (err.is(EK::DictionaryUnavailable)) {
          out.stop = err;
          return;
        }
        if (is_unreadable_kind(err)) out.unreadable_objects.push_back(place);
        continue;
      }
      expanded = std::move(*decoded);
      body = store::as_data(*expanded);
      if (!body) continue;
    }

    IndexedFields fields = indexed_fields_of(w.key, *body);
    MemoryRead m{w.key, std::move(fields.filter)};
    const store::Section* text = first_section(body->sections, SectionKind::Text);
    if (text) {
      m.has_text = true;
      m.over_cap_chunk = text->bytes.size() > kPieceCapBytes && m.filter.has_provenance();
      m.role_user = fields.role_user;
      m.injection_flagged = fields.injection_flagged;
      std::string indexed = indexed_text(*text);
      if (defer_texts) {
        m.text_hash = fts::fnv1a64(indexed);
        m.step = static_cast<uint32_t>(first + at);
      } else {
        out.texts.add(w.key, indexed);
      }
    }
    out.memories.push_back(std::move(m));
    out.listed.add(out.memories.back().filter);
  }
}

bool in_file_order(const Walked& a, const Walked& b) {
  // Two keys never name one place; the key only makes the order total.
  return std::tie(a.entry.segment_id, a.entry.offset, a.key) < std::tie(b.entry.segment_id, b.entry.offset, b.key);
}

}  // namespace

// At a million keys gathering and sorting the entries is a good part of
// what the open does before any thread can start reading, so the key
// index's chain of entries is followed in pieces on the pool's threads (the
// order they are gathered in is sorted away), parts are sorted there too and
// merged pairwise, each level's merges side by side.
OpenWalk plan_open_walk(const store::KeyIndex& index, workers::WorkerPool& pool) {
  OpenWalk out;
  std::vector<Walked>& walk = out.steps;
  const std::vector<std::vector<store::IndexEntryRef>> gathered = store::index_in_pieces(index, pool);
  std::vector<size_t> starts(gathered.size() + 1, 0);
  for (size_t p = 0; p < gathered.size(); ++p) starts[p + 1] = starts[p] + gathered[p].size();
  walk.resize(starts.back());
  std::vector<uint64_t> live(gathered.size(), 0);
  pool.run(gathered.size(), [&](size_t p) {
    Walked* to = walk.data() + starts[p];
    for (const store::IndexEntryRef entry : gathered[p]) {
      *to++ = Walked{entry->first, entry->second};
      live[p] += entry->second.deleted ? 0 : 1;
    }
  });
  for (uint64_t n : live) out.live += n;
  workers::sort_in_parts(walk, in_file_order, pool, kLeastEntriesPerSortPart);
  return out;
}

namespace {

template <typename T>
void append_all(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Each text's hash and walk step, beside the build's text_keys, while the
// saved full-text index is still being read.
struct DeferredTexts {
  std::vector<uint64_t> hashes;
  std::vector<uint32_t> steps;
};

// A piece's vectors for the sidecar, as PieceBuild holds them.
struct VectorBatch {
  std::vector<ObjectKey> keys;
  std::vector<uint32_t> widths;
  std::vector<uint8_t> codes;
  std::vector<uint64_t> code_tags;
  std::vector<float> units;
};

// A piece's filter entries, in walk order.
using FilterBatch = std::vector<std::pair<ObjectKey, FilterEntry>>;

// Pushes a piece's vectors into the sidecar, and with codes keeps each
// slot's code tag.
void fold_vectors(VectorBatch& batch, vector::Sidecar& sidecar, std::vector<uint64_t>& code_tags) {
  size_t code_at = 0, unit_at = 0;
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    const size_t width = batch.widths[i];
    // A refusal (a width that does not fit) leaves the record without a vector.
    if (sidecar.approximate()) {
      const size_t slots = sidecar.size();
      if (sidecar.push_code(batch.keys[i], std::span(batch.codes.data() + code_at, width)).ok()) {
        if (sidecar.size() > slots)
          code_tags.push_back(batch.code_tags[i]);
        else
          code_tags[*sidecar.slot_of(batch.keys[i])] = batch.code_tags[i];
      }
      code_at += width;
    } else {
      (void)sidecar.push(batch.keys[i], std::span(batch.units.data() + unit_at, width));
      unit_at += width;
    }
  }
}

// Folds a prepared piece into the build, in walk order, but for its texts,
// its vectors and its filter entries, which it hands over.
void fold_piece(PieceBuild& piece, OpenIndexBuild& out, std::set<uint64_t>& suspect_segments,
                std::map<uint64_t, store::ForgottenSegmentStats>& forgotten, DeferredTexts* deferred,
                std::vector<ObjectKey>& listed_keys, VectorBatch& vectors, FilterBatch& filters) {
  append_all(out.degraded_records, piece.degraded_records);
  append_all(out.unreadable_objects, piece.unreadable_objects);
  append_all(out.unreadable_others, piece.unreadable_others);
  suspect_segments.insert(piece.suspect_segments.begin(), piece.suspect_segments.end());
  for (const ForgottenRead& f : piece.forgotten) {
    store::ForgottenSegmentStats& stats = forgotten[f.segment_id];
    stats.records += 1;
    if (f.classified) {
      stats.forgotten_bytes += f.length;
      if (f.classified->deleted_at)
        stats.deleted_at[static_cast<size_t>(f.classified->origin)].note(*f.classified->deleted_at);
    } else {
      stats.stub_bytes += f.length;
    }
  }

  out.codes_taken += piece.codes_taken;
  out.codes_made += piece.codes_made;
  vectors = VectorBatch{std::move(piece.vector_keys), std::move(piece.vector_widths), std::move(piece.codes),
                        std::move(piece.code_tags), std::move(piece.units)};

  out.listing.add_counts(piece.listed);
  filters.reserve(piece.memories.size());
  for (MemoryRead& m : piece.memories) {
    listed_keys.push_back(m.key);
    if (m.filter.memory_group) out.group_index.groups()[m.filter.memory_group->group_id].push_back(m.key);
    if (m.filter.has_provenance()) out.chunk_keys.push_back(m.key);
    filters.emplace_back(m.key, std::move(m.filter));
    if (!m.has_text) continue;
    if (m.over_cap_chunk) out.oversized_chunk_count += 1;
    if (m.role_user) out.user_role_keys.push_back(m.key);
    if (m.injection_flagged) out.injection_keys.push_back(m.key);
    out.text_keys.push_back(m.key);
    if (deferred) {
      deferred->hashes.push_back(m.text_hash);
      deferred->steps.push_back(m.step);
    }
  }
}

// Takes out of the index the saved documents of keys that have no live
// text now; `text_keys` holds every key with one, in walk order.
uint64_t remove_gone_texts(fts::FtsIndex& index, std::vector<ObjectKey> text_keys) {
  std::sort(text_keys.begin(), text_keys.end());
  uint64_t removed = 0;
  auto live = text_keys.begin();
  for (const auto& [key, hash] : index.text_hashes()) {
    live = std::lower_bound(live, text_keys.end(), key);
    if (live != text_keys.end() && *live == key) continue;
    index.remove(key);
    removed += 1;
  }
  return removed;
}

// Reads the texts of the walk's `steps` (in walk order) again and indexes
// them in that order, read on the pool's threads as the pass reads. Into an
// empty index through a folder on threads of its own; into the saved one by
// appending, which replaces a key's earlier document. A record that was read
// a moment ago and now is not fails the pass.
EngineStatus index_texts_again(const store::fs::path& dir, const std::vector<Walked>& walk,
                               const std::vector<uint32_t>& steps, const store::DictionarySet& dictionaries,
                               store::FileSystem& fsys, workers::WorkerPool& pool, size_t ahead,
                               std::optional<size_t> text_lanes, fts::FtsIndex& into) {
  if (steps.empty()) return {};
  const size_t pieces = (steps.size() + kOpenEntriesPerPiece - 1) / kOpenEntriesPerPiece;
  const fts::FtsIndex::Batch empty = into.batch();
  std::vector<std::optional<fts::FtsIndex::Batch>> prepared(pieces);
  std::vector<std::optional<EngineError>> failed(pieces);
  std::optional<fts::BatchFolder> folder;
  if (into.text_count() == 0) folder.emplace(into, text_lanes.value_or(default_text_lanes(pool)), ahead);
  std::optional<EngineError> stopped;
  pool.run_in_order(
      pieces, ahead,
      [&](size_t i) {
        fts::FtsIndex::Batch& batch = prepared[i].emplace(empty);
        std::optional<store::SegmentWindowReader> reader;
        const size_t end = std::min(steps.size(), (i + 1) * kOpenEntriesPerPiece);
        for (size_t at = i * kOpenEntriesPerPiece; at < end; ++at) {
          const Walked& w = walk[steps[at]];
          reader_for(reader, dir, w.entry.segment_id, fsys);
          auto read = read_record(*reader, w.entry.offset);
          auto text = read.ok() ? indexed_text_of(read->first, dictionaries)
                                : EngineResult<std::optional<std::string>>(make_err(read.error()));
          if (!text.ok()) {
            failed[i] = text.error();
            return;
          }
          if (*text) batch.add(w.key, **text);
        }
      },
      [&](size_t i) {
        std::optional<fts::FtsIndex::Batch> batch = std::move(prepared[i]);
        prepared[i].reset();
        if (stopped) return;
        if (failed[i]) {
          stopped = std::move(failed[i]);
          return;
        }
        if (folder)
          folder->push(std::move(*batch));
        else
          into.append(*batch);
      });
  if (folder) folder->finish();
  if (stopped) return make_err(std::move(*stopped));
  return {};
}

}  // namespace

EngineResult<OpenIndexBuild> build_indexes_at_open(const store::fs::path& dir, const store::KeyIndex& index,
                                                   std::shared_ptr<const vector::Codebook> codebook,
                                                   const store::DictionarySet& dictionaries, store::FileSystem& fsys,
                                                   workers::WorkerPool& pool, bool fts_normalize,
                                                   size_t entries_per_piece,
                                                   std::optional<size_t> text_lanes, std::optional<OpenWalk> walked,
                                                   std::optional<store::StoredCodes> stored,
                                                   std::optional<SavedTextIndex> stored_text) {
  if (!walked) walked = plan_open_walk(index, pool);
  const uint64_t live = walked->live;
  const std::vector<Walked>& walk = walked->steps;
  const vector::Codebook* coder = codebook.get();
  OpenIndexBuild out(vector::Sidecar::with_capacity(std::move(codebook), live), fts_normalize);
  out.filter_index.reserve(live);
  const bool defer_texts = stored_text.has_value();
  if (!defer_texts) out.fts.reserve_documents(live);
  DeferredTexts deferred;
  // The filter index's keys, for the listing's keys in order.
  std::vector<ObjectKey> listed_keys;
  listed_keys.reserve(live);
  if (coder) out.code_tags.reserve(live);
  std::set<uint64_t> suspect_segments;
  std::map<uint64_t, store::ForgottenSegmentStats> forgotten;

  const size_t per_piece = std::max<size_t>(entries_per_piece, 1);
  const size_t pieces = (walk.size() + per_piece - 1) / per_piece;
  const size_t ahead = kPiecesAheadPerThread * pool.parallelism();
  // Slots for the pieces between their preparing and their fold.
  std::vector<std::optional<PieceBuild>> prepared(pieces);
  const fts::FtsIndex::Batch no_texts = out.fts.batch();
  std::optional<EngineError> stopped;
  // Without a saved index the texts go to the full-text index through the
  // folder, which fills it on threads of its own so that it overlaps the
  // other indexes' fold instead of following it; the key index holds each
  // key once, as the folder's lanes need. With one, the pass only hashes
  // the texts while the index is read beside it, and the few that changed
  // are read again at the end.
  std::optional<fts::BatchFolder> folder;
  if (!defer_texts) folder.emplace(out.fts, text_lanes.value_or(default_text_lanes(pool)), ahead);
  // The sidecar and the filter index are each filled in walk order on a
  // lane of its own, beside the rest of the fold: at a million memories
  // each takes a second or more, most of it entering keys in their maps.
  std::optional<workers::OrderedLane<VectorBatch>> vector_lane(
      std::in_place, [&](VectorBatch& batch) { fold_vectors(batch, out.sidecar, out.code_tags); }, ahead);
  std::optional<workers::OrderedLane<FilterBatch>> filter_lane(
      std::in_place,
      [&index = out.filter_index](FilterBatch& batch) {
        for (auto& [key, entry] : batch) index.insert_or_assign(key, std::move(entry));
      },
      ahead);
  // The first piece known to end the build; pieces after it are not read.
  std::atomic<size_t> first_stop{pieces};
  // The stored codes are let go once the last piece is prepared, before the
  // last folds, when the indexes are nearly whole and memory is at its
  // highest.
  const store::StoredCodes* lent = stored ? &*stored : nullptr;
  std::atomic<size_t> pieces_prepared{0};
  const auto prepare = [&](size_t i) {
    if (i > first_stop.load(std::memory_order_relaxed)) return;
    const size_t first = i * per_piece;
    const size_t count = std::min(per_piece, walk.size() - first);
    PieceBuild& piece = prepared[i].emplace(no_texts);
    prepare_piece(dir, first, std::span(walk).subspan(first, count), coder, lent, defer_texts, dictionaries, fsys,
                  piece);
    if (lent && i % kPiecesBetweenLettingCodesGo == kPiecesBetweenLettingCodesGo - 1) lent->let_pages_go();
    if (!piece.stop) return;
    size_t seen = first_stop.load(std::memory_order_relaxed);
    while (i < seen && !first_stop.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  pool.run_in_order(
      pieces, ahead,
      [&](size_t i) {
        prepare(i);
        if (pieces_prepared.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) stored.reset();
      },
      [&](size_t i) {
        std::optional<PieceBuild> piece = std::move(prepared[i]);
        prepared[i].reset();
        if (stopped || !piece) return;
        if (piece->stop) {
          // Records before the failing one are folded as one thread would
          // have; nothing of the build is kept anyway.
          stopped = std::move(piece->stop);
          return;
        }
        out.texts.made += piece->texts.size();
        if (folder) folder->push(std::move(piece->texts));
        VectorBatch vectors;
        FilterBatch filters;
        fold_piece(*piece, out, suspect_segments, forgotten, defer_texts ? &deferred : nullptr, listed_keys, vectors,
                   filters);
        vector_lane->push(std::move(vectors));
        filter_lane->push(std::move(filters));
      });
  vector_lane.reset();
  filter_lane.reset();
  if (folder) folder->finish();
  if (stopped) return make_err(std::move(*stopped));
  // The listing's counts are whole; its keys, and the text keys, are put
  // in order on the pool while the texts are checked against the saved
  // index. The walk names each key once and every memory with a text is
  // listed, so as many text keys as listed ones are the same keys, sorted
  // once.
  const bool texts_listed_alike = listed_keys.size() == out.text_keys.size();
  std::future<OrderedKeys> listed_in_order =
      std::async(std::launch::async, [&pool, keys = std::move(listed_keys)]() mutable {
        return OrderedKeys::of(std::move(keys), pool);
      });
  std::future<OrderedKeys> texts_in_order;
  if (!texts_listed_alike) {
    texts_in_order =
        std::async(std::launch::async, [&pool, &keys = out.text_keys] { return OrderedKeys::of(keys, pool); });
  }
  bool gone_texts_possible = false;
  if (stored_text) {
    std::optional<fts::FtsIndex> saved = stored_text->get();
    const bool had_saved = saved.has_value();
    std::vector<uint32_t> again;
    if (had_saved) {
      // A million lookups in the saved index, which only reads it: looked
      // up in parts side by side, collected in walk order.
      std::vector<uint8_t> changed(out.text_keys.size(), 0);
      const size_t parts = std::clamp<size_t>(changed.size() / kLeastEntriesPerSortPart, 1, pool.parallelism());
      pool.run(parts, [&](size_t part) {
        for (size_t i = changed.size() * part / parts; i < changed.size() * (part + 1) / parts; ++i)
          changed[i] = saved->text_hash(out.text_keys[i]) != deferred.hashes[i];
      });
      for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) again.push_back(deferred.steps[i]);
      out.texts.taken = out.text_keys.size() - again.size();
      out.fts = std::move(*saved);
    } else {
      again = std::move(deferred.steps);
      out.fts.reserve_documents(again.size());
    }
    deferred = {};
    out.texts.made = again.size();
    TQ_TRY(index_texts_again(dir, walk, again, dictionaries, fsys, pool, ahead, text_lanes, out.fts));
    gone_texts_possible = had_saved;
  }
  // Nothing reads the walk from here on.
  walked.reset();
  // Every live text is in the index now: any more keys are gone ones.
  if (gone_texts_possible && out.fts.text_count() != out.text_keys.size())
    out.texts.removed = remove_gone_texts(out.fts, out.text_keys);
  out.listing.set_keys(listed_in_order.get());
  out.ordered_text_keys = texts_listed_alike ? out.listing.keys() : texts_in_order.get();
  for (const auto& [segment_id, stats] : forgotten)
    if (!suspect_segments.contains(segment_id)) index.segment_stats()->put(segment_id, stats);
  return out;
}

uint64_t bytes_since_checkpoint(const store::fs::path& dir, const std::optional<store::LogPosition>& checkpoint,
                                store::FileSystem& fsys) {
  auto ids = store::list_segment_files(dir, fsys);
  if (!ids.ok()) return 0;
  uint64_t total = 0;
  for (uint64_t id : *ids) {
    auto header = store::read_segment_header_at(dir, id, fsys);
    if (!header.ok() || header->kind != store::SegmentKind::kForeground) continue;
    auto info = fsys.stat(store::segment_file_path(dir, id));
    if (!info.ok() || !info->exists) continue;
    const uint64_t size = info->size;
    auto beyond = [size](uint64_t from) { return size > from ? size - from : 0; };
    if (!checkpoint) {
      total += beyond(store::kSegmentHeaderBytes);
    } else if (id == checkpoint->segment_id) {
      total += beyond(checkpoint->offset);
    } else if (id > checkpoint->segment_id) {
      total += beyond(store::kSegmentHeaderBytes);
    }
  }
  return total;
}

}  // namespace tq::engine
