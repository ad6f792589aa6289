// The ChatGPT and Claude export records.
#include <gtest/gtest.h>

#include "records/chat_export_records.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;

// Feeds hand-made JSON to the readers of two chat export formats and checks what they accept as
// well as the exact text and column of each error. Values kept as raw JSON, such as titles and
// times, may have any type shown here, while typed fields are strict about theirs. A field that is
// absent leaves an empty optional or a null. One reader takes a list of conversations, the other a
// single conversation or null. Columns count characters of the literal, so changing its spacing
// moves them.
TEST(ChatGptExportTest, LenientRecords) {
  auto convs = kind_chatgpt::read_conversations(
      R"([{}, {"conversation_id": "c-1", "title": 7, "create_time": "2024-01-01", "mapping": {)"
      R"("a": {"id": "a", "children": ["b"], "metadata": {}, "message": {"id": "m", "author": ["user"],)"
      R"( "content": {"content_type": "text", "parts": ["hi", {"k": 1}, null, 2]}}, "parent": null},)"
      R"("b": {"parent": "a"}, "b": {"parent": "z"}}, "is_do_not_remember": "TRUE"}])");
  ASSERT_TRUE(convs.ok()) << convs.error().to_string();
  ASSERT_EQ(convs->size(), 2u);
  const auto& empty = (*convs)[0];
  EXPECT_FALSE(empty.conversation_id || empty.id || empty.current_node || empty.mapping);
  EXPECT_TRUE(empty.title.is_null() && empty.create_time.is_null() && empty.is_do_not_remember.is_null());

  const auto& conv = (*convs)[1];
  EXPECT_EQ(conv.conversation_id, "c-1");
  EXPECT_EQ(conv.title, 7);
  EXPECT_EQ(conv.create_time, "2024-01-01");
  EXPECT_EQ(conv.is_do_not_remember, "TRUE");
  ASSERT_TRUE(conv.mapping);
  EXPECT_EQ(conv.mapping->at("b").parent, "z");  // the later node of a repeated id
  const auto& message = conv.mapping->at("a").message;
  ASSERT_TRUE(message && message->author && message->content && message->content->parts);
  // The author was written as ["user"]: a record may come as an array, its fields filled by
  // position.
  EXPECT_EQ(message->author->role, "user");
  EXPECT_EQ(message->content->content_type, "text");
  const auto& parts = *message->content->parts;
  // Parts that are not text keep their place, so an index here matches the index in the export.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "hi");
  EXPECT_EQ(parts[1].dump(), R"({"k":1})");
  EXPECT_TRUE(parts[2].is_null());
  EXPECT_TRUE(parts[3].is_number_unsigned());
}

TEST(ChatGptExportTest, Faults) {
  // Column 5 is the last letter of null, which has been read in full when its type is refused.
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations("[null]")),
            "invalid type: null, expected struct Conv at line 1 column 5");
  // A repeated field is an error, found at the closing quote of the second name. Repeated node ids
  // inside the mapping are data, and there the later one wins.
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations(R"([{"title": 1, "title": 2}])")),
            "duplicate field `title` at line 1 column 21");
  // The title above could be a number; an id must be a string.
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations(R"([{"conversation_id": 5}])")),
            "invalid type: integer `5`, expected a string at line 1 column 22");
  // The bracket stands at column 14. An opening bracket is refused before it is taken, so the
  // column is the one before it.
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations(R"([{"mapping": []}])")),
            "invalid type: sequence, expected a map at line 1 column 13");
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations(R"([{"mapping": {"a": {"message": {"author": "user"}}}}])")),
            "invalid type: string \"user\", expected struct Author at line 1 column 48");
  // The array form has eight places. The ninth value, at column 41, is reported as trailing
  // characters.
  EXPECT_EQ(outcome(kind_chatgpt::read_conversations(R"([["c-1", null, 1, 2, 3, null, {}, true, 9]])")),
            "trailing characters at line 1 column 41");
  // Too short is fine: places left out at the end take their defaults.
  auto short_array = json::read_json<kind_chatgpt::Conv>(R"(["c-1"])");
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->conversation_id, "c-1");
  auto code = json::read_json<kind_chatgpt::Content>(R"({"content_type": "code", "text": "x = 1"})");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->content_type, "code");
  // The "text" field of a code block is not kept, and without "parts" the optional stays empty.
  EXPECT_FALSE(code->parts);
}

