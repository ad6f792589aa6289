// The Grok and Claude exports: branch rendering, listing and re-reads, the
// Claude spool (streamed elements, failures, caps) and the spool cache.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cstring>

#include "common/temp_dir.h"
#include "sources/claude_export.h"
#include "sources/grok_export.h"
#include "sources/kind_readers.h"
#include "sources/member_ids.h"
#include "test_files.h"

namespace tq::sources {
namespace {

using J = nlohmann::ordered_json;

// Wraps one response the way the export nests it, under a "response" key. The parent is JSON
// rather than a string so that a root can pass null, and the time is JSON so that a case can pass
// a number or leave it null.
J resp(const std::string& id, J parent, const std::string& message, const std::string& sender, J time,
       J extra = J::object()) {
  J r = {{"_id", id}, {"parent_response_id", parent}, {"message", message}, {"sender", sender}, {"create_time", time}};
  // Extra fields are written last, so they can replace a default as well as add a field.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return {{"response", r}};
}

// The extra fields land inside "conversation", beside the title, and not next to "responses". The
// title is "G " plus the id, so id "c1" renders under the heading "# G c1", and the fixed create
// time gives the Date line the render tests expect.
J grok_conv(const std::string& id, J responses, J extra = J::object()) {
  J c = {{"id", id}, {"title", "G " + id}, {"create_time", "2024-03-05T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return {{"conversation", c}, {"responses", responses}};
}

std::string grok_file(J items) { return J{{"conversations", items}}.dump(); }

// B and C both answer A. With no leaf named, the latest response (C at 3000) is taken as the leaf
// and its parents are followed back to A, so B's text is absent. The sender " HUMAN " must still
// render as User, which needs both trimming and case folding.
TEST(GrokRenderTest, BranchChoice) {
  const J responses = J::array({resp("A", nullptr, "question", " HUMAN ", 1000),
                                resp("B", "A", "answer b", "assistant", 2000),
                                resp("C", "A", "answer c", "assistant", 3000)});
  auto r = render_grok_backend(grok_file(J::array({grok_conv("c1", responses)})));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].text, "# G c1\n\nDate: 2024-03-05 00:00 UTC\n\n## User\n\nquestion\n\n## Assistant\n\nanswer c\n");
  // A named leaf beats the newest one: B is older than C, yet its answer is rendered.
  auto leaf = render_grok_backend(grok_file(J::array({grok_conv("c1", responses, {{"leaf_response_id", "B"}})})));
  EXPECT_NE(leaf->front().text.find("answer b"), std::string::npos);
  // Equal times: the greater id wins; a loop renders each response once.
  const J loop = J::array({resp("A", "B", "one", "user", 5), resp("B", "A", "two", "user", 5)});
  // A and B name each other as parent and share time 5. B is the greater id, so the walk starts
  // there, reaches A and stops on meeting B again; reversed, that prints "one" and then "two". The
  // sender "user" comes out as Assistant here, unlike "human".
  EXPECT_EQ(render_grok_backend(grok_file(J::array({grok_conv("l", loop)})))->front().text,
            "# G l\n\nDate: 2024-03-05 00:00 UTC\n\n## Assistant\n\none\n\n## Assistant\n\ntwo\n");
}

TEST(GrokRenderTest, ImagesErrorsFlagsAndFailures) {
  // All three responses carry an image but no text. A null error counts as no error, so A prints
  // [image]; "timeout" and 0 both count as errors, so B and C print nothing even though C is the
  // newest.
  const J responses = J::array(
      {resp("A", nullptr, "", "human", 1, {{"generated_image_urls", J::array({"u"})}, {"error", nullptr}}),
       resp("B", "A", "", "x", 2, {{"generated_image_urls", J::array({"u"})}, {"error", "timeout"}}),
       resp("C", "B", "", "x", 3, {{"generated_image_urls", J::array({"u"})}, {"error", 0}})});
  // Four conversations go in and two come out: the blank id and the one without responses are
  // dropped without failing the file. The string "TRUE" marks a conversation as temporary, while
  // the number 1.0 does not.
  auto r = render_grok_backend(grok_file(J::array({grok_conv("i", responses, {{"temporary", "TRUE"}}),
                                                    grok_conv(" ", responses), J{{"conversation", {{"id", "none"}}}},
                                                    grok_conv("t2", responses, {{"temporary", 1.0}})})));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text, "# G i\n\nDate: 2024-03-05 00:00 UTC\n\n## User\n\n[image]\n");
  EXPECT_TRUE((*r)[0].do_not_remember);
  EXPECT_FALSE((*r)[1].do_not_remember);
  EXPECT_EQ(render_grok_backend("{}").error(), "no conversations array");
  EXPECT_EQ(render_grok_backend(R"({"conversations": null})").error(), "no conversations array");
  // An empty array is a valid export with nothing in it, unlike a missing or null one, which is an
  // error.
  EXPECT_TRUE(render_grok_backend(R"({"conversations": []})")->empty());
  // A repeated key is refused rather than letting one of the two arrays win silently.
  EXPECT_FALSE(render_grok_backend(R"({"conversations": [], "conversations": []})").ok());
}

// The same conversations appear in a ZIP and in a plain file. For "a" the copy with modify time
// 200 must beat the one with 100. For "t" only the ZIP copy is flagged temporary, and that one
// flag must be enough to hold back the unflagged plain copy too.
TEST(GrokKindTest, ZipAndPlainCopiesTemporaryAndCache) {
  tq::testing::TempDir dir;
  const J a_old = grok_conv("a", J::array({resp("1", nullptr, "old", "human", 1)}), {{"modify_time", 100}});
  const J a_new = grok_conv("a", J::array({resp("1", nullptr, "new", "human", 1)}), {{"modify_time", 200}});
  const J temp = grok_conv("t", J::array({resp("1", nullptr, "x", "human", 1)}), {{"temporary", true}});
  const J temp_plain = grok_conv("t", J::array({resp("1", nullptr, "x", "human", 1)}));
  const J b = grok_conv("b", J::array({resp("1", nullptr, "bee", "human", 1)}));
  testing::write_file(dir / "export.zip", testing::make_zip({{"Grok/prod-grok-backend.json", grok_file(J::array({a_new, temp}))}}));
  testing::write_file(dir / "prod-grok-backend.json", grok_file(J::array({a_old, temp_plain, b})));
  testing::write_file(dir / "prod-grok-backend.json.bak", "{}");
  auto r = grok_read_members(dir.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->skipped_do_not_remember, 1u);
  EXPECT_EQ(r->entries[0].source_uri, "grok-export#grok-export/a");
  // The locator is the length of the ZIP entry's name, a colon, the name, then the conversation
  // id. "Grok/prod-grok-backend.json" has 27 characters, so what follows them is the id "a". The
  // length prefix lets the name and id be split without a separator between them.
  EXPECT_EQ(r->entries[0].member->locator, "27:Grok/prod-grok-backend.jsona");
  // A plain file has no entry name, so the length is 0 and the id follows the colon directly.
  EXPECT_EQ(r->entries[1].member->locator, "0:b");
  EXPECT_NE(grok_read_member(r->entries[0])->text.find("new"), std::string::npos);
  EXPECT_NE(grok_read_member(r->entries[1])->text.find("bee"), std::string::npos);
  EXPECT_EQ(grok_cache_size(), 0u);  // each input gave one member: nothing cached
  SourceEntry bad = r->entries[0];
  // The prefix promises 99 characters of name but five follow, so the split must be refused
  // instead of reading past the end.
  bad.member->locator = "99:short";
  EXPECT_EQ(grok_read_member(bad).error().message(), "a Grok member has a malformed locator");
  // With the option set, the temporary "t" joins "a" and "b".
  auto with = grok_read_members(dir.path().string(), testing::walk_settings({"include_do_not_remember"}));
  EXPECT_EQ(with->entries.size(), 3u);
  // A root that is a link to an export file of any name is read through it.
  tq::testing::TempDir linked;
  std::filesystem::create_symlink(dir / "prod-grok-backend.json", linked / "my-export.json");
  auto via_link = grok_read_members((linked / "my-export.json").string(), testing::walk_settings());
  ASSERT_TRUE(via_link.ok());
  // The link leads to the plain file alone. Its "t" carries no flag, so it is listed without the
  // option, and its "a" is the older copy because the ZIP is not consulted.
  ASSERT_EQ(via_link->entries.size(), 3u);
  EXPECT_NE(grok_read_member(via_link->entries[0])->text.find("old"), std::string::npos);
  tq::testing::TempDir empty;
  auto none = grok_read_members(empty.path().string(), testing::walk_settings());
  ASSERT_EQ(none->unread_containers.size(), 1u);
  EXPECT_EQ(none->unread_containers[0].reason, "no prod-grok-backend.json found under the root");
  // Finding no export is reported as an unread container, yet the scan itself still counts as
  // complete.
  EXPECT_TRUE(none->complete);
}

// The two ids put the better copy at opposite ends: "a" has it first, "c" has it last. A re-read
// that simply took the first or the last match would fail one of them.
TEST(GrokKindTest, ReReadOfARepeatedIdTakesTheFreshestCopyInTheFile) {
  tq::testing::TempDir dir;
  const J fresh = grok_conv("a", J::array({resp("1", nullptr, "fresh", "human", 1)}), {{"modify_time", 200}});
  const J stale = grok_conv("a", J::array({resp("1", nullptr, "stale", "human", 1)}), {{"modify_time", 100}});
  // The null replaces the helper's default create time, leaving this copy with no time at all, so
  // the dated copy has to win.
  const J timeless = grok_conv("c", J::array({resp("1", nullptr, "timeless", "human", 1)}), {{"create_time", nullptr}});
  const J timed = grok_conv("c", J::array({resp("1", nullptr, "timed", "human", 1)}), {{"modify_time", 50}});
  testing::write_file(dir / "prod-grok-backend.json", grok_file(J::array({fresh, stale, timeless, timed})));
  auto r = grok_read_members(dir.path().string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 2u);
  auto a = grok_read_member(r->entries[0]);
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a->text.find("fresh"), std::string::npos) << a->text;
  auto c = grok_read_member(r->entries[1]);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->text.find("timed"), std::string::npos) << c->text;
}

