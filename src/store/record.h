// The framed record: the unit of everything the store appends to its segment
// files. Owns the frame (magic 0xDB, u32 total length, type, two LSNs, key,
// body, CRC-32C trailer), the data header with its flag bits, the typed
// section framing with LEB128 lengths, and the commit and evict bodies.
// Pure byte transformations; section contents belong to their owners.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "base/unfilled_allocator.h"

namespace tq::store {

inline constexpr uint8_t kRecordMagic = 0xDB;
// Magic, total length, type, origin LSN, group LSN, key.
inline constexpr size_t kRecordPrefixBytes = 38;
inline constexpr size_t kRecordCrcBytes = 4;
inline constexpr size_t kCommitRecordBytes = 50;
inline constexpr size_t kEvictRecordBytes = 42;
inline constexpr size_t kMaxSectionsPerRecord = 255;

// Record types.
namespace record_type {
inline constexpr uint8_t kMemory = 1;
inline constexpr uint8_t kSource = 2;
inline constexpr uint8_t kUnused3 = 3;
inline constexpr uint8_t kCodebook = 4;
inline constexpr uint8_t kDictionary = 5;
inline constexpr uint8_t kCommit = 6;
inline constexpr uint8_t kEvict = 7;
inline constexpr uint8_t kPartition = 8;
}  // namespace record_type

inline bool is_known_record_type(uint8_t t) { return t >= 1 && t <= 8; }
inline bool is_data_record_type(uint8_t t) { return is_known_record_type(t) && t != 6 && t != 7; }

// Section kinds: the one vocabulary of what a data record's sections hold.
// Kinds above kMaxSectionKind are refused; kind 6 has no defined content and
// is carried as it is.
enum class SectionKind : uint8_t {
  Text = 0,
  Tags = 1,
  EdgesOut = 2,
  EdgesIn = 3,
  Provenance = 4,
  HeadingPath = 5,
  NoContent = 6,
  Embedding = 7,
  CodebookPayload = 8,
  ObjectType = 9,
  PartitionMeta = 10,
  Partition = 11,
  BranchScope = 12,
  MemoryGroup = 13,
  DictCompressed = 14,
  DictionaryPayload = 15,
  Author = 16,
};
constexpr uint8_t kind_byte(SectionKind kind) { return static_cast<uint8_t>(kind); }
inline constexpr uint8_t kMaxSectionKind = 16;

// Flag bits of a data header.
namespace record_flag {
inline constexpr uint8_t kDeleted = 0x01;
inline constexpr uint8_t kVectorEligible = 0x02;
inline constexpr uint8_t kReserved04 = 0x04;
inline constexpr uint8_t kReserved08 = 0x08;
inline constexpr uint8_t kDeletedAtPresent = 0x10;
inline constexpr uint8_t kPending = 0x20;
inline constexpr uint8_t kAuthoritative = 0x40;
inline constexpr uint8_t kInjectionFlagged = 0x80;
}  // namespace record_flag

// One typed part of a data record. The bytes of kinds this layer does not
// own (embeddings, codebooks, JSON documents) are carried untouched.
struct Section {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;

  bool operator==(const Section&) const = default;
};

struct RecordHeader {
  bool deleted = false;
  bool vector_eligible = false;
  bool reserved_04 = false;  // no meaning; kept through decode and re-encode
  bool reserved_08 = false;
  bool pending = false;
  bool authoritative = false;
  bool injection_flagged = false;
  std::optional<uint64_t> deleted_at;  // present exactly when flag 0x10 is set
  uint8_t block_type = 255;            // 0..3 or 255
  uint8_t visibility = 0;              // 0..2
  uint16_t dict_id = 0;                // 0: no section is dictionary-compressed

  uint8_t flags_byte() const;
  static RecordHeader from_flags(uint8_t flags);

  bool operator==(const RecordHeader&) const = default;
};

struct DataBody {
  RecordHeader header;
  std::vector<Section> sections;

