/*
 * Tells the JSON reader how the conversation records of both exports map to structs, and offers
 * the two entry points that read them. Each struct has a descriptor function, and the macros at
 * the end tie the two together, so that reading a conversation descends by type through its
 * messages to their authors, contents or blocks. Every key is declared as defaulted, so a missing
 * one leaves the member at its initial value. One export is read as a whole array, the other one
 * element at a time.
 */
#include "records/chat_export_records.h"

namespace tq::records {
namespace {

namespace gpt = kind_chatgpt;
namespace claude = kind_claude_export;

// The descriptor is a function-local static: the first call builds it, concurrent first calls
// still build it once, and the returned reference stays valid until the program ends. The
// descriptors below work the same way.
const json::RecordDesc<gpt::Author>& gpt_author_record() {
  static const auto desc = json::record<gpt::Author>("Author", {
      json::defaulted<&gpt::Author::role>("role"),
  });
  return desc;
}

const json::RecordDesc<gpt::Content>& gpt_content_record() {
  static const auto desc = json::record<gpt::Content>("Content", {
      json::defaulted<&gpt::Content::content_type>("content_type"),
      json::defaulted<&gpt::Content::parts>("parts"),
  });
  return desc;
}

const json::RecordDesc<gpt::Msg>& gpt_msg_record() {
  static const auto desc = json::record<gpt::Msg>("Msg", {
      json::defaulted<&gpt::Msg::author>("author"),
      json::defaulted<&gpt::Msg::content>("content"),
  });
  return desc;
}

const json::RecordDesc<gpt::Node>& gpt_node_record() {
  static const auto desc = json::record<gpt::Node>("Node", {
      json::defaulted<&gpt::Node::message>("message"),
      json::defaulted<&gpt::Node::parent>("parent"),
  });
  return desc;
}

// Reads both conversation_id and id without choosing between them; the fallback is left to the
// caller. The title, the two times and is_do_not_remember are raw JSON, so a missing key and an
// explicit null both end up as null.
const json::RecordDesc<gpt::Conv>& gpt_conv_record() {
  static const auto desc = json::record<gpt::Conv>("Conv", {
      json::defaulted<&gpt::Conv::conversation_id>("conversation_id"),
      json::defaulted<&gpt::Conv::id>("id"),
      json::defaulted<&gpt::Conv::title>("title"),
      json::defaulted<&gpt::Conv::create_time>("create_time"),
      json::defaulted<&gpt::Conv::update_time>("update_time"),
      json::defaulted<&gpt::Conv::current_node>("current_node"),
      json::defaulted<&gpt::Conv::mapping>("mapping"),
      json::defaulted<&gpt::Conv::is_do_not_remember>("is_do_not_remember"),
  });
  return desc;
}

const json::RecordDesc<claude::Block>& claude_block_record() {
  static const auto desc = json::record<claude::Block>("Block", {
      json::defaulted<&claude::Block::type>("type"),
      json::defaulted<&claude::Block::text>("text"),
  });
  return desc;
}

const json::RecordDesc<claude::FileRef>& claude_file_record() {
  static const auto desc = json::record<claude::FileRef>("FileRef", {
      json::defaulted<&claude::FileRef::file_name>("file_name"),
  });
  return desc;
}

// Raw JSON members such as text and sender take a value of whatever JSON type the export holds, so
// the caller must check the type before using one as a string.
const json::RecordDesc<claude::Msg>& claude_msg_record() {
  static const auto desc = json::record<claude::Msg>("Msg", {
      json::defaulted<&claude::Msg::uuid>("uuid"),
      json::defaulted<&claude::Msg::text>("text"),
      json::defaulted<&claude::Msg::sender>("sender"),
      json::defaulted<&claude::Msg::created_at>("created_at"),
      json::defaulted<&claude::Msg::parent_message_uuid>("parent_message_uuid"),
      json::defaulted<&claude::Msg::attachments>("attachments"),
      json::defaulted<&claude::Msg::files>("files"),
      json::defaulted<&claude::Msg::content>("content"),
  });
  return desc;
}

const json::RecordDesc<claude::Conv>& claude_conv_record() {
  static const auto desc = json::record<claude::Conv>("Conv", {
      json::defaulted<&claude::Conv::uuid>("uuid"),
      json::defaulted<&claude::Conv::name>("name"),
      json::defaulted<&claude::Conv::created_at>("created_at"),
      json::defaulted<&claude::Conv::updated_at>("updated_at"),
      json::defaulted<&claude::Conv::chat_messages>("chat_messages"),
  });
  return desc;
}

}  // namespace

// The array is a single read: the result is either the full list or one error, without the
// conversations that came before the fault.
json::JsonResult<std::vector<kind_chatgpt::Conv>> kind_chatgpt::read_conversations(std::string_view text) {
  return json::read_json<std::vector<Conv>>(text);
}

// The optional makes a null element a successful read without a value, which differs from a parse
// error; callers have to test for both.
json::JsonResult<std::optional<kind_claude_export::Conv>> kind_claude_export::read_conversation(
    std::string_view element_text) {
  return json::read_json<std::optional<Conv>>(element_text);
}

}  // namespace tq::records

namespace tq::records::json {
// These lines have to stay in this source file, because the descriptor functions sit in an unnamed
// namespace and cannot be named from another one.
TQ_JSON_READ_RECORD(kind_chatgpt::Author, gpt_author_record)
TQ_JSON_READ_RECORD(kind_chatgpt::Content, gpt_content_record)
TQ_JSON_READ_RECORD(kind_chatgpt::Msg, gpt_msg_record)
TQ_JSON_READ_RECORD(kind_chatgpt::Node, gpt_node_record)
TQ_JSON_READ_RECORD(kind_chatgpt::Conv, gpt_conv_record)
TQ_JSON_READ_RECORD(kind_claude_export::Block, claude_block_record)
TQ_JSON_READ_RECORD(kind_claude_export::FileRef, claude_file_record)
TQ_JSON_READ_RECORD(kind_claude_export::Msg, claude_msg_record)
TQ_JSON_READ_RECORD(kind_claude_export::Conv, claude_conv_record)
}  // namespace tq::records::json