TEST(ClaudeExportTest, LenientRecords) {
  auto none = kind_claude_export::read_conversation("null");
  ASSERT_TRUE(none.ok());
  // Two layers: reading succeeded, and the conversation it gave is empty. Callers have to test
  // both.
  EXPECT_FALSE(*none);

  auto conv = kind_claude_export::read_conversation(
      R"({"uuid": 12, "chat_messages": [{"text": "a", "attachments": [{"a": 1}, {}, {"b": [2]}],)"
      R"( "content": [{"type": "text", "text": "x"}, {"type": "tool_use", "input": {}}]}, null,)"
      R"( ["u", "t", "human"], {"files": [{"file_name": "a.txt"}, null]}]})");
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  ASSERT_TRUE(*conv);
  const auto& c = **conv;
  EXPECT_EQ(c.uuid, 12);
  ASSERT_TRUE(c.chat_messages);
  const auto& messages = *c.chat_messages;
  ASSERT_EQ(messages.size(), 4u);
  ASSERT_TRUE(messages[0]);
  // Attachments are counted and their contents dropped, so three entries of any shape give 3.
  EXPECT_EQ(messages[0]->attachments, json::SkippedList{3});
  ASSERT_TRUE(messages[0]->content);
  EXPECT_EQ(messages[0]->content->size(), 2u);
  EXPECT_EQ((*messages[0]->content)[1]->type, "tool_use");
  EXPECT_FALSE(messages[1]);  // null keeps its place
  // A message in array form: uuid first and sender third. The places after that take their
  // defaults.
  EXPECT_EQ(messages[2]->uuid, "u");
  EXPECT_EQ(messages[2]->sender, "human");
  EXPECT_TRUE(messages[2]->created_at.is_null());
  ASSERT_TRUE(messages[3]->files);
  EXPECT_EQ((*messages[3]->files)[0]->file_name, "a.txt");
  // As with messages, a null file stays in the list as an empty entry.
  EXPECT_FALSE((*messages[3]->files)[1]);
}

TEST(ClaudeExportTest, FaultsAndNesting) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Skipped values may nest deeper than kept ones: 200 levels pass here and count as one
  // attachment.
  auto skipped = kind_claude_export::read_conversation(R"({"chat_messages": [{"attachments": [)" + deep + "]}]}");
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  EXPECT_EQ((*skipped)->chat_messages->at(0)->attachments, json::SkippedList{1});
  // The same nesting fails in a value that is kept. Three levels are open before the text, whose
  // brackets start at column 29. Column 153 holds the 125th of them, which makes level 128.
  EXPECT_EQ(outcome(kind_claude_export::read_conversation(R"({"chat_messages": [{"text": )" + deep + "}]}")),
            "recursion limit exceeded at line 1 column 153");
  // The contents do not matter, but attachments must still be a list.
  EXPECT_EQ(outcome(kind_claude_export::read_conversation(R"({"chat_messages": [{"attachments": {}}]})")),
            "invalid type: map, expected a sequence at line 1 column 35");
  EXPECT_EQ(outcome(kind_claude_export::read_conversation(R"({"chat_messages": [{"sender": "human", "sender": "human"}]})")),
            "duplicate field `sender` at line 1 column 47");
  EXPECT_EQ(outcome(kind_claude_export::read_conversation(R"({"chat_messages": [{"files": ["a.txt"]}]})")),
            "invalid type: string \"a.txt\", expected struct FileRef at line 1 column 37");
  EXPECT_EQ(outcome(kind_claude_export::read_conversation("{} x")), "trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace tq::records
