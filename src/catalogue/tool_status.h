// ToolStatus: whether a tool call did everything it was asked ("ok") or
// returned what it could with something left undone ("degraded"); the
// `status` member of the result records that report an outcome.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

enum class ToolStatus : uint8_t { kOk, kDegraded };

TQ_WORD_ENUM(ToolStatus, "Whether the call did everything asked: \"ok\" or \"degraded\".", "ok", "degraded");

}  // namespace tq::catalogue
