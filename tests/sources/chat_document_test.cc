// The chat document layout, the copy choice and the export time stamps.
#include <gtest/gtest.h>

#include "sources/chat_document.h"
#include "sources/export_time.h"

namespace tq::sources {
namespace {

TEST(ChatDocumentTest, WorkedExample) {
  // This is 22:13:20.5 UTC on 14 November 2023. The date line stops at the minute, so the seconds
  // are cut off.
  const uint64_t created = 1700000000500;
  EXPECT_EQ(render_chat_document("  Trip   plan ", created,
                                 {{"User", "Where to go?"}, {"Assistant", "Lisbon, then Porto."}}),
            "# Trip plan\n\nDate: 2023-11-14 22:13 UTC\n\n## User\n\nWhere to go?\n\n## Assistant\n\n"
            "Lisbon, then Porto.\n");
  // Without a creation time the date line goes away together with the blank line after it.
  EXPECT_EQ(render_chat_document("t", std::nullopt, {{"User", "x"}}), "# t\n\n## User\n\nx\n");
}

TEST(ChatDocumentTest, Titles) {
  // Leading hashes and white space are stripped, and if nothing is left the fallback title is
  // used. The hash in "C# tips" stays because it is not at the start.
  EXPECT_EQ(normalize_chat_title("### \t "), "Untitled conversation");
  EXPECT_EQ(normalize_chat_title("C# tips"), "C# tips");
  EXPECT_EQ(normalize_chat_title("## Plan"), "Plan");
  EXPECT_EQ(normalize_chat_title("a\nb"), "a b");
  std::string long_title;
  // Each é takes two bytes in UTF-8. The limit of 200 counts characters, so 400 bytes remain and
  // no character is split.
  for (int i = 0; i < 250; ++i) long_title += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\xC3\xA9";
  EXPECT_EQ(normalize_chat_title(long_title), want);
}

TEST(ChatDocumentTest, DateLines) {
  EXPECT_EQ(chat_date_line(0), "Date: 1970-01-01 00:00 UTC");
  EXPECT_EQ(chat_date_line(59999), "Date: 1970-01-01 00:00 UTC");
  EXPECT_EQ(chat_date_line(60000), "Date: 1970-01-01 00:01 UTC");
  // This is the first millisecond of the year 10000, where the year grows to five digits.
  EXPECT_EQ(chat_date_line(253402300800000), "Date: 10000-01-01 00:00 UTC");
}

TEST(ChatDocumentTest, CopyChoiceAndMembers) {
  BestCopies best;
  const ConversationsInput a{"/x/conversations-000.json", ""};
  const ConversationsInput b{"/x/conversations-001.json", ""};
  // In each offer the last number decides between copies, and the first one comes out as the
  // member's source date.
  best.offer({1, a, "c1", 5});
  best.offer({2, b, "c1", 5});          // a tie goes to the copy met later
  best.offer({3, a, "c2", 9});
  best.offer({4, b, "c2", 8});          // older: dropped
  best.offer({5, b, "c\xC3\xA9", 1});  // "c_" after the member id rule
  best.offer({6, a, "c_", 1});         // the same member id: a tie, replaces
  std::map<ConversationsInput, uint64_t> counts;
  const auto members = best.members("chatgpt-export", counts);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].source_uri, "chatgpt-export#chatgpt-export/c1");
  EXPECT_EQ(members[0].member->source_date_ms, 2u);
  EXPECT_EQ(members[0].path, b.path);
  // A locator is the length of the name inside an archive, a colon, that name and the conversation
  // id. A plain file has no such name, hence the 0.
  EXPECT_EQ(members[0].member->locator, "0:c1");
  EXPECT_EQ(members[1].member->member_id, "c2");
  EXPECT_EQ(members[1].member->source_date_ms, 3u);
  EXPECT_EQ(members[2].member->member_id, "c_");
  EXPECT_EQ(members[2].member->locator, "0:c_");
  // The counts follow the winning copies, not the offers: c2 and c_ came from a, and c1 from b.
  EXPECT_EQ(counts[a], 2u);
  EXPECT_EQ(counts[b], 1u);
}

TEST(ExportTimeTest, Timestamps) {
  const int64_t day = 1709596800000;  // 2024-03-05T00:00:00Z
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Offsets are subtracted, so 07:08 at +01:00 is 06:08 UTC. Fractions are cut to milliseconds:
  // .123456 gives 123 and .0009 gives 0. Second 60 and 30 February roll over into the next day or
  // month, while month 13 and hour 24 are refused. A result of zero or less counts as no time.
  const Case cases[] = {
      {"2024-03-05", day},
      {"2024-03-05T07:08", day + (7 * 60 + 8) * 60000},
      {"2024-03-05T07:08Z", day + (7 * 60 + 8) * 60000},
      {"2024-03-05 07:08:09.5+01:00", day + ((6 * 60 + 8) * 60 + 9) * 1000 + 500},
      {"2024-03-05 07:08:09.5-01:00", day + ((8 * 60 + 8) * 60 + 9) * 1000 + 500},
      {"2024-03-05T07:08:09.123456Z", day + ((7 * 60 + 8) * 60 + 9) * 1000 + 123},
      {"2024-03-05T07:08:09.0009Z", day + ((7 * 60 + 8) * 60 + 9) * 1000},
      {"2024-03-05T07:08:09.Z", std::nullopt},
      {"2024-03-05T07:08:09+0100", std::nullopt},
      {"2024-03-05T7:08:09", std::nullopt},
      {"2024-13-05", std::nullopt},
      {"2024-03-05T23:59:60Z", day + 86400000},
      {"2024-03-05T24:00", std::nullopt},
      {"2024-03-05 UTC", std::nullopt},
      {"2023-02-30", 1677715200000},  // = 2023-03-02
      {"1970-01-01T00:00:00Z", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"1970-01-01T00:00:00.001Z", 1},
      {" \n2024-03-05\t", day},
      {"2024-03-05x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_export_timestamp(c.text), c.want) << c.text;
}

TEST(ExportTimeTest, MongoDates) {
  const uint64_t m = 1709596800000;
  using J = nlohmann::ordered_json;
  // All of these mean the same instant. For a bare value the size tells the unit: 1709596800 is
  // read as seconds and 1709596800000 as milliseconds.
  for (const J& v : {J{{"$date", "2024-03-05T00:00:00Z"}}, J{{"$date", {{"$numberLong", std::to_string(m)}}}},
                     J{{"$date", m}}, J(m / 1000), J(std::to_string(m)), J(" 1709596800 ")}) {
    EXPECT_EQ(mongo_date_millis(v), m) << v.dump();
  }
  for (const J& v : {J(0), J(-5), J(1e14), J("soon"), J(true), J::array(), J{{"$date", J::object()}}, J(nullptr),
                     J{{"date", m}}}) {
    EXPECT_EQ(mongo_date_millis(v), std::nullopt) << v.dump();
  }
  EXPECT_EQ(parse_ascii_digits("12ab", 0, 2), 12);
  EXPECT_EQ(parse_ascii_digits("-1", 0, 2), std::nullopt);
  EXPECT_EQ(parse_ascii_digits("1", 0, 0), std::nullopt);
  // Twenty nines do not fit in 64 bits, so the result is empty and not a wrapped number.
  EXPECT_EQ(parse_ascii_digits("99999999999999999999", 0, 20), std::nullopt);
}

}  // namespace
}  // namespace tq::sources
