// The records of a Grok chat export file: the top-level object
// (kind_grok::Backend) with its list of conversations, each an Item holding
// the conversation's own fields (Conv) and its responses (Wrapper, Resp).
// The readers are lenient on purpose: every field may be absent and the
// fields of a conversation and a response hold any JSON value, so exports
// whose field types vary still read; repeated keys and malformed JSON are
// still refused. Pure reading; owns nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_read.h"

namespace tq::records::kind_grok {

// Absent and null fields both hold null.
struct Conv {
  nlohmann::ordered_json id;
  nlohmann::ordered_json title;
  nlohmann::ordered_json create_time;
  nlohmann::ordered_json modify_time;
  nlohmann::ordered_json temporary;
  nlohmann::ordered_json leaf_response_id;

  bool operator==(const Conv&) const = default;
};

// Absent and null fields both hold null. `id` is the key "_id".
struct Resp {
  nlohmann::ordered_json id;
  nlohmann::ordered_json message;
  nlohmann::ordered_json sender;
  nlohmann::ordered_json create_time;
  nlohmann::ordered_json parent_response_id;
  nlohmann::ordered_json children;
  nlohmann::ordered_json error;
  nlohmann::ordered_json generated_image_urls;

  bool operator==(const Resp&) const = default;
};

struct Wrapper {
  std::optional<Resp> response;

  bool operator==(const Wrapper&) const = default;
};

struct Item {
  std::optional<Conv> conversation;
  // None when absent or null, which differs from an empty list; a null
  // element is an entry holding no wrapper.
  std::optional<std::vector<std::optional<Wrapper>>> responses;

  bool operator==(const Item&) const = default;
};

struct Backend {
  std::vector<std::optional<Item>> conversations;  // a null element is no item

  bool operator==(const Backend&) const = default;
};

// Reads a whole export file: one Backend and nothing but whitespace after it.
records::json::JsonResult<Backend> read_backend_json(std::string_view text);

const records::json::RecordDesc<Conv>& conv_record();
const records::json::RecordDesc<Resp>& resp_record();
const records::json::RecordDesc<Wrapper>& wrapper_record();
const records::json::RecordDesc<Item>& item_record();
const records::json::RecordDesc<Backend>& backend_record();

}  // namespace tq::records::kind_grok

namespace tq::records::json {
TQ_JSON_READ_DECLARE(kind_grok::Conv);
TQ_JSON_READ_DECLARE(kind_grok::Resp);
TQ_JSON_READ_DECLARE(kind_grok::Wrapper);
TQ_JSON_READ_DECLARE(kind_grok::Item);
TQ_JSON_READ_DECLARE(kind_grok::Backend);
}  // namespace tq::records::json
