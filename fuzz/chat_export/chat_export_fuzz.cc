// The readers of chat-service export files over the same bytes: a ChatGPT
// conversations file (one array of conversations with their message trees)
// read and rendered, a Grok backend file rendered, a Claude export's array
// streamed element by element into a spool and one element read, the
// conversation id sniffed from an element, and the export date readers.
//
// What must hold: whatever a reader accepts follows the JSON grammar, and
// where nlohmann's stricter parser takes it too, it has the shape the reader
// claims (an array for the conversations file, null or an object for a
// Claude element) and every node a mapping holds is one of the text's; every
// rendered conversation has an id, and a spooled text reads back whole.
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/json_syntax.h"
#include "fuzz/common/scratch_folder.h"
#include "records/chat_export_records.h"
#include "sources/chatgpt_export.h"
#include "sources/claude_export.h"
#include "sources/export_time.h"
#include "sources/grok_export.h"

using namespace tq::records;

namespace {

// The readers check the UTF-8, the surrogate pairs and the range of the
// values they keep but skip unknown keys' values for syntax only: what they
// accept is held to the grammar alone, and compared with nlohmann's reading
// only when that stricter parser takes the text as well.
nlohmann::ordered_json standard_value(std::string_view text) {
  TQ_FUZZ_CHECK(tq::fuzz::JsonSyntax::accepts(text), "an export reader accepted text that is not JSON");
  return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

void check_conversations(const std::vector<kind_chatgpt::Conv>& conversations, const nlohmann::ordered_json& value) {
  if (value.is_discarded()) return;
  TQ_FUZZ_CHECK(value.is_array() && value.size() == conversations.size(),
                "the conversations read differ from the array's elements");
  for (size_t i = 0; i < conversations.size(); ++i) {
    const auto& mapping = conversations[i].mapping;
    if (!mapping) continue;
    const auto& written = value[i]["mapping"];
    TQ_FUZZ_CHECK(written.is_object(), "a mapping was read from something else than an object");
    for (const auto& [id, node] : *mapping) {
      TQ_FUZZ_CHECK(written.contains(id), "a mapping holds a node the text does not name");
    }
  }
}

void check_rendered(const tq::Result<std::vector<tq::sources::RenderedConversation>, std::string>& rendered) {
  if (!rendered.ok()) return;
  for (const auto& conversation : *rendered) TQ_FUZZ_CHECK(!conversation.id.empty(), "a conversation without an id");
}

void spool(std::string_view text) {
  size_t at = 0;
  tq::sources::ByteSource source = [&](char* buffer, size_t capacity) -> tq::Result<size_t, std::string> {
    const size_t n = std::min(capacity, text.size() - at);
    if (n > 0) std::memcpy(buffer, text.data() + at, n);  // an empty input's data() may be null
    at += n;
    return n;
  };
  auto spooled = tq::sources::spool_conversation_array(source, 1 << 24);
  if (!spooled.ok()) return;
  for (const auto& [id, entry] : (*spooled)->index) {
    if (const auto* at_place = std::get_if<tq::sources::SpoolEntry::Spooled>(&entry.value)) {
      auto back = (*spooled)->read(at_place->offset, at_place->length);
      TQ_FUZZ_CHECK(back.ok() && back->size() == at_place->length, "a spooled text does not read back whole");
    }
  }
}

}  // namespace

// The spool goes to a private scratch folder, not the user's data folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tq::fuzz::ScratchFolder data_home("data-home");
  setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto conversations = kind_chatgpt::read_conversations(text); conversations.ok()) {
    check_conversations(*conversations, standard_value(text));
  }

  if (auto conversation = kind_claude_export::read_conversation(text); conversation.ok()) {
    const auto value = standard_value(text);
    TQ_FUZZ_CHECK(value.is_discarded() ||
                      (conversation->has_value() ? (value.is_object() || value.is_array()) : value.is_null()),
                  "a Claude element was read from a value of another kind");
    if (conversation->has_value()) (void)tq::sources::render_claude_conversation(**conversation);
  }

  check_rendered(tq::sources::parse_chatgpt_export(text));
  check_rendered(tq::sources::render_grok_backend(text));
  spool(text);
  (void)tq::sources::sniff_conversation_id(text);
  if (auto when = tq::sources::parse_export_timestamp(text)) TQ_FUZZ_CHECK(*when > 0, "a date at or before the epoch");
  return 0;
}
