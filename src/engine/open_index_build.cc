#include "engine/open_index_build.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/record_documents.h"
#include "engine/record_sections.h"
#include "engine/store_records.h"
#include "fts/utf8.h"
#include "store/record_documents.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "vector/fp16_section.h"
#include "vector/normalise.h"

namespace tq::engine {

using EK = EngineError::Kind;
using store::IndexEntry;

namespace {

struct Walked {
  ObjectKey key;
  IndexEntry entry;
};

bool is_memory_object(const IndexEntry& e) { return e.record_type == store::record_type::kMemory && !e.deleted; }

bool is_unreadable_kind(const EngineError& e) {
  return e.is(EK::Io) || e.is(EK::Truncated) || e.is(EK::Corrupt) || e.is(EK::CrcMismatch);
}

// The record's first embedding, unit length, into the sidecar; a refusal
// (a width that does not fit) leaves the record without a vector.
void push_embedding(vector::Sidecar& sidecar, const ObjectKey& key, const store::DataBody& body,
                    std::vector<float>& scratch) {
  if (!body.header.vector_eligible) return;
  const store::Section* s = first_section(body.sections, SectionKind::Embedding);
  if (!s || s->bytes.size() % 2 != 0) return;
  scratch.resize(s->bytes.size() / 2);
  if (!vector::fp16_section_decode_into(s->bytes, scratch.data())) return;
  vector::normalise_in_place(scratch);
  (void)sidecar.push(key, scratch);
}

}  // namespace

EngineResult<OpenIndexBuild> build_indexes_at_open(const store::fs::path& dir, const store::KeyIndex& index,
                                                   std::shared_ptr<const vector::Codebook> codebook,
                                                   const store::DictionarySet& dictionaries, store::FileSystem& fsys) {
  const uint64_t live = index.live_count();
  OpenIndexBuild out(vector::Sidecar::with_capacity(std::move(codebook), live));
  out.filter_index.reserve(live);
  std::set<uint64_t> suspect_segments;
  std::map<uint64_t, store::ForgottenSegmentStats> forgotten;

  std::vector<Walked> walk;
  walk.reserve(index.size());
  for (const auto& [key, entry] : index.entries()) walk.push_back(Walked{key, entry});
  std::sort(walk.begin(), walk.end(), [](const Walked& a, const Walked& b) {
    return std::tie(a.entry.segment_id, a.entry.offset) < std::tie(b.entry.segment_id, b.entry.offset);
  });

  std::vector<float> scratch;
  for (const Walked& w : walk) {
    const IndexEntry& e = w.entry;
    const RecordPlace place{e.segment_id, e.offset};
    const bool memory = is_memory_object(e);
    auto read = store::read_segment_bytes(dir, e.segment_id, e.offset, fsys);

    if (e.deleted) {
      if (!read.ok()) {
        suspect_segments.insert(e.segment_id);
        if (is_unreadable_kind(read.error())) out.unreadable_others.push_back(place);
        continue;
      }
      store::ForgottenSegmentStats& stats = forgotten[e.segment_id];
      stats.records += 1;
      const uint64_t length = read->bytes.size();
      if (auto classified = store::classify_record_origin(e.record_type, read->record, record_documents())) {
        stats.forgotten_bytes += length;
        if (classified->deleted_at)
          stats.deleted_at[static_cast<size_t>(classified->origin)].note(*classified->deleted_at);
      } else {
        stats.stub_bytes += length;
      }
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

    const store::DataBody* raw = store::as_data(read->record.body);
    if (raw) push_embedding(out.sidecar, w.key, *raw, scratch);
    if (!memory) continue;

    auto decoded = store::decode_sections(read->record.body, dictionaries);
    if (!decoded.ok()) {
      const EngineError& err = decoded.error();
      if (err.is(EK::DictionaryUnavailable)) return make_err(err);
      if (is_unreadable_kind(err)) out.unreadable_objects.push_back(place);
      continue;
    }
    const store::DataBody* body = store::as_data(*decoded);
    if (!body) continue;

    IndexedFields fields = indexed_fields_of(w.key, *body);
    FilterEntry& entry = fields.filter;
    if (entry.memory_group) out.group_index.groups()[entry.memory_group->group_id].push_back(w.key);
    const bool chunk = entry.has_provenance();
    if (chunk) out.chunk_keys.push_back(w.key);
    out.filter_index.insert_or_assign(w.key, std::move(entry));

    const store::Section* text = first_section(body->sections, SectionKind::Text);
    if (!text) continue;
    if (text->bytes.size() > kPieceCapBytes && chunk) out.oversized_chunk_count += 1;
    if (fields.role_user) out.user_role_keys.push_back(w.key);
    if (fields.injection_flagged) out.injection_keys.push_back(w.key);
    out.text_keys.push_back(w.key);
    out.fts.insert(w.key, fts::utf8_lossy({reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size()}));
  }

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
