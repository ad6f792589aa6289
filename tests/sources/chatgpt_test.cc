// ChatGPT exports: rendering of the active branch, the listing of an export
// (plain files, archives, copies, do-not-remember), and member re-reads
// through the conversation cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "common/temp_dir.h"
#include "sources/chatgpt_export.h"
#include "sources/export_files.h"
#include "sources/kind_readers.h"
#include "sources/source_kind.h"
#include "test_files.h"

namespace tq::sources {
namespace {

using J = nlohmann::ordered_json;

// A null parent leaves the key out, which makes the node a root. A null role leaves out the whole
// message.
J node(const char* parent, const char* role, J parts, const char* type = "text") {
  J n = J::object();
  if (parent) n["parent"] = parent;
  if (role) n["message"] = {{"author", {{"role", role}}}, {"content", {{"content_type", type}, {"parts", parts}}}};
  return n;
}

// The extra keys are written last, so they replace the defaults. That is how a test sets a
// different title or a null create_time.
J conversation(const std::string& id, J mapping, J extra = J::object()) {
  J c = {{"conversation_id", id}, {"title", "T " + id}, {"create_time", 1700000000.5}, {"mapping", mapping}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// An export is an array of conversations, so the single one is wrapped first. ASSERT macros cannot
// be used in a function that returns a value, so the early return is what keeps front() from being
// called on an empty list.
std::string render(J conv) {
  auto r = parse_chatgpt_export(J::array({conv}).dump());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok() || r->empty()) return "";
  return r->front().text;
}

TEST(ChatgptRenderTest, ActiveBranchOnly) {
  // The answers a1 and a2 are siblings under u1, as after a regenerated reply, and t hangs below
  // a2.
  const J mapping = {{"root", node(nullptr, "system", J::array({"sys"}))},
                     {"u1", node("root", "user", J::array({"Where to go?"}))},
                     {"a1", node("u1", "assistant", J::array({"Lisbon"}))},
                     {"a2", node("u1", "assistant", J::array({"Porto"}))},
                     {"t", node("a2", "tool", J::array({"tool out"}))}};
  // The branch is found by following parents from the current node, a1 to u1 to root, and is then
  // shown oldest first. Porto is not on that way, and the system message at the root is left out
  // of the text.
  const std::string text = render(conversation("c", mapping, {{"current_node", "a1"}}));
  EXPECT_EQ(text, "# T c\n\nDate: 2023-11-14 22:13 UTC\n\n## User\n\nWhere to go?\n\n## Assistant\n\nLisbon\n");
  // A missing current node: the deepest leaf (t, through a2) ends the branch.
  EXPECT_NE(render(conversation("c", mapping, {{"current_node", "gone"}})).find("Porto"), std::string::npos);
}

TEST(ChatgptRenderTest, DeepestLeafTieGoesToTheLastKey) {
  // Both answers are equally deep and no current node is given. The ordered JSON type writes x
  // before y, so y is the last key and wins.
  const J mapping = {{"r", node(nullptr, "user", J::array({"q"}))},
                     {"x", node("r", "assistant", J::array({"from x"}))},
                     {"y", node("r", "assistant", J::array({"from y"}))}};
  const std::string text = render(conversation("c", mapping));
  EXPECT_NE(text.find("from y"), std::string::npos);
  EXPECT_EQ(text.find("from x"), std::string::npos);
}

TEST(ChatgptRenderTest, CyclesRolesAndParts) {
  // Each node names the other as its parent. The walk goes from a to b and has to stop when it
  // would reach a again; turned round, that shows b before a. The number as title and the null
  // time fall back to the default title and no date line.
  const J cycle = {{"a", node("b", "user", J::array({"one"}))}, {"b", node("a", "assistant", J::array({"two"}))}};
  EXPECT_EQ(render(conversation("c", cycle, {{"current_node", "a"}, {"create_time", nullptr}, {"title", 5}})),
            "# Untitled conversation\n\n## Assistant\n\ntwo\n\n## User\n\none\n");
  // The role must match exactly, so the message from "User" is dropped. In m the image becomes a
  // placeholder, the texts are trimmed, and the 5 and the null vanish. Message n, an image pointer
  // and blanks in a plain text message, adds no section at all.
  const J parts = {
      {"r", node(nullptr, "User", J::array({"capital role"}))},
      {"m", node("r", "user",
                 J::array({{{"content_type", "image_asset_pointer"}}, " look ",
                           {{"content_type", "audio_transcription"}, {"text", " said "}}, 5, nullptr}),
                 "multimodal_text")},
      {"n", node("m", "assistant", J::array({{{"content_type", "image_asset_pointer"}}, "  "}))},
      {"o", node("n", "assistant", J::array({"# heading\n```\n# kept\n```"}))}};
  // A create_time given as text yields no date line. A line of a message that starts with a hash
  // is escaped so that it cannot pass for a section heading, but inside a code fence it stays as
  // it is.
  EXPECT_EQ(render(conversation("c", parts, {{"create_time", "1700000000"}})),
            "# T c\n\n## User\n\n[image]\n\nlook\n\nsaid\n\n## Assistant\n\n\\# heading\n```\n# kept\n```\n");
}

TEST(ChatgptRenderTest, IdentityTimesAndMarks) {
  const J one = {{"r", node(nullptr, "user", J::array({"hi"}))}};
  // A null conversation_id falls back to id, but a blank one does not, and that conversation is
  // dropped. So is the one without a mapping, which leaves the first and the last.
  auto parsed = parse_chatgpt_export(J::array({
      J{{"conversation_id", nullptr}, {"id", "abc"}, {"mapping", one}, {"create_time", 1.0005}},
      J{{"conversation_id", "  "}, {"id", "abc"}, {"mapping", one}},
      J{{"id", "nomap"}},
      J{{"id", "ms"}, {"mapping", one}, {"create_time", 1.7e12}, {"update_time", 5}},
  }).dump());
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].id, "abc");
  // 1.0005 seconds is 1000.5 milliseconds, cut to 1000.
  EXPECT_EQ((*parsed)[0].created_ms, 1000u);
  // Times are read as seconds. 1.7e12 looks like milliseconds and is dropped, not turned into a
  // date in the far future.
  EXPECT_EQ((*parsed)[1].created_ms, std::nullopt);
  EXPECT_EQ((*parsed)[1].updated_ms, 5000u);
  struct Mark {
    J value;
    bool want;
  };
  // The integer 1, the boolean true and the word in capitals set the mark. The float 1.0 does not,
  // and the largest unsigned value checks that a number too big for a signed integer is no match
  // either.
  const Mark marks[] = {{1, true},      {"TRUE", true}, {true, true},   {0, false},
                        {1.0, false},   {"yes", false}, {nullptr, false}, {J(18446744073709551615u), false}};
  for (const Mark& m : marks) {
    auto r = parse_chatgpt_export(J::array({J{{"id", "x"}, {"mapping", one}, {"is_do_not_remember", m.value}}}).dump());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->front().do_not_remember, m.want) << m.value.dump();
  }
}

