// The three JSON documents that store records carry in a section, read by
// one rule: an object (members in any order, unknown members skipped, a
// member given twice refused) or an array of the fields in order, strict
// types, nothing but white space after the value. `ChunkProvenance` sits in
// kind 4 of a memory record, `SyncSourceProvenance` in kind 4 of a source
// state record, `PartitionMetaOnDisk` in kind 10 of a partition record. A
// refusal carries the reader's description; callers treat a refused
// document as absent. Pure functions.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "state/record_sections.h"

namespace tq::engine {


Result<state::PartitionMetaOnDisk, std::string> parse_partition_meta(std::span<const uint8_t> bytes);
Result<state::SyncSourceProvenance, std::string> parse_source_provenance(std::span<const uint8_t> bytes);
Result<state::ChunkProvenance, std::string> parse_chunk_provenance(std::span<const uint8_t> bytes);

}  // namespace tq::engine
