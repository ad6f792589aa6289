// The sync wire record SyncOp (a memory created or replaced, a memory
// removed, a partition created or changed) and the lines of the store's
// sync journal. Readers follow the system's JSON reading rules; writers give
// the one compact form other computers and later reads rely on. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::records {

// One outgoing edge of a memory, as held in its edge record.
struct SyncEdge {
  std::string to;
  std::string relation_type;
  bool operator==(const SyncEdge&) const = default;
};

// Who wrote a memory; every member may be absent.
struct Author {
  std::optional<std::string> client;
  std::optional<std::string> session;
  std::optional<std::string> account;
  std::optional<std::string> device;
  bool operator==(const Author&) const = default;
};

struct SyncOp {
  // A memory as it now is.
  struct Create {
    std::string key;  // ULID text
    uint64_t t = 0;   // hybrid-clock time, Unix milliseconds
    std::optional<std::string> partition;  // none: the default partition
    std::string text;
    std::vector<std::string> tags;
    std::optional<std::string> object_type;
    uint8_t block_type = 0;
    uint8_t visibility = 0;
    bool pending = false;
    bool authoritative = false;
    std::vector<SyncEdge> edges_out;
    std::optional<std::pair<std::string, uint32_t>> memory_group;  // group id, piece index
    bool memory_glued = false;
    uint32_t memory_pieces = 0;
    std::optional<Author> author;
    std::string embedding;  // base64 (standard alphabet, no padding) of little-endian fp16 values
    std::string model_id;   // 32 lowercase hex digits
    uint16_t dim = 0;
    bool operator==(const Create&) const = default;
  };
  // A memory was removed.
  struct Tombstone {
    std::string key;
    uint64_t deleted_at = 0;  // wall clock, Unix milliseconds
    bool operator==(const Tombstone&) const = default;
  };
  // A partition as it now is.
  struct Partition {
    std::string id;
    uint64_t t = 0;
    std::string display_name;
    bool archived = false;
    std::optional<std::string> repo_identity;
    bool operator==(const Partition&) const = default;
  };

  std::variant<Create, Tombstone, Partition> value;
  bool operator==(const SyncOp&) const = default;
};

// Reads one SyncOp from a whole text; an "ops" element of a batch body is
// read with json::JsonRead<SyncOp> at the reader's position instead.
json::JsonResult<SyncOp> read_sync_op(std::string_view text);
// Appends the compact object: "op" first, then the variant's keys in their
// fixed order (a create's memory_glued only when true, memory_pieces only
// when not 0, author only when present; nulls for absent partition,
// object_type and memory_group; a partition's repo_identity null when none).
void write_sync_op(json::JsonWriter& writer, const SyncOp& op);
std::string write_sync_op(const SyncOp& op);

enum class JournalKind { kMemory, kPartition };  // written "o" and "p"

// One line of sync_journal.jsonl.
struct JournalLine {
  uint64_t s = 0;  // sequence number
  JournalKind k = JournalKind::kMemory;
  std::string id;  // the memory's key or the partition's id
  uint64_t t = 0;  // hybrid-clock time, Unix milliseconds
  bool operator==(const JournalLine&) const = default;
};

// Reads one line's text (without its line feed).
json::JsonResult<JournalLine> read_journal_line(std::string_view line);
// {"s":..,"k":"o"|"p","id":..,"t":..} without a line feed.
std::string write_journal_line(const JournalLine& line);
// Reads a whole journal: lines end at line feeds, a carriage return before
// the line feed is dropped, blank lines and lines that do not read are
// passed over; a line that is not UTF-8 fails the whole journal.
tq::Result<std::vector<JournalLine>, tq::Error> read_journal(std::string_view text);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(SyncEdge);
TQ_JSON_READ_DECLARE(Author);
TQ_JSON_READ_DECLARE(JournalKind);
TQ_JSON_READ_DECLARE(JournalLine);
TQ_JSON_READ_DECLARE(SyncOp);
}  // namespace tq::records::json