TEST(ChatgptRenderTest, WholeFileErrors) {
  EXPECT_FALSE(parse_chatgpt_export("{}").ok());
  // A number as id or a repeated key fails the whole file, unlike a missing mapping, which costs
  // only that one conversation.
  EXPECT_FALSE(parse_chatgpt_export(R"([{"id": 5}])").ok());
  EXPECT_FALSE(parse_chatgpt_export(R"([{"id": "a", "id": "b"}])").ok());
  EXPECT_TRUE(parse_chatgpt_export("[] \n").ok());
}

TEST(ChatgptFileTest, InMemoryCeiling) {
  tq::testing::TempDir dir;
  const auto path = dir / "conversations.json";
  testing::write_file(path, "");
  // The file is one byte over the limit. The second half of the test cuts it to exactly the limit,
  // which must still be read, so the bound is inclusive.
  std::filesystem::resize_file(path, kExportCeilingBytes + 1);
  auto over = read_chatgpt_conversations_file({path, ""});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "a conversations file is over the 268435456-byte in-memory ceiling");
  std::filesystem::resize_file(path, kExportCeilingBytes);
  auto exact = read_chatgpt_conversations_file({path, ""});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kExportCeilingBytes);
}

// An update time of 0 means that the key is left out, so two such conversations have nothing that
// makes one newer than the other.
J simple(const std::string& id, const std::string& says, double updated = 0, J extra = J::object()) {
  J c = conversation(id, {{"r", node(nullptr, "user", J::array({says}))}}, extra);
  if (updated > 0) c["update_time"] = updated;
  return c;
}

