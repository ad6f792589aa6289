// The store engine's errors as the MCP server describes them: each
// EngineError kind becomes the EngineFailure kind of the same name (the two
// enumerations keep one order), with its detail, its display text and the
// disk-full judgement that decides between a storage error and a full disk.
// The one place in this module that reads EngineError. Pure functions.
#pragma once

#include "mcp/engine_failure.h"
#include "mcp/rpc.h"
#include "store/engine_error.h"

namespace tq::mcp {

// detail: the kind's own text (for Io the I/O error's text; for CrcMismatch
// and DictionaryUnavailable, which carry none, the display text); display:
// EngineError::to_string(); disk_full: for Io, the platform's classification
// of the I/O error (device full or quota exceeded), for RecoveryRequired, a
// detail that reports a full disk.
EngineFailure engine_failure_of(const EngineError& error);

// The tool error of an engine error, writing the "[tavelquorn_stdio] " line
// of the kinds that have one.
RpcError engine_error_to_mcp_error(const EngineError& error);

}  // namespace tq::mcp
