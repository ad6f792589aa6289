// Planning a compaction job: input choice, codebook refit, purge decisions
// with their edge fix-ups, the hot and cold split, dictionaries, and the
// creation of the output segments with their intents.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/log.h"
#include "base/text.h"
#include "store/compaction.h"
#include "store/compaction_intent.h"
#include "store/dictionary_loader.h"
#include "store/placement_files.h"
#include "store/segment_file.h"
#include "store/segment_measurement.h"
#include "store/segment_reader.h"
#include "store/vector_bridge.h"

namespace tq::store {

namespace {

// Bounds the cold records read to train a first dictionary.
constexpr uint64_t kDictionarySampleBytes = 8 * 1024 * 1024;

std::string id_list(const std::set<uint64_t>& ids) {
  std::string out = "[";
  for (uint64_t id : ids) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(id);
  }
  return out + "]";
}

bool is_damaged_read(const EngineError& e) {
  return e.is(EngineError::Kind::CrcMismatch) || e.is(EngineError::Kind::Truncated) ||
         e.is(EngineError::Kind::Corrupt);
}

// Removes the outgoing edge (to `purged`, `relation`) from `holder`'s record
// by writing the record back without it. A holder whose record is damaged
// keeps its edge: its record is not ours to repair.
EngineStatus drop_outgoing_edge(const fs::path& dir, Writer& writer, KeyIndex& index, const DictionarySet& dictionaries,
                                const RecordDocuments& documents, const ObjectKey& holder, const ObjectKey& purged,
                                const std::string& relation, FileSystem& fsys) {
  auto entry = index.get(holder);
  if (!entry) return {};
  auto rec = read_record_at(dir, entry->segment_id, entry->offset, dictionaries, fsys);
  if (!rec.ok()) {
    if (is_damaged_read(rec.error())) return {};
    return make_err(std::move(rec).error());
  }
  DataBody* data = as_data(rec->body);
  if (!data) return {};
  auto outgoing = std::find_if(data->sections.begin(), data->sections.end(),
                               [](const Section& s) { return s.kind == kind_byte(SectionKind::EdgesOut); });
  if (outgoing == data->sections.end()) return {};
  std::vector<EdgeRef> edges = documents.decode_edges(outgoing->bytes);
  const size_t before = edges.size();
  std::erase_if(edges, [&](const EdgeRef& e) { return e.to == purged && e.relation == relation; });
  if (edges.size() == before) return {};
  outgoing->bytes = documents.encode_edges(edges);
  TQ_ASSIGN_OR_RETURN(auto written, writer.append_one(rec->record_type, holder, std::move(rec->body)));
  const MemberLocation& at = written.second;
  index.insert(holder, IndexEntry{written.first, at.segment_id, at.offset, at.record_type, at.deleted});
  return {};
}

std::optional<std::vector<uint8_t>> train_cold_dictionary(const fs::path& dir, const std::vector<PlannedRecord>& cold,
                                                          const DictionarySet& dictionaries, FileSystem& fsys) {
  std::vector<std::vector<uint8_t>> samples;
  uint64_t total = 0;
  for (const PlannedRecord& p : cold) {
    if (total >= kDictionarySampleBytes) break;
    auto rec = read_record_at(dir, p.entry.segment_id, p.entry.offset, dictionaries, fsys);
    if (!rec.ok()) continue;
    const DataBody* data = as_data(rec->body);
    if (!data) continue;
    for (const Section& s : data->sections) {
      if (!is_compressible_kind(s.kind) || s.bytes.empty()) continue;
      total += s.bytes.size();
      samples.push_back(s.bytes);
    }
  }
  return train_dictionary(samples);
}

// An index entry in the inputs, as copied from the index, and the stub
// planning made for it.
struct Candidate {
  IndexedRecord record;
  uint32_t stub = kNoPlannedStub;

