// The readers of chat-service export files: a ChatGPT conversations file
// (one array of conversations with their message trees) and one element of
// a Claude export's array, both over the same bytes.
//
// What must hold: whatever a reader accepts is standard JSON of the shape
// it claims (an array for the conversations file, null or an object for a
// Claude element), and every node a mapping holds is one of the text's.
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_check.h"
#include "records/chat_export_records.h"

using namespace tq::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto conversations = kind_chatgpt::read_conversations(text); conversations.ok()) {
    TQ_FUZZ_CHECK(nlohmann::json::accept(text.begin(), text.end()), "a conversations file that is not JSON was read");
    const auto value = nlohmann::ordered_json::parse(text.begin(), text.end());
    TQ_FUZZ_CHECK(value.is_array() && value.size() == conversations->size(),
                  "the conversations read differ from the array's elements");
    for (size_t i = 0; i < conversations->size(); ++i) {
      const auto& mapping = (*conversations)[i].mapping;
      if (!mapping) continue;
      const auto& written = value[i]["mapping"];
      TQ_FUZZ_CHECK(written.is_object(), "a mapping was read from something else than an object");
      for (const auto& [id, node] : *mapping) {
        TQ_FUZZ_CHECK(written.contains(id), "a mapping holds a node the text does not name");
      }
    }
  }

  if (auto conversation = kind_claude_export::read_conversation(text); conversation.ok()) {
    TQ_FUZZ_CHECK(nlohmann::json::accept(text.begin(), text.end()), "a Claude export element that is not JSON was read");
    const auto value = nlohmann::ordered_json::parse(text.begin(), text.end());
    TQ_FUZZ_CHECK(conversation->has_value() ? (value.is_object() || value.is_array()) : value.is_null(),
                  "a Claude element was read from a value of another kind");
  }
  return 0;
}
