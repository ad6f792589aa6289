// Member URIs, locators, caps, tags, ids and the fenced heading escape that
// every source kind reader shares.
#include "sources/member_helpers.h"

#include <gtest/gtest.h>

#include "sources/member_ids.h"

namespace tq::sources {
namespace {

// Fixes the exact strings, limits and refusals of the member helpers by comparing literal inputs
// with literal outputs. The builder here makes the smallest mail member, and tests add an object
// type or a date where a case needs one. Several expected values are formats that other code may
// split or match again, such as the "#kind/id" tail of a URI or the byte count ahead of a locator,
// so a changed literal means a changed format.
MemberInfo mail_member(std::string id) {
  MemberInfo m;
  m.member_id = std::move(id);
  m.kind = "mail";
  return m;
}

// The same letters split as "abc", "a"+"bc" and "ab"+"c" give three different hashes, so the
// boundaries between parts count. With no parts the result is the first 16 hex digits of SHA-256
// over empty input.
TEST(MemberIdsTest, HashPartsHexVectors) {
  EXPECT_EQ(hash_parts_hex({"abc"}), "ce91dc5eec0139ad");
  EXPECT_EQ(hash_parts_hex({"a", "bc"}), "9a8acca1b6c6c0be");
  EXPECT_EQ(hash_parts_hex({"ab", "c"}), "43ee655579de01ca");
  EXPECT_EQ(hash_parts_hex({}), "e3b0c44298fc1c14");
}

TEST(MemberIdsTest, SafeNameComponent) {
  EXPECT_EQ(safe_name_component(std::string(200, 'a')), std::string(96, 'a'));
  // Six bytes of input that matter as four characters: each character outside the allowed set
  // becomes one underscore, however many bytes it takes.
  EXPECT_EQ(safe_name_component("\xC3\xA9\xC3\xA9 !"), "____");  // two e-acutes, a blank, "!"
  EXPECT_EQ(safe_name_component(""), "_");
  EXPECT_EQ(safe_name_component("<a.b=c@d_e-f>"), "_a.b=c@d_e-f_");
  // 96 characters counted as characters, not bytes.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(safe_name_component(accented), std::string(96, '_'));
}

TEST(MemberHelpersTest, MemberUriJoinsContainerKindAndId) {
  const SourceEntry e = container_member_uri("Mail/Inbox.mbox", "/r/Mail/Inbox.mbox", mail_member("1a2b"));
  EXPECT_EQ(e.source_uri, "Mail/Inbox.mbox#mail/1a2b");
  EXPECT_EQ(e.path, "/r/Mail/Inbox.mbox");
  ASSERT_TRUE(e.member);
  EXPECT_EQ(e.member->member_id, "1a2b");
}

TEST(MemberHelpersTest, MemberCap) {
  // The cap is inclusive: 33554432 bytes (32 MiB) pass and one byte more is refused.
  EXPECT_TRUE(check_member_size(33554432).ok());
  const auto refused = check_member_size(33554433);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::DocumentExtraction);
  EXPECT_EQ(refused.error().message(), "member is 33554433 bytes, over the 33554432-byte member cap; refusing it");
}

TEST(MemberHelpersTest, CountedLocators) {
  struct Case {
    std::string locator;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The count is in bytes and must end on a character boundary. A leading plus is accepted, while
  // a minus, missing digits, a count past the end or one that overflows 64 bits (the last case is
  // 2 to the 64th) gives nullopt.
  const Case cases[] = {
      {"4:abcdXYZ", std::make_pair("abcd", "XYZ")},
      {"0:abc", std::make_pair("", "abc")},
      {"+2:abc", std::make_pair("ab", "c")},
      {"9:abc", std::nullopt},
      {":abc", std::nullopt},
      {"+:abc", std::nullopt},
      {"-1:abc", std::nullopt},
      {"abc", std::nullopt},
      {"1:\xC3\xA9x", std::nullopt},  // byte 1 is inside the e-acute
      {"2:\xC3\xA9x", std::make_pair("\xC3\xA9", "x")},
      {"18446744073709551616:x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_counted_locator(c.locator), c.want) << c.locator;
  EXPECT_EQ(counted_locator("conversations.json", "id-1"), "18:conversations.jsonid-1");
}

TEST(MemberHelpersTest, ByteRangeLocators) {
  for (const char* bad : {"12", "12:x", ":5", "-1:5", "1:2:3", "", "1:", " 1:2"}) {
    EXPECT_FALSE(parse_byte_range_locator(bad)) << bad;
  }
  const auto ok = parse_byte_range_locator("+12:+5");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->offset, 12u);
  EXPECT_EQ(ok->length, 5u);
}

TEST(MemberHelpersTest, IngestItemTags) {
  MemberInfo m = mail_member("x");
  m.object_type = "  Email ";
  m.source_date_ms = 1700000000000;
  // The entry takes its own copy of m, so the later changes to m don't reach it.
  SourceEntry e{m, "u#mail/x", "/p", {}};
  // Derived tags come first, then the caller's in order, with repeats dropped across both groups:
  // the second "a" and the caller's "sourcekind:mail" vanish.
  EXPECT_EQ(ingest_item_tags(e, {"a", "b", "a", "sourcekind:mail"}),
            (std::vector<std::string>{"sourcekind:mail", "objtype:email", "src_date_ms:1700000000000", "a", "b"}));
  m.object_type = " ";
  m.source_date_ms.reset();
  // A blank object type still yields a bare "objtype:", but a missing date yields no tag.
  EXPECT_EQ(ingest_item_tags(SourceEntry{m, "", "", {}}, {}),
            (std::vector<std::string>{"sourcekind:mail", "objtype:"}));
  EXPECT_TRUE(ingest_item_tags(SourceEntry{std::nullopt, "a.md", "/a.md", {}}, {}).empty());
}

TEST(MemberHelpersTest, MemberContainerIn) {
  // Set entries end in "#", so a URI without a member part doesn't match its own container.
  const std::unordered_set<std::string> set = {"Inbox.mbox#"};
  EXPECT_TRUE(member_container_in("Inbox.mbox#mail/x", set));
  EXPECT_FALSE(member_container_in("Other.mbox#mail/x", set));
  EXPECT_FALSE(member_container_in("Inbox.mbox", set));
}

TEST(MemberHelpersTest, ChatRoleTags) {
  EXPECT_EQ(chat_role_tag({"t", "User"}, "Assistant\n\nhello"), "role:mixed");
  EXPECT_EQ(chat_role_tag({"t", "User"}, "hello"), "role:user");
  EXPECT_EQ(chat_role_tag({"t", "Other"}, "Assistant\n\nx"), "role:assistant");
  // With a single path element no role is given, even though the text opens with a role line.
  EXPECT_EQ(chat_role_tag({"t"}, "User\n\nx"), std::nullopt);
  EXPECT_EQ(chat_role_tag({"t", "user"}, "x"), std::nullopt);
  EXPECT_TRUE(chat_chunk_tags({"t", "x"}, "y").empty());
}

TEST(MemberHelpersTest, EscapeHeadingsOutsideFences) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A fence closes only on the same character at no less than its opening length, so "~~~" inside
  // backticks and "```" inside four backticks change nothing. A fence left open is closed at the
  // end with its own marker. CRLF becomes LF and the final newline goes.
  const Case cases[] = {
      {"# Plan", "\\# Plan"},
      {"  ## Plan", "  \\## Plan"},
      {"```\n# Plan\n```", "```\n# Plan\n```"},
      {"~~~~\n# a", "~~~~\n# a\n~~~~"},
      {"a\r\nb\n", "a\nb"},
      {"```\n~~~\n# in\n```\n# out", "```\n~~~\n# in\n```\n\\# out"},
      {"````\n```\n# still in\n````", "````\n```\n# still in\n````"},
      {"``x\n# h", "``x\n\\# h"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_headings_outside_fences(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tq::sources
