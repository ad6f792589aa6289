// The key index's entries in its map's own order, found on a pool's
// threads. That order is one chain of nodes scattered over memory, so one
// thread following it waits on a cache miss at every entry. The chain is cut
// at nodes taken from buckets spread over the table, each thread follows it
// from one cut to the next, and the pieces are joined again in chain order.
// Reads the index (the caller holds the store lock) and changes nothing.
#pragma once

#include <vector>

#include "store/key_index.h"

namespace tq::workers {
class WorkerPool;
}

namespace tq::store {

using IndexEntryRef = const KeyIndex::Map::value_type*;

// The entries of `index` cut into pieces, none empty, whose concatenation is
// exactly the order in which index.entries() iterates them.
std::vector<std::vector<IndexEntryRef>> index_in_pieces(const KeyIndex& index, workers::WorkerPool& pool);

}  // namespace tq::store
