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
#include "workers/pieces.h"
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

std::optional<std::vector<uint8_t>> train_cold_dictionary(const fs::path& dir, const PlannedRecords& cold,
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

// One input's entries, in file order as the index held them, and the stub
// planning made for each, side by side.
struct InputRecords {
  uint64_t segment_id = 0;
  std::vector<IndexedRecord> records;
  std::vector<StubPlace> stubs;
};

bool before_in_copy_order(const IndexEntry& a, const IndexEntry& b) {
  return std::tie(a.lsn, a.segment_id, a.offset) < std::tie(b.lsn, b.segment_id, b.offset);
}

// A stretch of one input's records that the copy writes one after another:
// the kept ones in [begin, end) are planned from `out_at` on.
struct CopyRun {
  uint32_t input = 0;
  size_t begin = 0;
  size_t end = 0;
  size_t out_at = 0;
};

// Bounds a run, so that a long one is filled on several threads.
constexpr size_t kRecordsPerRun = 2048;

// The planned records in the order the copy writes them: by sequence
// number, then segment and offset; only the entries still in their input.
// A segment's records are written in sequence order, so each input's file
// order is nearly always that order already and the inputs are merged, a
// run at a time; an input whose file order is not is sorted with the rest.
// The merge only marks out the runs; they are filled on the pool's threads
// when it has some, so that the list's fresh pages are not all touched by
// one of them.
PlannedRecords in_copy_order(const std::vector<InputRecords>& by_input, workers::WorkerPool* pool) {
  auto kept = [](const InputRecords& in, size_t j) { return in.records[j].entry.segment_id == in.segment_id; };
  auto planned = [](const InputRecords& in, size_t j) {
    const IndexedRecord& r = in.records[j];
    return PlannedRecord{r.key, r.entry, &r.slot->second, in.stubs[j]};
  };
  size_t total = 0;
  bool each_in_order = true;
  for (const InputRecords& in : by_input) {
    total += in.records.size();
    const IndexEntry* previous = nullptr;
    for (size_t j = 0; j < in.records.size() && each_in_order; ++j) {
      if (!kept(in, j)) continue;
      if (previous && before_in_copy_order(in.records[j].entry, *previous)) each_in_order = false;
      previous = &in.records[j].entry;
    }
  }
  PlannedRecords out;
  if (!each_in_order) {
    out.reserve(total);
    for (const InputRecords& in : by_input)
      for (size_t j = 0; j < in.records.size(); ++j)
        if (kept(in, j)) out.push_back(planned(in, j));
    std::sort(out.begin(), out.end(),
              [](const PlannedRecord& x, const PlannedRecord& y) { return before_in_copy_order(x.entry, y.entry); });
    return out;
  }
  // A heap of the inputs by their next kept entry; the earliest input gives
  // records until its next one is past the next of another input.
  std::vector<size_t> next(by_input.size(), 0);
  auto to_kept = [&](size_t i) {
    while (next[i] < by_input[i].records.size() && !kept(by_input[i], next[i])) ++next[i];
    return next[i] < by_input[i].records.size();
  };
  auto head = [&](size_t i) -> const IndexEntry& { return by_input[i].records[next[i]].entry; };
  auto later = [&](size_t a, size_t b) { return before_in_copy_order(head(b), head(a)); };
  std::vector<size_t> heap;
  for (size_t i = 0; i < by_input.size(); ++i)
    if (to_kept(i)) heap.push_back(i);
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<CopyRun> runs;
  size_t placed = 0;
  auto end_run = [&](CopyRun& run, size_t count) {
    run.end = next[run.input];
    runs.push_back(run);
    placed += count;
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t i = heap.back();
    heap.pop_back();
    CopyRun run{static_cast<uint32_t>(i), next[i], 0, placed};
    size_t count = 0;
    bool more = true;
    while (more) {
      ++count;
      ++next[i];
      more = to_kept(i);
      if (count == kRecordsPerRun) {
        end_run(run, count);
        run = CopyRun{static_cast<uint32_t>(i), next[i], 0, placed};
        count = 0;
      }
      if (more && !heap.empty() && before_in_copy_order(head(heap.front()), head(i))) break;
    }
    if (count > 0) end_run(run, count);
    if (more) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  out.resize(placed);
  auto fill = [&](size_t r) {
    const CopyRun& run = runs[r];
    const InputRecords& in = by_input[run.input];
    size_t at = run.out_at;
    for (size_t j = run.begin; j < run.end; ++j)
      if (kept(in, j)) out[at++] = planned(in, j);
  };
  if (pool && pool->parallelism() > 1) {
    pool->run(runs.size(), fill);
  } else {
    for (size_t r = 0; r < runs.size(); ++r) fill(r);
  }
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
                                          base::AppendedBytes& stub_bytes) {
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
  out.at = stub_bytes.size();
  append_data_record(stub_bytes, stub.record_type, stub.origin_lsn, stub.group_lsn, stub.key, stub.data.header,
                     stub.data.sections);
  out.length = static_cast<uint32_t>(stub_bytes.size() - out.at);
  return out;
}

// A forgotten record to check: its place in InputRecords.
struct ForgottenAt {
  uint32_t input;
  uint32_t at;
};

// A purged record that other records point at: their edges to it go.
struct DueFixUp {
  ObjectKey key;
  uint64_t segment_id;
  std::vector<EdgeRef> incoming;
};

// What the purge checks of a run of forgotten records leave to note in
// order; their stubs they leave in the job themselves.
struct CheckedPiece {
  std::vector<DueFixUp> due;
  std::vector<uint64_t> unreadable;  // the segments of the unreadable ones
  std::optional<EngineError> error;

  void clear() {
    due.clear();
    unreadable.clear();
    error.reset();
  }
};

// What one thread checks pieces with: its readers, handed on from piece to
// piece, and views refilled, not made again, for every record.
struct PurgeCheckWorker {
  std::unique_ptr<SegmentWindowReaders> reads;
  RecordView read_view;
  RecordView stub_view;
};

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
    options.pool = context.pool;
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
  std::vector<DueFixUp> due;
  std::vector<uint64_t> input_list(inputs.begin(), inputs.end());
  // The entries in the inputs, in file order: those the measurement found
  // while the index is as it saw it, else from one walk of the index.
  // Entries are never erased, so their places stay valid, and the edge
  // fix-ups below can only move entries out of the inputs, never into them.
  std::vector<InputRecords> by_input(input_list.size());
  if (request.settings && index.change_stamp() == measured_at) {
    for (size_t i = 0; i < input_list.size(); ++i) by_input[i].records = std::move(measured_entries[input_list[i]]);
  } else {
    std::vector<std::vector<IndexedRecord>> walked = entries_of_segments(index, input_list);
    for (size_t i = 0; i < input_list.size(); ++i) {
      sort_in_file_order(walked[i]);
      by_input[i].records = std::move(walked[i]);
    }
  }
  measured_entries.clear();  // the other segments' entries are not needed again
  for (size_t i = 0; i < input_list.size(); ++i) {
    by_input[i].segment_id = input_list[i];
    by_input[i].stubs.assign(by_input[i].records.size(), StubPlace{});
  }
  const IndexStamp candidates_at = index.change_stamp();
  // Checked in file order, so the reads walk each input front to back.
  std::vector<ForgottenAt> forgotten;
  forgotten.reserve(index.size() - index.live_count());
  for (size_t i = 0; i < by_input.size(); ++i)
    for (size_t j = 0; j < by_input[i].records.size(); ++j) {
      const IndexEntry& e = by_input[i].records[j].entry;
      if (e.record_type == record_type::kMemory && e.deleted)
        forgotten.push_back(ForgottenAt{static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
    }
  // Room for stubs of a usual size: reserved, not touched, so an estimate
  // that is too large costs nothing, one too small a regrowth.
  constexpr size_t kUsualStubBytes = 128;
  // Checks the forgotten records [begin, end) in order into `piece`, their
  // stubs into the job's `stubs[p]` and each record's StubPlace: each place
  // is written by the one piece that holds its record. Decisions made ahead
  // win while their entry holds.
  auto check_range = [&](size_t p, size_t begin, size_t end, PurgeCheckWorker& w,
                         CheckedPiece& piece) -> EngineStatus {
    if (!w.reads) w.reads = std::make_unique<SegmentWindowReaders>(dir, fsys);
    PlannedStubs& made = job.stubs[p];
    made.bytes.reserve((end - begin) * kUsualStubBytes);
    made.stubs.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      InputRecords& in = by_input[forgotten[i].input];
      const IndexedRecord& r = in.records[forgotten[i].at];
      PurgeCheck check;
      const PurgeDecision* ahead = nullptr;
      if (const PrecomputedPlan* pre = context.precomputed) {
        auto it = pre->purge.find(r.key);
        if (it != pre->purge.end() && it->second.entry == r.entry) ahead = &it->second;
      }
      if (ahead) {
        check = ahead->check;
      } else {
        auto framed = w.reads->read_in_place(r.entry.segment_id, r.entry.offset);
        const EngineStatus read = framed.ok() ? decode_record_view(*framed, w.read_view) : make_err(framed.error());
        TQ_ASSIGN_OR_RETURN(check, tombstone_purge_check_of(read, w.read_view, r.entry, job.reference_time_ms,
                                                            windows, documents));
        if (check.outcome == PurgeCheck::Outcome::kPurgeable)
          if (auto stub = stub_from_read(w.read_view, r.entry, documents, w.stub_view, made.bytes)) {
            in.stubs[forgotten[i].at] = StubPlace{static_cast<uint32_t>(p), static_cast<uint32_t>(made.stubs.size())};
            made.stubs.push_back(*stub);
          }
      }
      if (check.outcome == PurgeCheck::Outcome::kUnreadable) piece.unreadable.push_back(r.entry.segment_id);
      // A purged record no other record points at leaves no fix-up.
      if (check.outcome == PurgeCheck::Outcome::kPurgeable && !check.incoming_edges.empty())
        piece.due.push_back(DueFixUp{r.key, r.entry.segment_id, std::move(check.incoming_edges)});
    }
    return {};
  };
  // Notes a piece's decisions, pieces in file order.
  auto note = [&](CheckedPiece& piece) {
    left_in_place.insert(piece.unreadable.begin(), piece.unreadable.end());
    for (DueFixUp& d : piece.due) due.push_back(std::move(d));
    piece.clear();
  };
  // Pieces are checked on the pool when one is lent and noted strictly in
  // order: the job is what one thread makes.
  constexpr size_t kForgottenPerPiece = 256;
  constexpr size_t kPiecesAheadPerThread = 2;
  const size_t pieces = context.pool ? context.pool->pieces_for(forgotten.size(), kForgottenPerPiece) : 1;
  const size_t per_piece = (forgotten.size() + pieces - 1) / std::max<size_t>(pieces, 1);
  workers::Shelf<PurgeCheckWorker> workers;
  workers::Shelf<CheckedPiece> spare;
  std::vector<std::unique_ptr<CheckedPiece>> prepared(pieces);
  job.stubs.resize(pieces);
  // Pieces after the first that failed are not read.
  workers::FirstEnd first_failed(pieces);
  std::optional<EngineError> failed;
  workers::run_pieces_in_order(
      context.pool, pieces, kPiecesAheadPerThread,
      [&](size_t p) {
        if (first_failed.passed(p)) return;
        const size_t begin = std::min(forgotten.size(), p * per_piece);
        const size_t end = std::min(forgotten.size(), begin + per_piece);
        std::unique_ptr<CheckedPiece> piece = spare.take();
        std::unique_ptr<PurgeCheckWorker> worker = workers.take();
        EngineStatus checked = check_range(p, begin, end, *worker, *piece);
        workers.put(std::move(worker));
        if (!checked.ok()) {
          piece->error = std::move(checked).error();
          first_failed.note(p);
        }
        prepared[p] = std::move(piece);
      },
      [&](size_t p) {
        std::unique_ptr<CheckedPiece> piece = std::move(prepared[p]);
        if (!piece) return;
        if (!failed && piece->error) failed = std::move(piece->error);
        if (!failed) note(*piece);
        piece->clear();
        spare.put(std::move(piece));
      });
  if (failed) return make_err(std::move(*failed));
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
  for (const DueFixUp& d : due) {
    if (left_in_place.count(d.segment_id)) continue;
    for (const EdgeRef& edge : d.incoming)
      TQ_TRY(drop_outgoing_edge(dir, writer, index, job.dictionaries, documents, edge.to, d.key, edge.relation, fsys));
  }

  // Planned records, split hot and cold. An edge fix-up moved its holder's
  // entry out of the inputs: the copies are taken again from the index.
  // Fix-ups write to the active log, so an entry they moved is no longer in
  // its input's segment, and the merge passes it over.
  if (index.change_stamp() != candidates_at)
    for (InputRecords& in : by_input)
      for (IndexedRecord& r : in.records) r.entry = r.slot->second;
  std::erase_if(by_input, [&](const InputRecords& in) { return !inputs.count(in.segment_id); });
  PlannedRecords hot = in_copy_order(by_input, context.pool);
  by_input.clear();
  PlannedRecords cold;
  job.index_stamp = index.change_stamp();
  if (plan) {
    job.placement_split = true;
    PlannedRecords all = std::move(hot);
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
  std::pair<OutputClass, PlannedRecords*> lists[] = {{OutputClass::kHot, &hot},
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
