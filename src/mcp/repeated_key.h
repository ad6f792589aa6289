// The answer to a request line whose one fault is a key given twice. Such a
// line could mean two things, so it is never served; but when it is
// otherwise a well-formed request, that request is told why by its own id,
// instead of by a parse error that its sender cannot match to anything and
// so waits on. A line whose id is itself given twice or is no valid id, a
// notification and a response get no such answer (their parse error
// stands). Pure; touches nothing.
#pragma once

#include <optional>
#include <string_view>

#include "mcp/rpc.h"

namespace tq::mcp {

struct RepeatedKeyRefusal {
  Json id;
  // -32602 for a key repeated in `params` (or `params` itself), -32600 for
  // one among the request's own members; the message names the key and
  // where it stands.
  RpcError error;
};

std::optional<RepeatedKeyRefusal> refuse_repeated_key(std::string_view line);

}  // namespace tq::mcp
