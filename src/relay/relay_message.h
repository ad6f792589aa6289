// The sorting of every text message that arrives from the relay: a pairing
// control message, an MCP request or notification that may reach the local
// daemon, or something dropped. A message reaches the daemon only in its
// forwarded form, written again from the value the strict reader read, so
// the daemon never sees bytes that a second reader could read another way;
// one that the strict reader refuses, or a request of a method the relay
// may not forward, is answered by the client itself, with the daemon's own
// answer to it. Pure; touches nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tq::relay {

// The largest message the client reads or forwards: the daemon's own line
// limit, so a forwarded message is never one the daemon refuses for size.
inline constexpr size_t kRelayMessageLimit = 8 * 1024 * 1024;

// What the client sends to ask the relay for a pairing code.
inline constexpr std::string_view kPairStartMessage = R"({"tavelquorn_relay_control":"pair_start"})";

// The text to show in the pairing line for a "pairing_code" or
// "pairing_unavailable" control message; none for every other message.
std::optional<std::string> read_relay_control(std::string_view message);

// The forwarded form of a request of an allowed method, or of an
// "initialized" or "cancelled" notification without an id; none for
// everything else (responses, batches, other methods and notifications,
// text that is not strict JSON or is over kRelayMessageLimit).
std::optional<std::string> relay_message_allowed(std::string_view message);

// The answer the client gives the relay itself for a message it does not
// forward but owes an answer, so that no request is left waiting on one
// that never comes: for a message that fails the strict read (a key given
// twice, text that is not JSON), the line the daemon answers such a line
// with on its own socket, by the request's id where one can be read; for a
// request of a method the relay may not forward, the daemon's refusal of
// that method to a remote client, by its id. None for every other message
// (one forwarded, a response, a notification, white space alone, one over
// kRelayMessageLimit).
std::optional<std::string> relay_own_answer(std::string_view message);

}  // namespace tq::relay