  const IndexEntry& entry() const { return record.entry; }
};

bool before_in_copy_order(const IndexEntry& a, const IndexEntry& b) {
  return std::tie(a.lsn, a.segment_id, a.offset) < std::tie(b.lsn, b.segment_id, b.offset);
}

// The candidates in the order the copy writes them: by sequence number, then
// segment and offset. A segment's records are written in sequence order, so
// each input's file order is nearly always that order already and the lists
// are merged; an input whose file order is not is sorted with the rest.
std::vector<PlannedRecord> in_copy_order(const std::vector<std::vector<Candidate>>& by_input) {
  std::vector<const Candidate*> order;
  size_t total = 0;
  for (const auto& list : by_input) total += list.size();
  order.reserve(total);
  for (const auto& list : by_input)
    for (const Candidate& c : list) order.push_back(&c);
  auto earlier = [](const Candidate* x, const Candidate* y) { return before_in_copy_order(x->entry(), y->entry()); };
  bool each_in_order = true;
  for (const auto& list : by_input)
    for (size_t i = 1; i < list.size() && each_in_order; ++i)
      if (before_in_copy_order(list[i].entry(), list[i - 1].entry())) each_in_order = false;
  if (each_in_order) {
    size_t done = 0;
    for (const auto& list : by_input) {
      std::inplace_merge(order.begin(), order.begin() + static_cast<ptrdiff_t>(done),
                         order.begin() + static_cast<ptrdiff_t>(done + list.size()), earlier);
      done += list.size();
    }
  } else {
    std::sort(order.begin(), order.end(), earlier);
  }
  std::vector<PlannedRecord> out;
  out.reserve(order.size());
  for (const Candidate* c : order)
    out.push_back(PlannedRecord{c->record.key, c->entry(), &c->record.slot->second, c->stub});
  return out;
}

// The sections a purge-due forgotten record keeps as its stub: its
// provenance and partition sections, and a zero partition section (made by
// `no_partition`) when neither names where it belonged.
template <class Body, class SectionT, class NoPartition>
void stub_sections(const Body& forgotten, const RecordDocuments& documents, std::vector<SectionT>& out,
                   NoPartition no_partition) {
  bool has_partition = false;
  bool has_readable_provenance = false;
  for (const auto& s : forgotten.sections) {
    if (s.kind == kind_byte(SectionKind::Partition)) {
      has_partition = true;
    } else if (s.kind == kind_byte(SectionKind::Provenance)) {
      if (documents.chunk_provenance(s.bytes)) has_readable_provenance = true;
    } else {
      continue;
    }
    out.push_back(s);
  }
  if (!has_partition && !has_readable_provenance) out.push_back(no_partition());
}

constexpr std::array<uint8_t, 16> kNoPartition{};

// The stub the copy would write for a purge-due forgotten record, made from
// the bytes its purge check read (in place) so that the copy need not read
// them again. None for a record with dictionary-compressed sections: its
// stub is made from the expanded sections, at the copy. `stub` is scratch.
std::optional<PlannedStub> stub_from_read(const RecordView& read, const IndexEntry& entry,
                                          const RecordDocuments& documents, RecordView& stub,
                                          std::vector<uint8_t>& stub_bytes) {
  if (!read.is_data || read.data.header.dict_id != 0) return std::nullopt;
  stub.record_type = read.record_type;
  stub.origin_lsn = read.origin_lsn;
  stub.group_lsn = 0;
  stub.key = read.key;
  stub.is_data = true;
  stub.data.header = read.data.header;
  stub.data.sections.clear();
  stub_sections(read.data, documents, stub.data.sections,
                [] { return SectionView{kind_byte(SectionKind::Partition), kNoPartition}; });
  PlannedStub out;
  out.entry = entry;
  out.origin = classify_record_origin(entry.record_type, stub, documents);
  out.at = stub_bytes.size();
  append_data_record(stub_bytes, stub.record_type, stub.origin_lsn, stub.group_lsn, stub.key, stub.data.header,
                     stub.data.sections);
  out.length = static_cast<uint32_t>(stub_bytes.size() - out.at);
  return out;
}

// Deletes outputs made so far when planning cannot finish creating them.
void remove_created_outputs(const fs::path& dir, std::vector<CompactionOutput>& outputs, FileSystem& fsys) {
  for (CompactionOutput& out : outputs) {
    out.file.reset();
    delete_segment_file(dir, out.segment_id, fsys);
    remove_compaction_intent(dir, out.segment_id, fsys);
  }
  outputs.clear();
}

}  // namespace

DataBody stub_of(const DataBody& forgotten, const RecordDocuments& documents) {
  DataBody stub;
  stub.header = forgotten.header;
  stub.header.dict_id = 0;
  stub_sections(forgotten, documents, stub.sections, [] {
    return Section{kind_byte(SectionKind::Partition), std::vector<uint8_t>(kNoPartition.begin(), kNoPartition.end())};
  });
  return stub;
}

