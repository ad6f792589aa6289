/*
 * A payload counts as provenance when its JSON reader accepts it.
 */
#include "state/record_origin.h"

#include "state/record_sections.h"

namespace tq::state {

bool reads_as_chunk_provenance(std::string_view payload) { return read_chunk_provenance_json(payload).ok(); }

}  // namespace tq::state
