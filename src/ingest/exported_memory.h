// This system's own export of a memory that still waits for review in the
// inbox, as `tavelquorn_admin export` writes it in Markdown: front matter
// that opens with the memory's key and holds the line "pending: true". Such
// a file in a connected folder is never read back in: a memory reaches
// clients only once the person approves it, not as a note. Pure; touches
// nothing.
#pragma once

#include <string_view>

namespace tq::ingest {

bool is_exported_pending_memory(std::string_view text);

}  // namespace tq::ingest
