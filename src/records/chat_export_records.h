// The records of the ChatGPT and Claude data exports' conversation files,
// as the export readers take them in. They are lenient: nothing is
// required, unknown keys are skipped, and the fields whose meaning the
// export readers decide hold the JSON value as written. No state.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_read.h"

namespace tq::records {

namespace kind_chatgpt {

struct Author {
  std::optional<std::string> role;
};

struct Content {
  std::optional<std::string> content_type;
  std::optional<std::vector<nlohmann::ordered_json>> parts;
};

struct Msg {
  std::optional<Author> author;
  std::optional<Content> content;
};

// One node of a conversation's message tree; its id is its key in mapping.
struct Node {
  std::optional<Msg> message;
  std::optional<std::string> parent;
};

struct Conv {
  std::optional<std::string> conversation_id;
  std::optional<std::string> id;  // the older key, used when conversation_id is none
  nlohmann::ordered_json title;
  nlohmann::ordered_json create_time;
  nlohmann::ordered_json update_time;
  std::optional<std::string> current_node;
  std::optional<std::map<std::string, Node>> mapping;
  nlohmann::ordered_json is_do_not_remember;
};

// The whole conversations file: one array of conversations.
json::JsonResult<std::vector<Conv>> read_conversations(std::string_view text);

}  // namespace kind_chatgpt

namespace kind_claude_export {

struct Block {
  nlohmann::ordered_json type;
  nlohmann::ordered_json text;
};

struct FileRef {
  nlohmann::ordered_json file_name;
};

struct Msg {
  nlohmann::ordered_json uuid;
  nlohmann::ordered_json text;
  nlohmann::ordered_json sender;
  nlohmann::ordered_json created_at;
  nlohmann::ordered_json parent_message_uuid;
  std::optional<json::SkippedList> attachments;  // only how many there were
  std::optional<std::vector<std::optional<FileRef>>> files;
  std::optional<std::vector<std::optional<Block>>> content;
};

struct Conv {
  nlohmann::ordered_json uuid;
  nlohmann::ordered_json name;
  nlohmann::ordered_json created_at;
  nlohmann::ordered_json updated_at;
  // null entries stay in place so the list keeps the export's positions.
  std::optional<std::vector<std::optional<Msg>>> chat_messages;
};

// One element of the export's array, read by itself: null is no conversation.
json::JsonResult<std::optional<Conv>> read_conversation(std::string_view element_text);

}  // namespace kind_claude_export

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(kind_chatgpt::Author);
TQ_JSON_READ_DECLARE(kind_chatgpt::Content);
TQ_JSON_READ_DECLARE(kind_chatgpt::Msg);
TQ_JSON_READ_DECLARE(kind_chatgpt::Node);
TQ_JSON_READ_DECLARE(kind_chatgpt::Conv);
TQ_JSON_READ_DECLARE(kind_claude_export::Block);
TQ_JSON_READ_DECLARE(kind_claude_export::FileRef);
TQ_JSON_READ_DECLARE(kind_claude_export::Msg);
TQ_JSON_READ_DECLARE(kind_claude_export::Conv);
}  // namespace tq::records::json