EngineResult<std::optional<CompactionJob>> plan_compaction(const fs::path& dir, Writer& writer, KeyIndex& index,
                                                           const CompactionRequest& request,
                                                           const PlanningContext& context) {
  using Nothing = std::optional<CompactionJob>;
  const RecordDocuments& documents = *context.documents;
  FileSystem& fsys = *context.fsys;
  auto stop_requested = [&] { return context.stop && context.stop->load(); };
  if (stop_requested()) return Nothing();
  if (writer.poisoned())
    return make_err(EngineError::recovery_required(
        "compaction cannot start: the write log of " + base::displayable_text(dir.string()) +
        " is poisoned by a previous write failure (" + writer.poison().value_or("") +
        "). Reopen the store to recover."));

  auto listed = list_segment_files(dir, fsys);
  if (!listed.ok()) return make_err(EngineError::from_io(listed.error()));
  std::vector<uint64_t> sealed;
  for (uint64_t id : *listed)
    if (id != writer.active_segment_id()) sealed.push_back(id);
  if (sealed.empty()) return Nothing();

  CompactionJob job;
  job.purge = request.purge;
  job.embedding_model_id = request.embedding_model_id;
  job.embedding_dim = request.embedding_dim;
  job.documents = context.documents;
  job.stop = context.stop;
  job.fsys = &fsys;
  job.deleter = context.deleter;
  job.pool = context.pool;
  const uint64_t now = unix_millis_now();
  job.reference_time_ms = context.precomputed ? context.precomputed->reference_time_ms : now;
  const RetentionWindows windows = request.purge.windows();

  // Inputs.
  const PlacementPlan* plan = request.placement;
  if (plan) job.manifest = placement_manifest_read(dir, fsys);
  SegmentMeasurements measurements;
  SegmentEntries measured_entries;
  const IndexStamp measured_at = index.change_stamp();
  if (request.settings) {
    MeasureOptions options;
    options.now_ms = now;
    options.windows = windows;
    options.plan = plan ? &plan->cold : nullptr;
    options.segment_classes = plan ? &job.manifest : nullptr;
    options.purge_check = request.settings->selective != 0;
    options.entries = &measured_entries;
    TQ_ASSIGN_OR_RETURN(measurements, measure_sealed_segments(dir, sealed, index, options, documents, fsys));
  }
  InputChoice choice = select_compaction_inputs(sealed, measurements, request.settings);
  job.inputs = std::move(choice.taken);
  job.deferred = std::move(choice.deferred);
  if (job.inputs.empty() && !request.refit) return Nothing();

  // Codebook and dictionaries in force.
  if (context.use_in_memory) {
    if (context.codebook) job.codebook = *context.codebook;
    if (context.dictionaries) context.dictionaries->copy_into(job.dictionaries);
  } else {
    TQ_ASSIGN_OR_RETURN(CodebookAndDictionaries in_force, read_codebook_and_dictionaries(dir, fsys));
    job.codebook = std::move(in_force.codebook);
    job.dictionaries = std::move(in_force.dictionaries);
  }
  if (stop_requested()) return Nothing();

  // Codebook refit.
  if (request.refit) {
    const vector::Codebook* in_force = job.codebook ? &*job.codebook : nullptr;
    vector::RefitOutcome outcome;
    const PrecomputedPlan* pre = context.precomputed;
    auto fitted_against_in_force = [&](const PrecomputedFit& fit) {
      if (!in_force) return !fit.against_version.has_value();
      return fit.against_version.has_value() && *fit.against_version == in_force->version();
    };
    if (pre && pre->fit && fitted_against_in_force(*pre->fit) &&
        pre->fit->outcome.kind != vector::RefitOutcome::Kind::Stopped) {
      outcome = pre->fit->outcome;
    } else {
      IndexEmbeddingRecords records(dir, index, job.dictionaries, fsys);
      std::optional<uint64_t> count;
      if (context.use_in_memory) count = context.vector_count;
      auto decided = vector::decide_codebook_refit(request.refit, in_force, count, records, request.embedding_model_id,
                                                   request.embedding_dim, context.stop);
      if (!decided.ok()) return make_err(engine_error_from(decided.error()));
      outcome = std::move(decided).value();
    }
    job.refit_attempted = outcome.gathered;
    if (outcome.kind == vector::RefitOutcome::Kind::Stopped || stop_requested()) return Nothing();
    if (outcome.kind == vector::RefitOutcome::Kind::Fitted && outcome.codebook) {
      job.codebook = std::move(outcome.codebook);
      job.codebook_changed = true;
    }
  }
  if (job.inputs.empty() && !job.codebook_changed) return Nothing();
  if (job.codebook) {
    auto appended = writer.append_group(record_type::kCodebook, ObjectKey{}, codebook_record_body(*job.codebook));
    if (!appended.ok()) return make_err(std::move(appended).error());
  }

  // Purge decisions over the forgotten memory records of the inputs.
  std::set<uint64_t> inputs(job.inputs.begin(), job.inputs.end());
  std::set<uint64_t> left_in_place;
  struct Due {
    ObjectKey key;
    uint64_t segment_id;
    std::vector<EdgeRef> incoming;
  };
  std::vector<Due> due;
  // Asked once per index entry: a sorted list of a few ids answers faster
  // than the tree.
  std::vector<uint64_t> input_list(inputs.begin(), inputs.end());
  auto is_input = [&input_list](uint64_t id) { return std::binary_search(input_list.begin(), input_list.end(), id); };
  // The entries in the inputs, in file order: those the measurement found
  // while the index is as it saw it, else from one walk of the index.
  // Entries are never erased, so their places stay valid, and the edge
  // fix-ups below can only move entries out of the inputs, never into them.
  std::vector<std::vector<IndexedRecord>> records(input_list.size());
  if (request.settings && index.change_stamp() == measured_at) {
    for (size_t i = 0; i < input_list.size(); ++i) records[i] = std::move(measured_entries[input_list[i]]);
  } else {
    records = entries_of_segments(index, input_list);
    for (std::vector<IndexedRecord>& list : records) sort_in_file_order(list);
  }
  std::vector<std::vector<Candidate>> by_input(input_list.size());
  for (size_t i = 0; i < input_list.size(); ++i) {
    by_input[i].reserve(records[i].size());
    for (const IndexedRecord& r : records[i]) by_input[i].push_back(Candidate{r});
  }
  records.clear();
  measured_entries.clear();  // the other segments' entries are not needed again
  const IndexStamp candidates_at = index.change_stamp();
  // Checked in file order, so the reads walk each input front to back.
  std::vector<Candidate*> forgotten;
  forgotten.reserve(index.size() - index.live_count());
  for (auto& list : by_input)
    for (Candidate& c : list)
      if (c.entry().record_type == record_type::kMemory && c.entry().deleted) forgotten.push_back(&c);
  job.stubs.reserve(forgotten.size());
  due.reserve(forgotten.size());
  // Room for stubs of a usual size: reserved, not touched, so an estimate
  // that is too large costs nothing, one too small a regrowth.
  constexpr size_t kUsualStubBytes = 128;
  job.stub_bytes.reserve(forgotten.size() * kUsualStubBytes);
  SegmentWindowReaders reads(dir, fsys);
  // Each forgotten record is looked at where the reader holds its bytes;
  // the views are refilled, not made again, for every record.
  RecordView read_view;
  RecordView stub_view;
  for (Candidate* c : forgotten) {
    const ObjectKey& key = c->record.key;
    const IndexEntry& entry = c->entry();
    std::optional<PurgeCheck> check;
    if (const PrecomputedPlan* pre = context.precomputed) {
      auto it = pre->purge.find(key);
      if (it != pre->purge.end() && it->second.entry == entry) check = it->second.check;
    }
    if (!check) {
      auto framed = reads.read_in_place(entry.segment_id, entry.offset);
      const EngineStatus read = framed.ok() ? decode_record_view(*framed, read_view) : make_err(framed.error());
      TQ_ASSIGN_OR_RETURN(PurgeCheck fresh, tombstone_purge_check_of(read, read_view, entry, job.reference_time_ms,
                                                                     windows, documents));
      if (fresh.outcome == PurgeCheck::Outcome::kPurgeable)
        if (auto stub = stub_from_read(read_view, entry, documents, stub_view, job.stub_bytes)) {
          c->stub = static_cast<uint32_t>(job.stubs.size());
          job.stubs.push_back(std::move(*stub));
        }
      check = std::move(fresh);
    }
    if (check->outcome == PurgeCheck::Outcome::kUnreadable) left_in_place.insert(entry.segment_id);
    if (check->outcome == PurgeCheck::Outcome::kPurgeable)
      due.push_back(Due{key, entry.segment_id, std::move(check->incoming_edges)});
  }
  if (!left_in_place.empty()) {
    for (uint64_t id : left_in_place) inputs.erase(id);
    job.inputs.assign(inputs.begin(), inputs.end());
    job.left_in_place.assign(left_in_place.begin(), left_in_place.end());
    base::log_untagged("tavelquorn: compaction left segment(s) {} in place: each holds a forgotten record whose "
                       "bytes fail their CRC check",
                       id_list(left_in_place));
  }
  // The records that still point at a purged memory lose their edge to it.
  // A memory whose segment stays in place keeps its content, and its edges.
  for (const Due& d : due) {
    if (left_in_place.count(d.segment_id)) continue;
    for (const EdgeRef& edge : d.incoming)
      TQ_TRY(drop_outgoing_edge(dir, writer, index, job.dictionaries, documents, edge.to, d.key, edge.relation, fsys));
  }

  // Planned records, split hot and cold. An edge fix-up moved its holder's
  // entry out of the inputs: the copies are taken again from the index.
  if (index.change_stamp() != candidates_at)
    for (auto& list : by_input)
      for (Candidate& c : list) c.record.entry = c.record.slot->second;
  input_list.assign(inputs.begin(), inputs.end());
  for (auto& list : by_input)
    std::erase_if(list, [&](const Candidate& c) { return !is_input(c.entry().segment_id); });
  std::vector<PlannedRecord> hot = in_copy_order(by_input);
  std::vector<PlannedRecord> cold;
  job.index_stamp = index.change_stamp();
  if (plan) {
    job.placement_split = true;
    std::vector<PlannedRecord> all = std::move(hot);
    hot.clear();
    for (PlannedRecord& p : all) {
      auto flag = plan->cold.find(p.key);
      (flag != plan->cold.end() && flag->second ? cold : hot).push_back(std::move(p));
    }
    if (plan->cold_compression && !cold.empty() && job.dictionaries.empty())
      if (auto trained = train_cold_dictionary(dir, cold, job.dictionaries, fsys))
        TQ_TRY(job.dictionaries.insert(1, std::move(*trained)));
  }

  // Dictionaries ride along in the active log, so the segments that held
  // them can go.
  for (const auto& [dict_id, prepared] : job.dictionaries.entries()) {
    auto appended =
        writer.append_group(record_type::kDictionary, ObjectKey{}, dictionary_record_body(dict_id, prepared->bytes()));
    if (!appended.ok()) return make_err(std::move(appended).error());
  }
  if (context.use_in_memory && context.dictionaries) job.dictionaries.copy_into(*context.dictionaries);
  if (plan && plan->cold_compression && !cold.empty())
    if (auto max_id = job.dictionaries.max_id()) {
      TQ_ASSIGN_OR_RETURN(job.cold_compressor,
                          SectionCompressor::create(*max_id, *job.dictionaries.bytes_of(*max_id), kColdCompressionLevel));
    }

  // Outputs: each intent is durable before its segment exists.
  std::pair<OutputClass, std::vector<PlannedRecord>*> lists[] = {{OutputClass::kHot, &hot},
                                                                  {OutputClass::kCold, &cold}};
  for (auto& [output_class, planned] : lists) {
    if (planned->empty()) continue;
    CompactionOutput out;
    out.output_class = output_class;
    out.segment_id = writer.reserve_segment_id();
    if (auto st = write_compaction_intent(dir, out.segment_id, job.inputs, fsys); !st.ok()) {
      remove_compaction_intent(dir, out.segment_id, fsys);
      remove_created_outputs(dir, job.outputs, fsys);
      return make_err(std::move(st).error());
    }
    SegmentHeader header;
    header.embedding_model_id = request.embedding_model_id;
    header.embedding_dim = request.embedding_dim;
    header.segment_id = out.segment_id;
    header.created_unix_ms = now;
    header.kind = SegmentKind::kCompactionOutput;
    auto file = create_segment_file(dir, header, fsys);
    if (!file.ok()) {
      // A half-made file is ours; a file that was already there is not.
      if (file.error().kind() != IoErrorKind::AlreadyExists) delete_segment_file(dir, out.segment_id, fsys);
      remove_compaction_intent(dir, out.segment_id, fsys);
      remove_created_outputs(dir, job.outputs, fsys);
      return make_err(EngineError::from_io(file.error()));
    }
    out.file = std::move(file).value();
    out.lsn = writer.reserve_lsn();
    out.planned = std::move(*planned);
    job.outputs.push_back(std::move(out));
  }
  return std::optional<CompactionJob>(std::move(job));
}

}  // namespace tq::store
