// The kind table, reserved partition names, chat export detection, the
// container cap setting, tag rules and the per-root records.
#include "sources/source_kind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "common/temp_dir.h"

namespace tq::sources {
namespace {

// The unnamed stream is closed at the end of its statement, so the bytes are on disk before a test
// has the file read.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SourceKindTableTest, LookupBySlug) {
  const SourceKind* mail = source_kind_for_slug("mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->parser_id(), "mbox1");
  EXPECT_EQ(mail->display_name(), "Email");
  // The lookup is exact: another case, a blank on either side and the empty text each give null.
  for (const char* no : {"Mail", " mail", "", "mail "}) EXPECT_EQ(source_kind_for_slug(no), nullptr) << no;
  std::vector<std::string> slugs;
  for (const SourceKind* k : all_source_kinds()) slugs.emplace_back(k->slug());
  // The order counts too: TagsOutsideScope expects its tags in this same order.
  EXPECT_EQ(slugs, (std::vector<std::string>{"claude-code", "calendar", "contacts", "bookmarks", "mail", "git-history",
                                             "chatgpt-export", "grok-export", "claude-export"}));
  EXPECT_TRUE(source_kind_for_slug("grok-export")->is_chat_export());
  EXPECT_FALSE(source_kind_for_slug("git-history")->is_chat_export());
  // A chat export turns "User" into a lower-case role tag. The mail kind gives no tags for the
  // same arguments.
  EXPECT_EQ(source_kind_for_slug("claude-export")->chunk_tags({"t", "User"}, "x"),
            std::vector<std::string>{"role:user"});
  EXPECT_TRUE(source_kind_for_slug("mail")->chunk_tags({"t", "User"}, "x").empty());
}

TEST(SourceKindTableTest, ChatExportSlugsAreTheTablesOwn) {
  std::vector<std::string> chat;
  // Runs the whole table through the check, so a kind wrongly taken for a chat export fails here
  // just as a missing one does.
  for (const SourceKind* k : all_source_kinds()) {
    if (is_chat_export_slug(k->slug())) chat.emplace_back(k->slug());
  }
  EXPECT_EQ(chat, (std::vector<std::string>{"chatgpt-export", "grok-export", "claude-export"}));
  for (const char* no : {"", "Grok-export", "grok-export ", "chatgpt", "folder"}) EXPECT_FALSE(is_chat_export_slug(no)) << no;
}

TEST(SourceKindTableTest, ReservedPartitionNames) {
  // Sorted by bytes, not in table order: "Claude Code" comes before "Claude history" because 'C'
  // sorts below 'h'.
  EXPECT_EQ(source_kind_display_names(),
            (std::vector<std::string>{"Bookmarks", "Calendar", "ChatGPT history", "Claude Code", "Claude history",
                                      "Contacts", "Email", "Git history", "Grok history"}));
  // Blanks around the name are ignored, and one numbered suffix such as " (2)" still counts as the
  // kind's own name.
  for (const char* yes : {"Email", "  Email ", "Email (2)", "Email (10)", "Git history"}) {
    EXPECT_TRUE(is_source_kind_partition_name(yes)) << yes;
  }
  // Another case, an empty or non-numeric suffix, a second suffix and a longer word each make the
  // name free for use.
  for (const char* no : {"email", "Email ()", "Email (x)", "Email (2) (3)", "Emails"}) {
    EXPECT_FALSE(is_source_kind_partition_name(no)) << no;
  }
}

TEST(SourceKindTableTest, ChatExportDetection) {
  tq::testing::TempDir dir;
  const std::string chatgpt = R"([{"mapping": {}}])";
  // Holds the keys of both formats. The result below must be claude-export, so "chat_messages"
  // outweighs "mapping".
  const std::string claude = R"([{"uuid": "u", "chat_messages": [], "mapping": 1}])";
  write_file(dir / "Conversations-2024.JSON", chatgpt);
  write_file(dir / "CONVERSATIONS.json", claude);
  // This file and the next two hold valid ChatGPT content, so it is their names alone that rule
  // them out: no digits after the dash, a letter among the digits, and a further extension.
  write_file(dir / "conversations-.json", chatgpt);
  write_file(dir / "conversations-12a.json", chatgpt);
  write_file(dir / "conversations.json.bak", chatgpt);
  // The name fits and the JSON is the one accepted above, but 70000 blanks come first. The
  // expected result is none, so keys count only near the start of the file.
  write_file(dir / "late/conversations.json", std::string(70000, ' ') + chatgpt);
  EXPECT_EQ(detect_chat_export_kind(dir / "Conversations-2024.JSON"), "chatgpt-export");
  EXPECT_EQ(detect_chat_export_kind(dir / "CONVERSATIONS.json"), "claude-export");
  EXPECT_EQ(detect_chat_export_kind(dir / "conversations-.json"), std::nullopt);
  EXPECT_EQ(detect_chat_export_kind(dir / "conversations-12a.json"), std::nullopt);
  EXPECT_EQ(detect_chat_export_kind(dir / "conversations.json.bak"), std::nullopt);
  EXPECT_EQ(detect_chat_export_kind(dir / "late/conversations.json"), std::nullopt);
  // The Grok backend is named, never opened: it need not exist.
  EXPECT_EQ(detect_chat_export_kind(dir / "Prod-Grok-Backend.json"), "grok-export");
  // Just the upper-case name was written to this folder, so the path is missing where file names
  // are case-sensitive.
  EXPECT_EQ(detect_chat_export_kind(dir / "conversations.json"), std::nullopt);  // missing file
}

TEST(SourceKindTableTest, ContainerCapSetting) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // Surrounding blanks and a leading plus are accepted. Zero, a sign without digits, a negative
  // number, a unit suffix and an empty value fall back to 4294967296 (2^32). The largest accepted
  // value is 2^64 - 1; 2^64 no longer fits and falls back as well.
  const Case cases[] = {{" 1048576 ", 1048576}, {"+5", 5},   {"0", 4294967296},  {"-5", 4294967296},
                        {"5MB", 4294967296},    {"", 4294967296}, {"+", 4294967296},
                        {"18446744073709551616", 4294967296}, {"18446744073709551615", 18446744073709551615u}};
  for (const Case& c : cases) {
    ::setenv("TAVELQUORN_CONTAINER_MAX_BYTES", c.value, 1);
    // The variable changes between calls in one process, so the setting has to be read on each
    // call and not kept from the first.
    EXPECT_EQ(container_max_bytes(), c.want) << "[" << c.value << "]";
  }
  ::unsetenv("TAVELQUORN_CONTAINER_MAX_BYTES");
  // With the variable removed the default applies, the same value that the unusable texts give.
  EXPECT_EQ(container_max_bytes(), 4294967296u);
}

TEST(SourceKindTableTest, TagReaders) {
  // The first src_date_ms tag decides. Its value is unreadable, so the result is none, although
  // the second tag would give 5.
  EXPECT_EQ(source_date_from_tags({"src_date_ms:abc", "src_date_ms:5"}), std::nullopt);
  EXPECT_EQ(source_date_from_tags({"x", "src_date_ms:+17"}), 17u);
  EXPECT_EQ(source_date_from_tags({"src_date_ms:"}), std::nullopt);
  // Here too the first matching tag decides, even with an empty value: "" means a tag was there,
  // none means there was no tag.
  EXPECT_EQ(object_type_from_tags({"a", "objtype:", "objtype:x"}), "");
  EXPECT_EQ(object_type_from_tags({"a"}), std::nullopt);
  // The reserved prefixes are matched by case, so "Role:x" stays while "role:user" goes. The tags
  // that stay keep their order.
  EXPECT_EQ(strip_reserved_tags({"a", "sourcekind:mail", "role:user", "Role:x", "objtype:e", "src_date_ms:1", "b"}),
            (std::vector<std::string>{"a", "Role:x", "b"}));
}

TEST(SourceKindTableTest, TagsOutsideScope) {
  tq::testing::TempDir dir;
  const auto registry = dir / "connectors.json";
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  // Mail has one connector in each of the partitions a and b, calendar has one in a, and the
  // fourth connector names neither a partition nor a kind.
  write_file(registry, R"({"connectors":[)"
                       R"({"connector_id":"1","root":"/m1","partition_id":")" + a + R"(","kind":"mail"},)"
                       R"({"connector_id":"2","root":"/m2","partition_id":")" + b + R"(","kind":"mail"},)"
                       R"({"connector_id":"3","root":"/c","partition_id":")" + a + R"(","kind":"calendar"},)"
                       R"({"connector_id":"4","root":"/x"}]})");
  // Reads two hex digits per byte, so "0123..." starts with 0x01, 0x23. The text must have 32 hex
  // digits; std::stoi throws when it finds none to read.
  auto key = [](const std::string& hex) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return ObjectKey::from_bytes(bytes.data());
  };
  const std::vector<std::string> all = {"sourcekind:claude-code", "sourcekind:calendar", "sourcekind:contacts",
                                        "sourcekind:bookmarks", "sourcekind:mail", "sourcekind:git-history",
                                        "sourcekind:chatgpt-export", "sourcekind:grok-export",
                                        "sourcekind:claude-export"};
  // No scope at all gives every kind's tag, as does the empty scope further down.
  EXPECT_EQ(source_kind_tags_outside_scope(registry, store::FileSystem::real(), std::nullopt), all);
  auto only_a = source_kind_tags_outside_scope(registry, store::FileSystem::real(), std::set<ObjectKey>{key(a)});
  // Mail is still listed for scope a because its second connector lies in b. Calendar drops out,
  // as its one connector lies in a.
  EXPECT_NE(std::find(only_a.begin(), only_a.end(), "sourcekind:mail"), only_a.end());
  EXPECT_EQ(std::find(only_a.begin(), only_a.end(), "sourcekind:calendar"), only_a.end());
  auto both = source_kind_tags_outside_scope(registry, store::FileSystem::real(), std::set<ObjectKey>{key(a), key(b)});
  // Once the scope covers both partitions, no mail connector is left outside and the tag goes.
  EXPECT_EQ(std::find(both.begin(), both.end(), "sourcekind:mail"), both.end());
  EXPECT_EQ(source_kind_tags_outside_scope(registry, store::FileSystem::real(), std::set<ObjectKey>{}), all);
  // Without a registry nothing shows a kind to be inside the scope, so every tag is returned.
  EXPECT_EQ(source_kind_tags_outside_scope(dir / "missing.json", store::FileSystem::real(), std::set<ObjectKey>{key(a)}), all);
}

