// The answer to a request line that the strict read refused. A line whose
// one fault is a key given twice could mean two things, so it is never
// served; but when it is otherwise a well-formed request, that request is
// told why by its own id, instead of by a parse error that its sender
// cannot match to anything and so waits on. A line whose id is itself given
// twice or is no valid id, a notification and a response get no such
// answer (their parse error stands). The daemon's session answers such a
// line with this, and so does the relay client for one it cannot forward.
// Pure; touches nothing.
#pragma once

#include <optional>
#include <string_view>

#include "mcp/rpc.h"

namespace tq::mcp {

struct RepeatedKeyRefusal {
  Json id;
  // -32602 for a key repeated in `params` (or `params` itself), -32600 for
  // one among the request's own members; the message names the first key
  // given twice and where it stands, each cut short past a few dozen
  // characters (records::json::key_for_message).
  RpcError error;
};

std::optional<RepeatedKeyRefusal> refuse_repeated_key(std::string_view line);

// The whole response to a line the strict read refused, `refusal` being
// that read's error text: the refusal above by the request's own id where
// it applies, otherwise a parse error by a null id, since no single id can
// be read from the line.
Json answer_unreadable_line(std::string_view line, std::string_view refusal);

}  // namespace tq::mcp
