// Tombstones: the records that forget a key without erasing it. Builds the
// tombstone of a read record (all its sections, or for a connector piece only
// what a resync and the relations need) and the bare one written when the
// record cannot be read. Pure functions; committing is the caller's.
#pragma once

#include <cstdint>

#include "engine/record_sections.h"
#include "store/record.h"

namespace tq::engine {

// A memory record whose provenance reads as a connector piece's.
bool is_connector_piece(const Sections& sections);

// The record forgotten at `deleted_at`: the header as read with the deleted
// mark and time set. With `drop_connector_content`, a connector piece keeps
// only its incoming edges, provenance and partition sections.
store::DataBody tombstone_from(const store::DataBody& record, uint64_t deleted_at, bool drop_connector_content);

// The tombstone of a record that could not be read: no sections, visibility
// 0, no block type, no dictionary.
store::DataBody bare_tombstone(uint64_t deleted_at);

// Whether sync hears of this tombstone: an ordinary memory's, never a
// connector piece's or another record type's.
bool tombstone_is_journaled(uint8_t record_type, const store::DataBody& tombstone);

}  // namespace tq::engine
