/*
 * Parses a line into an RpcMessage through two record descriptions, the error body's serving as
 * reader for the message's error member. Each description is built on first use and kept for the
 * life of the program.
 */
#include "daemon_client/rpc_message.h"

#include <utility>

#include "records/json/json_wire.h"

namespace tq::daemon_client {

namespace json = records::json;
namespace {

const json::RecordDesc<RpcErrorBody>& rpc_error_body_record() {
  static const auto desc = json::wire_record<RpcErrorBody>("RpcErrorBody", {
      json::required<&RpcErrorBody::code>("code"),
      json::required<&RpcErrorBody::message>("message"),
  });
  return desc;
}

}  // namespace
}  // namespace tq::daemon_client

namespace tq::records::json {
// Stands ahead of the message's description, which has a member of this type: a specialisation
// must be declared before the first use that would instantiate it.
template <>
struct JsonRead<daemon_client::RpcErrorBody>
    : RecordRead<daemon_client::RpcErrorBody, daemon_client::rpc_error_body_record> {};
}  // namespace tq::records::json

namespace tq::daemon_client {
namespace {

const json::RecordDesc<RpcMessage>& rpc_message_record() {
  static const auto desc = json::wire_record<RpcMessage>("RpcMessage", {
      json::required<&RpcMessage::jsonrpc>("jsonrpc"),
      json::defaulted<&RpcMessage::id, json::StrictValueRead>("id"),
      json::optional<&RpcMessage::method>("method"),
      json::defaulted<&RpcMessage::result, json::StrictValueRead>("result"),
      json::optional<&RpcMessage::error>("error"),
  });
  return desc;
}

}  // namespace

json::JsonResult<RpcMessage> read_rpc_message(std::string_view line, size_t max_bytes) {
  auto message = json::read_wire<RpcMessage, json::RecordRead<RpcMessage, rpc_message_record>>(line, max_bytes);
  if (!message.ok()) return message;
  // The record only asks for a string here, so "1.0" reads well and is refused at this point, with
  // the value found in the error.
  if (message->jsonrpc != "2.0") {
    return tq::make_err(json::invalid_value(json::Unexpected::string(message->jsonrpc), "\"2.0\""));
  }
  return message;
}

}  // namespace tq::daemon_client