TEST(SourceKindTableTest, PerRootRecords) {
  WalkResult r;
  r.entries.resize(3);
  r.unread_containers.resize(1);
  r.container_bytes = 99;
  r.skipped_do_not_remember = 2;
  source_kind_cache_put("/root-a", r);
  // The counts come from the walk result: 3 entries, 1 unread container, 99 bytes and 2 skipped.
  EXPECT_EQ(source_kind_cache_read("/root-a"), (KindReadCounts{3, 1, 99, 2}));
  // A root that was never recorded reads as default counts, not as an error.
  EXPECT_EQ(source_kind_cache_read("/root-b"), KindReadCounts{});
  // Notes f0 to f24 are more than enough to reach the limit, and f3 is among the first recorded.
  for (int i = 0; i < 25; ++i) record_walk_note("/root-a", "f" + std::to_string(i), "chatgpt-export");
  record_walk_note("/root-a", "f3", "claude-export");  // replaces, even when full
  const auto notes = walk_notes_for("/root-a");
  // The size stays at the limit after f3 is noted again, so a repeated name takes no further
  // place.
  EXPECT_EQ(notes.size(), kMaxWalkNotes);
  EXPECT_NE(std::find(notes.begin(), notes.end(), std::make_pair(std::string("f3"), std::string("claude-export"))),
            notes.end());
  clear_walk_notes("/root-a");
  EXPECT_TRUE(walk_notes_for("/root-a").empty());
}

}  // namespace
}  // namespace tq::sources