ScanSettings settings(std::vector<std::string> options = {}) {
  ScanSettings s;
  s.kind = "chatgpt-export";
  s.kind_options = std::move(options);
  return s;
}

TEST(ChatgptKindTest, ZipRootGivesOneMemberPerConversation) {
  tq::testing::TempDir dir;
  const auto zip = dir / "export.zip";
  // Conversation b is stored before a, yet the listing returns a first. The entry whose name
  // differs only in case must not add conversation z.
  testing::write_file(zip, testing::make_zip({{"conversations.json", J::array({simple("b", "two"), simple("a", "one")}).dump()},
                                              {"Conversations.JSON", J::array({simple("z", "no")}).dump()},
                                              {"chat.html", "<html/>"}}));
  auto r = chatgpt_read_members(zip.string(), settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].source_uri, "chatgpt-export#chatgpt-export/a");
  // "conversations.json" is 18 characters long. The length in front shows where the entry name
  // ends and the id, here a, begins.
  EXPECT_EQ(r->entries[0].member->locator, "18:conversations.jsona");
  EXPECT_EQ(r->entries[0].path, zip);
  EXPECT_TRUE(r->unread_containers.empty());
  auto text = chatgpt_read_member(r->entries[1]);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->text.find("two"), std::string::npos);
  EXPECT_EQ(text->raw, text->text);
}

TEST(ChatgptKindTest, CopiesMarksAndProblems) {
  tq::testing::TempDir dir;
  // The conversation dnr carries the do-not-remember mark in this file only.
  testing::write_file(dir / "conversations-000.json",
                      J::array({simple("same", "older", 10), simple("tie", "first"), simple("dnr", "x", 0, {{"is_do_not_remember", true}})}).dump());
  // The copy of "same" wins by its later update time, 20 against 10. The two copies of "tie" are
  // level, so the one in the later file wins.
  testing::write_file(dir / "conversations-001.json",
                      J::array({simple("same", "newer", 20), simple("tie", "second"), simple("dnr", "y")}).dump());
  testing::write_file(dir / "conversations.json.bak", "[]");
  testing::write_file(dir / "conversations-.json", "[]");
  // In a folder the name matches in any letter case, so this file is tried, and its bad content is
  // reported as a problem.
  testing::write_file(dir / "sub/Conversations.JSON", "not json");
  auto r = chatgpt_read_members(dir.path().string(), settings());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> ids;
  for (const auto& e : r->entries) ids.push_back(e.member->member_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"same", "tie"}));
  // One marked copy is enough to hold back the conversation, even though the other file has it
  // unmarked, and it is counted once.
  EXPECT_EQ(r->skipped_do_not_remember, 1u);
  ASSERT_EQ(r->unread_containers.size(), 1u);
  EXPECT_EQ(r->unread_containers[0].source_uri, "chatgpt-export");
  // The entry's source_uri is only the kind, so the reason has to begin with the path to tell
  // which file failed.
  EXPECT_EQ(r->unread_containers[0].reason.rfind((dir / "sub/Conversations.JSON").string() + ": ", 0), 0u);
  EXPECT_NE(chatgpt_read_member(r->entries[0])->text.find("newer"), std::string::npos);
  EXPECT_NE(chatgpt_read_member(r->entries[1])->text.find("second"), std::string::npos);
  // With the option set, the marked conversation is listed like the others and nothing is counted
  // as skipped.
  auto with = chatgpt_read_members(dir.path().string(), settings({"include_do_not_remember"}));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->entries.size(), 3u);
  EXPECT_EQ(with->skipped_do_not_remember, 0u);
}

TEST(ChatgptKindTest, MissingRootAndDepthLimit) {
  tq::testing::TempDir dir;
  auto missing = chatgpt_read_members((dir / "nope").string(), settings());
  ASSERT_TRUE(missing.ok());
  // A missing root is not an error result. The listing comes back empty and marked incomplete, so
  // its emptiness does not mean that the conversations were deleted.
  EXPECT_FALSE(missing->complete);
  ASSERT_EQ(missing->unread_containers.size(), 1u);
  EXPECT_EQ(missing->unread_containers[0].reason, "no conversations json found under the root");
  // A file six folders below the root is still read. The next one, seven folders down, is past the
  // limit.
  testing::write_file(dir / "1/2/3/4/5/6/conversations.json", J::array({simple("six", "x")}).dump());
  testing::write_file(dir / "1/2/3/4/5/6/7/conversations.json", J::array({simple("seven", "x")}).dump());
  auto deep = chatgpt_read_members(dir.path().string(), settings());
  ASSERT_TRUE(deep.ok());
  ASSERT_EQ(deep->entries.size(), 1u);
  EXPECT_EQ(deep->entries[0].member->member_id, "six");
  // The part that was not visited makes the listing incomplete, although six was found.
  EXPECT_FALSE(deep->complete);
}

