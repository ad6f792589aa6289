// The two reading operations of each of the nine kinds, as the kind table
// binds them. Each kind's own header says what its pair does; this list only
// gathers them for the table.
#pragma once

#include <string_view>

#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

#define TQ_SOURCE_KIND_READERS(name)                                                                  \
  EngineResult<WalkResult> name##_read_members(std::string_view root, const ScanSettings& settings); \
  EngineResult<MemberContent> name##_read_member(const SourceEntry& entry);

TQ_SOURCE_KIND_READERS(claude_code)
TQ_SOURCE_KIND_READERS(calendar)
TQ_SOURCE_KIND_READERS(contacts)
TQ_SOURCE_KIND_READERS(bookmarks)
TQ_SOURCE_KIND_READERS(mail)
TQ_SOURCE_KIND_READERS(git_history)
TQ_SOURCE_KIND_READERS(chatgpt)
TQ_SOURCE_KIND_READERS(grok)
TQ_SOURCE_KIND_READERS(claude_export)

#undef TQ_SOURCE_KIND_READERS

}  // namespace tq::sources