J message(const std::string& uuid, J parent, const std::string& text, const std::string& sender, J at) {
  return {{"uuid", uuid}, {"parent_message_uuid", parent}, {"text", text}, {"sender", sender}, {"created_at", at}};
}

// As with the Grok helper, extra fields override defaults; passing a null created_at is how a case
// gets rid of the Date line.
J claude_conv(const std::string& uuid, J messages, J extra = J::object()) {
  J c = {{"uuid", uuid}, {"name", "C " + uuid}, {"created_at", "2024-03-05T00:00:00Z"}, {"chat_messages", messages}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

std::string render_claude(J conv) {
  auto parsed = records::kind_claude_export::read_conversation(conv.dump());
  EXPECT_TRUE(parsed.ok());
  auto r = render_claude_conversation(**parsed);
  return r ? r->text : "<none>";
}

TEST(ClaudeRenderTest, BranchesOrderAndBodies) {
  // H2b is an edit of H2: both have A1 as parent. The newest message, A2b, selects the branch A2b,
  // H2b, A1, H1, so h2 and a2 must not appear. "Human " with its trailing space still renders as
  // User.
  const J edited = J::array({message("H1", nullptr, "h1", "human", "2024-01-01T00:00:01Z"),
                             message("A1", "H1", "a1", "assistant", "2024-01-01T00:00:02Z"),
                             message("H2", "A1", "h2", "human", "2024-01-01T00:00:03Z"),
                             message("A2", "H2", "a2", "assistant", "2024-01-01T00:00:04Z"),
                             message("H2b", "A1", "h2b", "Human ", "2024-01-01T00:00:05Z"),
                             message("A2b", "H2b", "a2b", "assistant", "2024-01-01T00:00:06Z")});
  const std::string text = render_claude(claude_conv("e", edited));
  EXPECT_EQ(text, "# C e\n\nDate: 2024-03-05 00:00 UTC\n\n## User\n\nh1\n\n## Assistant\n\na1\n\n## User\n\nh2b\n\n"
                  "## Assistant\n\na2b\n");
  // With no parent links the messages are listed by time, and one without a time goes first. The
  // second "x" replaces the first, so "late" is gone.
  const J flat = J::array({message("x", nullptr, "late", "human", "2024-01-01T00:00:09Z"),
                           message("y", nullptr, "no time", "HUMAN", nullptr), message("x", nullptr, "replaced", "human", "2024-01-01T00:00:09Z")});
  EXPECT_EQ(render_claude(claude_conv("f", flat)), "# C f\n\nDate: 2024-03-05 00:00 UTC\n\n## User\n\nno time\n\n## User\n\nreplaced\n");
  // Once content blocks are present they decide the body: the lone tool_use block yields nothing,
  // and the message is dropped rather than falling back to its text field.
  J blocks = message("m", nullptr, "ignored greeting", "assistant", nullptr);
  blocks["content"] = J::array({J{{"type", "tool_use"}, {"text", "tool"}}});
  J files = message("n", nullptr, "", "human", nullptr);
  files["files"] = J::array({J{{"file_name", "  quarterly   report.pdf "}}});
  J attach = message("o", nullptr, "", "human", nullptr);
  attach["attachments"] = J::array({J{{"x", 1}}});
  J heading = message("p", nullptr, "", "assistant", nullptr);
  // The null block is skipped. A heading in the message body is escaped so that it can't pass for
  // part of the document's own structure, but the "# code" line inside the fence must stay as it
  // is.
  heading["content"] = J::array({nullptr, J{{"type", "text"}, {"text", " # Plan \n```\n# code\n```"}}});
  EXPECT_EQ(render_claude(claude_conv("b", J::array({blocks, files, attach, heading}), {{"created_at", nullptr}})),
            "# C b\n\n## User\n\n[file: quarterly report.pdf]\n\n## User\n\n[attachment]\n\n## Assistant\n\n\\# Plan \n```\n# code\n```\n");
  // A blank id gives no conversation at all, while a valid id whose messages are blank gives an
  // empty text. The spool relies on the second case to list empty conversations.
  EXPECT_EQ(render_claude(claude_conv(" ", J::array())), "<none>");
  EXPECT_EQ(render_claude(claude_conv("empty", J::array({message("q", nullptr, " ", "human", nullptr)}))), "");
}

// Runs the spool over in-memory text. The source returns 0 once the text is used up, which marks
// the end of input. By default the cap is the largest value, so it plays no part unless a case
// sets one.
Result<std::shared_ptr<ConversationSpool>, std::string> spool_text(const std::string& text, uint64_t cap = UINT64_MAX) {
  size_t at = 0;
  ByteSource source = [&](char* buffer, size_t capacity) -> Result<size_t, std::string> {
    // Small reads, so elements cross chunk boundaries.
    const size_t n = std::min({capacity, text.size() - at, size_t{7}});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return n;
  };
  return spool_conversation_array(source, cap);
}

TEST(ClaudeSpoolTest, ArrayShapes) {
  EXPECT_EQ(spool_text("  \n").error(), "conversations.json is empty");
  EXPECT_EQ(spool_text("{}").error(), "conversations.json is not a JSON array");
  EXPECT_EQ(spool_text("[").error(), "conversations.json ends before its array closes");
  EXPECT_TRUE((*spool_text("[]"))->index.empty());
  // The brackets, braces and escaped quote sit inside a string, so a scanner that counted them as
  // structure would cut the element at the wrong place.
  const std::string one = claude_conv("u-1", J::array({message("m", nullptr, "hi } ] \\\" {", "human", nullptr)})).dump();
  // A byte order mark and stray commas before or after an element are tolerated; a missing comma
  // between two elements, tested below, is not.
  auto commas = spool_text("\xEF\xBB\xBF[," + one + ",,]");
  ASSERT_TRUE(commas.ok()) << commas.error();
  ASSERT_EQ((*commas)->index.size(), 1u);
  const auto& entry = std::get<SpoolEntry::Spooled>((*commas)->index.at("u-1").value);
  auto text = (*commas)->read(entry.offset, entry.length);
  ASSERT_TRUE(text.ok());
  // The expected text has the quote and backslash unescaped, which the raw JSON would not contain:
  // the spool holds rendered text, not the source element.
  EXPECT_NE(text->find("hi } ] \\\" {"), std::string::npos);
  EXPECT_EQ(spool_text("[" + one + one + "]").error(), "expected , or ] between conversations");
  EXPECT_TRUE(spool_text("[" + one + "] trailing {{{").ok());
  // The null is passed over but still counted, so the bad element 5 is reported as conversation 2.
  auto number = spool_text("[null, 5]");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().rfind("conversation 2: conversation is unreadable: ", 0), 0u) << number.error();
  // The record can't be read, but its id can be picked out, so the failure is stored under that id
  // and the rest of the file stays usable. With the id "a b", below, no id is recovered and the
  // whole spool fails.
  auto failed = spool_text(R"([{"uuid": "abc-1", "chat_messages": 5}])");
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(std::holds_alternative<SpoolEntry::Failed>((*failed)->index.at("abc-1").value));
  EXPECT_FALSE(spool_text(R"([{"uuid": "a b", "chat_messages": 5}])").ok());
}

TEST(ClaudeSpoolTest, CopiesEmptiesAndTheRenderedCap) {
  const J older = claude_conv("same", J::array({message("m", nullptr, "older", "human", nullptr)}), {{"updated_at", "2024-01-01"}});
  const J newer = claude_conv("same", J::array({message("m", nullptr, "newer", "human", nullptr)}), {{"updated_at", "2024-01-02"}});
  const J empty = claude_conv("hollow", J::array());
  // The newer copy comes first, so keeping the last one seen would give the wrong text; updated_at
  // has to decide.
  auto spool = spool_text(J::array({newer, older, empty}).dump());
  ASSERT_TRUE(spool.ok());
  const auto& kept = std::get<SpoolEntry::Spooled>((*spool)->index.at("same").value);
  EXPECT_NE((*spool)->read(kept.offset, kept.length)->find("newer"), std::string::npos);
  EXPECT_EQ((*spool)->empty_ids, std::vector<std::string>{"hollow"});
  const std::string text_one = render_claude(newer);
  // The cap counts rendered bytes and is inclusive: a text of exactly the cap's size passes, and a
  // cap one byte smaller fails.
  EXPECT_TRUE(spool_text(J::array({newer}).dump(), text_one.size()).ok());
  EXPECT_EQ(spool_text(J::array({newer}).dump(), text_one.size() - 1).error(),
            "rendered conversations are over the " + std::to_string(text_one.size() - 1) + "-byte container cap");
  EXPECT_EQ(sniff_conversation_id(R"({"name": "x", "uuid" :  "id-9.z_"})"), "id-9.z_");
  EXPECT_EQ(sniff_conversation_id(R"({"uuid": 5})"), std::nullopt);
}

// Four conversations give three members, sorted by id. "hollow" has no messages and is counted as
// skipped, while the unreadable "bad-1" is still listed so that its error shows when it is read.
// The upper-case entry name must match too.
TEST(ClaudeKindTest, ZipMembersReReadsAndCache) {
  tq::testing::TempDir dir;
  const J convs = J::array({claude_conv("b", J::array({message("m", nullptr, "bee", "human", nullptr)})),
                            claude_conv("a", J::array({message("m", nullptr, "ay", "human", nullptr)})),
                            J{{"uuid", "bad-1"}, {"chat_messages", 7}}, claude_conv("hollow", J::array())});
  const auto zip = dir / "export.zip";
  testing::write_file(zip, testing::make_zip({{"DATA/CONVERSATIONS.JSON", convs.dump()}}));
  auto r = claude_export_read_members(zip.string(), testing::walk_settings());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0].source_uri, "claude-export#claude-export/a");
  EXPECT_EQ(r->entries[0].member->locator, "23:DATA/CONVERSATIONS.JSONa");
  EXPECT_EQ(r->entries[2].member->member_id, "bad-1");
  EXPECT_FALSE(r->entries[2].member->source_date_ms);
  EXPECT_EQ(r->skipped_do_not_remember, 1u);
  // Listing leaves its spool cached so that the reads below need not parse the export again. The
  // failed read of bad-1 counts towards the three that release it.
  EXPECT_EQ(claude_spool_cache_size(), 1u);
  EXPECT_NE(claude_export_read_member(r->entries[0])->text.find("ay"), std::string::npos);
  EXPECT_NE(claude_export_read_member(r->entries[1])->text.find("bee"), std::string::npos);
  EXPECT_EQ(claude_export_read_member(r->entries[2]).error().message().rfind("conversation bad-1: conversation is unreadable", 0), 0u);
  EXPECT_EQ(claude_spool_cache_size(), 0u);  // three reads for three members
  EXPECT_NE(claude_export_read_member(r->entries[0])->text.find("ay"), std::string::npos);  // rebuilt
  SourceEntry gone = r->entries[0];
  // The locator is well formed (23 characters of entry name, then "zzz"), so the error concerns
  // the missing conversation and not the format.
  gone.member->locator = "23:DATA/CONVERSATIONS.JSONzzz";
  EXPECT_EQ(claude_export_read_member(gone).error().message(), "conversation zzz is gone from its export");
  gone.member->locator = "no colon";
  EXPECT_EQ(claude_export_read_member(gone).error().message(), "a Claude member has a malformed locator");
  testing::write_file(dir / "other.zip", testing::make_zip({{"readme.txt", "x"}}));
  auto no_entry = claude_export_read_members((dir / "other.zip").string(), testing::walk_settings());
  EXPECT_EQ(no_entry->unread_containers.at(0).reason,
            (dir / "other.zip").string() + " has no conversations.json entry; this kind indexes conversations.json only");
  // The folder also holds other.zip. Given as the root, a ZIP without conversations is reported as
  // unread; found during a folder walk, it is passed over quietly.
  auto folder = claude_export_read_members(dir.path().string(), testing::walk_settings());
  EXPECT_EQ(folder->entries.size(), 3u);
  EXPECT_TRUE(folder->unread_containers.empty());
}

TEST(ClaudeKindTest, MemberIdsDoNotDependOnMapOrder) {
  tq::testing::TempDir dir;
  // Two ids that coincide as member ids: the one chosen must be the same on
  // every scan.
  const J convs = J::array({claude_conv("x y", J::array({message("m", nullptr, "space", "human", nullptr)})),
                            claude_conv("x_y", J::array({message("m", nullptr, "under", "human", nullptr)})),
                            claude_conv("x!y", J::array({message("m", nullptr, "bang", "human", nullptr)}))});
  testing::write_file(dir / "conversations.json", convs.dump());
  std::optional<std::string> first;
  for (int scan = 0; scan < 5; ++scan) {
    auto r = claude_export_read_members(dir.path().string(), testing::walk_settings());
    ASSERT_EQ(r->entries.size(), 1u);
    // The locator carries the original id, so it shows which of the colliding conversations was
    // chosen; the member id would look the same for each. The test asks for a stable choice and
    // does not say which one it must be.
    if (!first) first = r->entries[0].member->locator;
    EXPECT_EQ(r->entries[0].member->locator, *first);
  }
}

}  // namespace
}  // namespace tq::sources
