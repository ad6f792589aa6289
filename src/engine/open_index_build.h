// The one pass over the key index that a store open makes to fill every
// in-memory search structure: the vector sidecar, the full-text index, the
// filter index with its group index, the derived key lists, the damaged and
// unreadable record lists, and per-segment statistics of forgotten records.
// Also the count of log bytes written since the last checkpoint. Reads
// segment files through the segment handle cache; writes nothing.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "engine/filter_entry.h"
#include "engine/listing_index.h"
#include "engine/open_figures.h"
#include "engine/ordered_keys.h"
#include "engine/store_environment.h"
#include "fts/fts_index.h"
#include "store/dictionary.h"
#include "store/key_index.h"
#include "store/record.h"
#include "store/segment_scan.h"
#include "store/stored_codes.h"
#include "vector/codebook.h"
#include "workers/worker_pool.h"
#include "vector/sidecar.h"

namespace tq::engine {

struct OpenIndexBuild {
  OpenIndexBuild(vector::Sidecar empty_sidecar, bool fts_normalize)
      : sidecar(std::move(empty_sidecar)), fts(fts_normalize) {}

  vector::Sidecar sidecar;
  std::vector<RecordPlace> degraded_records;    // live records whose bytes are damaged
  std::vector<RecordPlace> unreadable_objects;  // live memories not read or not decoded
  std::vector<RecordPlace> unreadable_others;   // every other entry not read
  std::vector<ObjectKey> user_role_keys;
  std::vector<ObjectKey> chunk_keys;
  std::vector<ObjectKey> injection_keys;
  std::vector<ObjectKey> text_keys;
  // text_keys in key order, sorted on the pool beside the pass's last steps.
  OrderedKeys ordered_text_keys;
  uint64_t oversized_chunk_count = 0;
  // An approximate sidecar's codes: each slot's code_source_tag, and how
  // many codes were taken from the stored codes and how many were coded.
  std::vector<uint64_t> code_tags;
  uint64_t codes_taken = 0;
  uint64_t codes_made = 0;
  // Without a saved full-text index every text counts as made.
  OpenTexts texts;
  fts::FtsIndex fts;
  FilterIndex filter_index;
  // The listing index of filter_index: counted piece by piece, its keys
  // sorted beside the pass's last steps.
  ListingIndex listing;
  store::GroupIndex group_index;
};

// A connector piece's text longer than this counts as over the piece cap.
inline constexpr size_t kPieceCapBytes = 6000;
// Walk entries one piece of the open's pass takes: enough to amortise
// handing it to a thread, few enough that pieces waiting for their turn to
// be folded stay small.
inline constexpr size_t kOpenEntriesPerPiece = 1024;

// The key index's entries in the order the open reads them: by segment,
// then offset (then key), with the number of live ones.
struct OpenWalk {
  struct Step {
    ObjectKey key;
    store::IndexEntry entry;
  };
  std::vector<Step> steps;
  uint64_t live = 0;
};

// The full-text index an earlier open saved, as it is read beside the pass
// (none: the file was missing or unusable).
using SavedTextIndex = std::future<std::optional<fts::FtsIndex>>;

// The read of the saved full-text index, started before the store is
// recovered: recovery keeps one thread busy and never touches that file.
struct StartedTextRead {
  std::optional<SavedTextIndex> read;
};

// Starts reading the saved full-text index on a thread of its own when the
// folder holds one and the settings take the one-pass open; else nothing.
StartedTextRead start_saved_text_read(const store::fs::path& dir, const StoreEnvironment& env);

// Sorts in parts on the pool's threads and merges them. Reads the key
// index only, so it may run while the open still looks for what the record
// pass needs.
OpenWalk plan_open_walk(const store::KeyIndex& index, workers::WorkerPool& pool);

// Reads every record the key index names once, in (segment, offset) order.
// Damaged records never end the build; a memory compressed with a dictionary
// that is not loaded does (DictionaryUnavailable), and nothing is kept. As it
// goes it classifies the forgotten records of each segment and leaves the
// figures in the key index's segment statistics (segments where a forgotten
// record could not be read get none).
//
// Stretches of the walk are read, decoded, coded and tokenised on the pool's
// threads, and folded into the indexes strictly in walk order: the result is
// the same, bit for bit, whatever the pool. The full-text index is filled on
// threads of its own, its terms split among `text_lanes` of them (0: one
// thread folds whole batches; none: chosen from the pool's size), which
// changes nothing of the result either. `walk` is plan_open_walk(index)
// when the caller made it already; without it the pass makes it first.
// `stored` lends codes made by this codebook in an earlier pass: a record
// whose embedding bytes have the tag stored for its key takes that code
// instead of being decoded and coded again, which gives the same code; the pass lets them go
// as soon as its last piece is prepared. `stored_text` is the full-text
// index an earlier pass saved, still being read: the pass only hashes the
// texts, and once it is read a record whose text has the hash the index
// holds for its key keeps its document instead of being tokenised, the rest
// are read again and indexed anew, and documents of keys without a live text
// are taken out, so the index answers every search as one built from
// nothing. When it turns out unusable every text is read again and indexed.
// `fts_normalize` is the normalisation of a full-text index built anew.
EngineResult<OpenIndexBuild> build_indexes_at_open(const store::fs::path& dir, const store::KeyIndex& index,
                                                   std::shared_ptr<const vector::Codebook> codebook,
                                                   const store::DictionarySet& dictionaries,
                                                   store::FileSystem& fsys,
                                                   workers::WorkerPool& pool, bool fts_normalize,
                                                   size_t entries_per_piece = kOpenEntriesPerPiece,
                                                   std::optional<size_t> text_lanes = std::nullopt,
                                                   std::optional<OpenWalk> walk = std::nullopt,
                                                   std::optional<store::StoredCodes> stored = std::nullopt,
                                                   std::optional<SavedTextIndex> stored_text = std::nullopt);

// Bytes of the Foreground segments beyond the checkpoint's position (every
// byte after the 41-byte header without a checkpoint). Never fails: a folder
// that cannot be listed gives 0, a file that cannot be read is passed over.
uint64_t bytes_since_checkpoint(const store::fs::path& dir, const std::optional<store::LogPosition>& checkpoint,
                                store::FileSystem& fsys);

}  // namespace tq::engine
