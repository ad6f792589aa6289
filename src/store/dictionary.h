// Dictionary-compressed sections: the zstd dictionaries of a store (the
// DictionarySet, each dictionary prepared once and shared by reference), the
// kind-14 wrapper that holds one compressed section, its expansion when a
// record is read, its creation by compaction, dictionary records and
// dictionary training. Touches no files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store/record.h"

namespace tq::store {

// One loaded dictionary: its bytes and the dictionary prepared once for
// decompression. Shared by every set and reader that holds it.
class PreparedDictionary {
 public:
  static EngineResult<std::shared_ptr<const PreparedDictionary>> prepare(uint16_t dict_id,
                                                                         std::vector<uint8_t> bytes);
  ~PreparedDictionary();
  PreparedDictionary(const PreparedDictionary&) = delete;
  PreparedDictionary& operator=(const PreparedDictionary&) = delete;

  uint16_t dict_id() const { return dict_id_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const void* ddict() const { return ddict_; }  // ZSTD_DDict*

 private:
  PreparedDictionary() = default;
  uint16_t dict_id_ = 0;
  std::vector<uint8_t> bytes_;
  void* ddict_ = nullptr;
};

// The dictionaries of one store by dict_id (numbered from 1). Immutable while
// records are read with it; copies share the prepared entries.
class DictionarySet {
 public:
  // Byte-identical bytes under a present id change nothing; otherwise the
  // dictionary is prepared and replaces any entry with that id.
  EngineStatus insert(uint16_t dict_id, std::vector<uint8_t> bytes);
  const PreparedDictionary* get(uint16_t dict_id) const;
  std::optional<std::span<const uint8_t>> bytes_of(uint16_t dict_id) const;
  std::optional<uint16_t> max_id() const;
  // Copies every entry into `other`, replacing entries with the same id.
  void copy_into(DictionarySet& other) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::map<uint16_t, std::shared_ptr<const PreparedDictionary>>& entries() const { return entries_; }

 private:
  std::map<uint16_t, std::shared_ptr<const PreparedDictionary>> entries_;
};

// Expands every kind-14 wrapper of a data body with dict_id != 0; the header
// comes back with dict_id 0. Commit and evict bodies, and data bodies with
// nothing compressed, pass unchanged: handed in by move, they are not copied.
EngineResult<RecordBody> decode_sections(RecordBody body, const DictionarySet& dictionaries);

// A zstd compressor bound to one dictionary, for writing cold segments.
class SectionCompressor {
 public:
  static EngineResult<std::unique_ptr<SectionCompressor>> create(uint16_t dict_id, std::span<const uint8_t> dictionary,
                                                                 int level);
  ~SectionCompressor();
  SectionCompressor(const SectionCompressor&) = delete;
  SectionCompressor& operator=(const SectionCompressor&) = delete;

  uint16_t dict_id() const { return dict_id_; }
  // One zstd frame of `input`.
  EngineResult<std::vector<uint8_t>> compress(std::span<const uint8_t> input);

 private:
  SectionCompressor() = default;
  uint16_t dict_id_ = 0;
  void* cctx_ = nullptr;  // ZSTD_CCtx*
  void* cdict_ = nullptr;  // ZSTD_CDict*
};

// Wraps a non-empty section of kind 0, 1, 4, 5 or 6 in a kind-14 section;
// any other section comes back unchanged. The caller sets the record's dict_id.
// The kinds a dictionary compresses (text, tags, provenance, headings and
// kind 6); a dictionary is trained on these alone.
bool is_compressible_kind(uint8_t kind);

EngineResult<Section> compress_section(SectionCompressor& compressor, const Section& section);

// The data body of a dictionary record (record type 5).
DataBody dictionary_record_body(uint16_t dict_id, std::span<const uint8_t> dictionary);

// At most 32768 bytes of dictionary from at least 8 samples; none otherwise.
std::optional<std::vector<uint8_t>> train_dictionary(const std::vector<std::vector<uint8_t>>& samples);

inline constexpr size_t kMaxDictionaryBytes = 32768;
inline constexpr size_t kMinDictionarySamples = 8;

}  // namespace tq::store
