// Every text message the relay sends the relay client: the pairing control
// messages, and the sorting of MCP messages into those forwarded to the
// daemon (in their forwarded form) and those dropped; and the header value
// check the channel applies to what it sends the relay.
//
// What must hold: a forwarded form is strict JSON that reads as the same
// value as the message, is forwarded again unchanged, is within the limit
// and is never also a control message's reading of another kind; a control
// message's pairing code is its "pairing_code" text; a header value passed
// as sound holds no byte that could end a header line.
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "records/json/json_strict_value.h"
#include "relay/relay_channel.h"
#include "relay/relay_message.h"

namespace {

using namespace tq;

void forwarded(std::string_view message) {
  const auto out = relay::relay_message_allowed(message);
  if (!out) return;
  TQ_FUZZ_CHECK(out->size() <= relay::kRelayMessageLimit, "a forwarded message is over the limit");
  const auto original = records::json::read_json_document(message);
  const auto again = records::json::read_json_document(*out);
  TQ_FUZZ_CHECK(original.ok() && again.ok(), "a forwarded message does not read as JSON");
  TQ_FUZZ_CHECK(*original == *again, "the forwarded form reads as another value");
  TQ_FUZZ_CHECK(again->is_object() && again->contains("method"), "a forwarded message names no method");
  const auto twice = relay::relay_message_allowed(*out);
  TQ_FUZZ_CHECK(twice && *twice == *out, "a forwarded form is not forwarded unchanged");
}

void control(std::string_view message) {
  const auto shown = relay::read_relay_control(message);
  if (!shown) return;
  const auto value = records::json::read_json_document(message);
  TQ_FUZZ_CHECK(value.ok() && value->is_object(), "a control message that is not a JSON object was read");
  const auto& kind = (*value)["tavelquorn_relay_control"];
  TQ_FUZZ_CHECK(kind.is_string(), "a control message without its kind was read");
  if (kind == "pairing_code" && value->contains("pairing_code") && (*value)["pairing_code"].is_string()) {
    TQ_FUZZ_CHECK(*shown == (*value)["pairing_code"].get<std::string>(), "a pairing code changed on its way");
  }
}

void header_value(std::string_view value) {
  if (relay::header_value_problem(value)) return;
  TQ_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
                "a header value that could end its line passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  forwarded(message);
  control(message);
  header_value(message);
  return 0;
}