  // The first section of the kind, or nullptr.
  const Section* find(SectionKind kind) const;

  bool operator==(const DataBody&) const = default;
};

struct CommitBody {
  uint32_t member_count = 0;
  uint32_t members_crc = 0;

  bool operator==(const CommitBody&) const = default;
};

struct EvictBody {
  bool operator==(const EvictBody&) const = default;
};

using RecordBody = std::variant<DataBody, CommitBody, EvictBody>;

inline const DataBody* as_data(const RecordBody& body) { return std::get_if<DataBody>(&body); }
inline DataBody* as_data(RecordBody& body) { return std::get_if<DataBody>(&body); }

struct Record {
  uint8_t record_type = record_type::kMemory;
  uint64_t origin_lsn = 0;
  uint64_t group_lsn = 0;
  ObjectKey key;
  RecordBody body;
  uint32_t total_length = 0;  // set by decode_record

  // The framed bytes: magic, length, body and CRC. More than 255 sections is
  // a programming error and aborts.
  std::vector<uint8_t> encode() const;
  // Appends the same bytes to `out`, for a writer that sends many records
  // out in one write.
  void encode_into(std::vector<uint8_t>& out) const;
  // How many bytes encode() gives.
  size_t encoded_size() const;
};

// A data record's sections as they lie in the bytes it was decoded from,
// for passes that look at many records without keeping them: nothing is
// copied, so the bytes must outlive the view.
struct SectionView {
  uint8_t kind = 0;
  std::span<const uint8_t> bytes;
};

struct DataView {
  RecordHeader header;
  std::vector<SectionView> sections;

  const SectionView* find(SectionKind kind) const;
};

struct RecordView {
  uint8_t record_type = record_type::kMemory;
  uint64_t origin_lsn = 0;
  uint64_t group_lsn = 0;
  ObjectKey key;
  uint32_t total_length = 0;
  bool is_data = false;  // otherwise a commit or an evict record; `data` is empty
  DataView data;
};

// decode_record's checks and answer over the bytes, the sections left in
// place. `into` is refilled, so that a pass reusing one view allocates once.
EngineStatus decode_record_view(std::span<const uint8_t> framed, RecordView& into);

// How many bytes encoding the viewed record again gives (encode()'s length
// for the same record): the length of its bytes when every section length
// is in its shortest form.
size_t encoded_size(const RecordView& record);

// Appends the framed bytes of a data record with these fields and sections:
// what encode() gives for the same record. A buffer that many records are
// appended to grows geometrically. More than 255 sections aborts.
void append_data_record(std::vector<uint8_t>& out, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                        const ObjectKey& key, const RecordHeader& header, std::span<const SectionView> sections);
void append_data_record(base::AppendedBytes& out, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                        const ObjectKey& key, const RecordHeader& header, std::span<const SectionView> sections);

// Gives a record's framed bytes a new group LSN and the CRC that goes with
// it. When the bytes are a record's canonical encoding (encoded_size() equals
// their length: every section length in its shortest form), the result is
// what encode() gives for the record with that group LSN, made without
// building it again.
void restamp_group_lsn(std::span<uint8_t> framed, uint64_t group_lsn);

// The CRC trailer of an encoded record (its last four bytes, little-endian).
uint32_t record_crc_trailer(std::span<const uint8_t> framed);

// CrcMismatch (expected = stored, computed = recalculated) or Truncated.
EngineStatus check_record_crc(std::span<const uint8_t> framed);

// Decodes one complete record whose CRC was already checked. Sections come
// back as stored (dictionary wrappers still wrapped).
EngineResult<Record> decode_record(std::span<const uint8_t> framed);

// Reads the LEB128 number at *pos and moves *pos past it.
EngineResult<uint64_t> read_varint(std::span<const uint8_t> buf, size_t* pos);

}  // namespace tq::store