TEST(ChatgptKindTest, CacheServesAFileOnceThenLetsGo) {
  tq::testing::TempDir dir;
  const auto file = dir / "conversations.json";
  testing::write_file(file, J::array({simple("a", "1"), simple("b", "2"), simple("c", "3")}).dump());
  auto r = chatgpt_read_members(dir.path().string(), settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 3u);
  // Listing leaves nothing in the cache; the first member read is what fills it.
  EXPECT_EQ(chatgpt_cache_size(), 0u);
  ASSERT_TRUE(chatgpt_read_member(r->entries[0]).ok());
  // The size counts files, not conversations: this one file holds three.
  EXPECT_EQ(chatgpt_cache_size(), 1u);
  ASSERT_TRUE(chatgpt_read_member(r->entries[1]).ok());
  EXPECT_EQ(chatgpt_cache_size(), 1u);
  ASSERT_TRUE(chatgpt_read_member(r->entries[2]).ok());
  // The file had three listed members, and the read of the third one releases it.
  EXPECT_EQ(chatgpt_cache_size(), 0u);
  // A changed file is read again; a conversation gone from it says so.
  ASSERT_TRUE(chatgpt_read_member(r->entries[0]).ok());
  testing::write_file(file, J::array({simple("a", "changed"), simple("b", "2")}).dump());
  // A modification time far ahead makes the rewrite visible even if it falls in the same clock
  // tick as the first write.
  struct utimbuf later = {2000000000, 2000000000};
  ::utime(file.c_str(), &later);
  EXPECT_NE(chatgpt_read_member(r->entries[0])->text.find("changed"), std::string::npos);
  auto gone = chatgpt_read_member(r->entries[2]);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "conversation c is gone from its export");
  SourceEntry bad = r->entries[0];
  // A locator without the length and colon cannot be split into entry name and id, so it is
  // refused.
  bad.member->locator = "no colon";
  EXPECT_EQ(chatgpt_read_member(bad).error().message(), "a ChatGPT member has a malformed locator");
}

TEST(ChatgptKindTest, ReReadOfARepeatedIdTakesTheLaterCopyInTheFile) {
  tq::testing::TempDir dir;
  // The two copies of a differ in update time, 20 and then 10. The re-read looks the conversation
  // up by id and takes the last match in the file, so the text is "later" although its update time
  // is older.
  testing::write_file(dir / "conversations.json",
                      J::array({simple("a", "fresher", 20), simple("a", "later", 10), simple("b", "bee")}).dump());
  auto r = chatgpt_read_members(dir.path().string(), settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2u);
  auto text = chatgpt_read_member(r->entries[0]);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->text.find("later"), std::string::npos) << text->text;
}

TEST(ChatgptKindTest, ReReadRefusesAFileSwappedForALink) {
  tq::testing::TempDir dir;
  tq::testing::TempDir outside;
  testing::write_file(dir / "conversations.json", J::array({simple("a", "1")}).dump());
  // The outside file holds a valid conversation with the same id. A reader that followed the link
  // would succeed, so a failure shows that the link itself was refused.
  testing::write_file(outside / "conversations.json", J::array({simple("a", "elsewhere")}).dump());
  auto r = chatgpt_read_members(dir.path().string(), settings());
  ASSERT_TRUE(r.ok());
  std::filesystem::remove(dir / "conversations.json");
  std::filesystem::create_symlink(outside / "conversations.json", dir / "conversations.json");
  // With the cache emptied, the read has to open the path and cannot answer from memory.
  chatgpt_cache_reset({});
  EXPECT_FALSE(chatgpt_read_member(r->entries[0]).ok());
}

}  // namespace
}  // namespace tq::sources
