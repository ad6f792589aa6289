// Relations as their targets record them: the picking of "supersedes"
// targets out of an edge list. The rewrite of a target's incoming-edge list
// is Store::rewrite_edges (edge_rewrite.cc); both only build records, they
// commit nothing. Pure functions here.
#pragma once

#include <vector>

#include "base/object_key.h"
#include "engine/record_sections.h"

namespace tq::engine {

// The targets of the edges whose relation is exactly "supersedes" (byte for
// byte), in list order.
std::vector<ObjectKey> supersedes_targets(const std::vector<Edge>& edges);

// The record's sections with every incoming-edge section replaced by one
// holding `edges`, appended after the others.
Sections with_incoming_edges(const Sections& sections, const std::vector<Edge>& edges);

}  // namespace tq::engine
