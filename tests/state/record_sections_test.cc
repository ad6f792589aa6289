/*
 * Checks the small JSON records stored with a memory: edges, provenance, groups, authors and
 * partition details. Each is written compactly on one line in a fixed key order, and read from
 * either an object or an array of values in that same order. The records differ in how they treat
 * absent values, some dropping the key and others writing null or a default, and the golden texts
 * fix this for each one. Modification times get a test of their own because they use 128-bit
 * integers.
 */
#include "state/record_sections.h"

#include <gtest/gtest.h>

#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;

constexpr std::string_view kKey = "01HZX3V5Q8R9S0T1V2W3X4Y5Z6";

// Gives 2^127 - 1. The shift is done unsigned because 2^127 doesn't fit the signed type. For the
// same reason the tests write the smallest value as -i128_max() - 1.
__int128 i128_max() { return static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1); }

TEST(RecordSections, WritesGoldenText) {
  EXPECT_EQ(write_edges_json({{std::string(kKey), "supersedes"}}),
            R"([{"to":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","relation_type":"supersedes"}])");
  EXPECT_EQ(write_edges_json({}), "[]");
  EXPECT_EQ(to_json_text(ChunkProvenance{"c1", "notes/a.md"}), R"({"connector_id":"c1","source_uri":"notes/a.md"})");

  // The values follow the key order of the text below. The quote and the newline must come out
  // escaped, and the modification time may be negative.
  SyncSourceProvenance full{"c1", "a \"q\".md", "h-v7", "failed", "too big\n", true, 12, -1500};
  EXPECT_EQ(to_json_text(full),
            R"({"connector_id":"c1","source_uri":"a \"q\".md","content_hash":"h-v7","ingest_status":"failed",)"
            R"("error":"too big\n","user_deleted":true,"size":12,"mtime_ns":-1500})");
  // Without error, size and modification time their keys are left out, but user_deleted is written
  // even when false.
  SyncSourceProvenance bare{"c1", "a.md", "h", "complete", std::nullopt, false, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(bare),
            R"({"connector_id":"c1","source_uri":"a.md","content_hash":"h","ingest_status":"complete",)"
            R"("user_deleted":false})");

  // With glued false and no pieces, both keys are left out; the next case shows them present.
  EXPECT_EQ(to_json_text(MemoryGroupOnDisk{std::string(kKey), 2, false, 0}),
            R"({"group_id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","index":2})");
  EXPECT_EQ(to_json_text(MemoryGroupOnDisk{std::string(kKey), 2, true, 5}),
            R"({"group_id":"01HZX3V5Q8R9S0T1V2W3X4Y5Z6","index":2,"glued":true,"pieces":5})");

  EXPECT_EQ(to_json_text(Author{}), "{}");
  EXPECT_EQ(to_json_text(Author{std::nullopt, std::nullopt, std::nullopt, "laptop"}), R"({"device":"laptop"})");
  EXPECT_EQ(to_json_text(Author{"claude", "s1", "acc", "dev"}),
            R"({"client":"claude","session":"s1","account":"acc","device":"dev"})");

  // An unset repo_identity is written as null, unlike the author's fields above, whose keys are
  // dropped.
  EXPECT_EQ(to_json_text(PartitionMetaOnDisk{"Work", false, std::nullopt}),
            R"({"display_name":"Work","archived":false,"repo_identity":null})");
  EXPECT_EQ(to_json_text(PartitionMetaOnDisk{"Work", true, "git:x"}),
            R"({"display_name":"Work","archived":true,"repo_identity":"git:x"})");
}

TEST(RecordSections, RoundTrips) {
  std::vector<EdgeOnDisk> edges = {{std::string(kKey), "supersedes"}, {"k2", "related"}};
  EXPECT_EQ(*read_edges_json(write_edges_json(edges)), edges);
  // The last two cases sit on the limits: the largest and smallest 64-bit size, and both ends of
  // the 128-bit time range.
  for (const SyncSourceProvenance& p : {
           SyncSourceProvenance{"c", "u", "h", "complete", std::nullopt, false, std::nullopt, std::nullopt},
           SyncSourceProvenance{"c", "u", "h", "failed", "e", true, UINT64_MAX, i128_max()},
           SyncSourceProvenance{"c", "u", "h", "failed", "e", true, 0, -i128_max() - 1},
       }) {
    auto back = read_sync_source_provenance_json(to_json_text(p));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
  // 4294967295 is the largest u32; ReadingRules shows that one more is refused.
  MemoryGroupOnDisk group{std::string(kKey), 4294967295u, true, 7};
  EXPECT_EQ(*read_memory_group_json(to_json_text(group)), group);
  Author author{"c", std::nullopt, "a", std::nullopt};
  EXPECT_EQ(*read_author_json(to_json_text(author)), author);
  PartitionMetaOnDisk meta{"n", true, std::nullopt};
  EXPECT_EQ(*read_partition_meta_json(to_json_text(meta)), meta);
}

TEST(RecordSections, ProvenanceWithOnlyRequiredKeysGainsUserDeleted) {
  constexpr std::string_view kText =
      R"({"connector_id":"c","source_uri":"u","content_hash":"h","ingest_status":"complete"})";
  auto p = read_sync_source_provenance_json(kText);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->user_deleted);
  EXPECT_FALSE(p->size.has_value());
  EXPECT_FALSE(p->mtime_ns.has_value());
  // The text gains "user_deleted":false, so reading and writing an old record doesn't give back
  // the same bytes.
  EXPECT_EQ(to_json_text(*p),
            R"({"connector_id":"c","source_uri":"u","content_hash":"h","ingest_status":"complete","user_deleted":false})");
  // The same document also reads as a piece's provenance.
  auto chunk = read_chunk_provenance_json(kText);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, (ChunkProvenance{"c", "u"}));
}

TEST(RecordSections, ModificationTimeKeepsEveryDigit) {
  // Inserts the characters as they stand, so a case can pass something that isn't a valid number.
  auto read_mtime = [](std::string_view number) {
    return read_sync_source_provenance_json(
        std::string(R"({"connector_id":"c","source_uri":"u","content_hash":"h","ingest_status":"s","mtime_ns":)") +
        std::string(number) + "}");
  };
  EXPECT_EQ(*read_mtime("-86400000000000")->mtime_ns, static_cast<__int128>(-86400000000000));
  // This value is too large for 64 bits, signed or unsigned.
  auto big = read_mtime("36893488147419103232");  // 2^65
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big->mtime_ns, static_cast<__int128>(1) << 65);
  // Passing through a double would round this to 2^127, so the check also shows that the digits
  // are read as an integer.
  EXPECT_EQ(*read_mtime("170141183460469231731687303715884105727")->mtime_ns, i128_max());
  EXPECT_EQ(*read_mtime("-170141183460469231731687303715884105728")->mtime_ns, -i128_max() - 1);
  EXPECT_FALSE(read_mtime("null")->mtime_ns.has_value());
  EXPECT_EQ(*read_mtime(" 0 ")->mtime_ns, 0);
  // The first case is 2^127: the same digits with a minus sign were accepted just above, but
  // without it they are one past the limit. For "1.5" the integer ends after the 1, so the
  // complaint is about the point, where a comma or brace was due.
  expect_cases(
      {
          {"past 128 bits", "170141183460469231731687303715884105728", "number out of range"},
          {"far past 128 bits", "-9999999999999999999999999999999999999999999", "number out of range"},
          {"a string", "\"5\"", "invalid number"},
          {"leading zero", "01", "invalid number"},
          {"fraction", "1.5", "expected `,` or `}`"},
          {"lone minus", "-", "invalid number"},
      },
      read_mtime);
}

TEST(RecordSections, ReadingRules) {
  expect_cases(
      {
          {"edge", R"([{"to":"k","relation_type":"r","weight":[1,{"x":null}]}])", ""},
          {"edge array form", R"([["k","r"]])", ""},
          {"edge missing relation", R"([{"to":"k"}])", "missing field `relation_type`"},
          {"edge duplicate", R"([{"to":"k","to":"k","relation_type":"r"}])", "duplicate field `to`"},
          {"edge short array", R"([["k"]])", "invalid length 1, expected struct EdgeOnDisk with 2 elements"},
          {"edge number", R"([{"to":5,"relation_type":"r"}])", "invalid type: integer `5`, expected a string"},
      },
      read_edges_json);
  // With both keys absent, the error names the one that is declared first.
  expect_cases(
      {
          {"short array", R"(["c"])", "invalid length 1, expected struct ChunkProvenance with 2 elements"},
          {"missing both names first", R"({})", "missing field `connector_id`"},
      },
      read_chunk_provenance_json);
  // Four values are required and the other four may be left off the end, so an array of four
  // reads, one of three is too short and a ninth value is one too many. To reach size by position,
  // null and false have to fill the places before it.
  expect_cases(
      {
          {"array with trailing optionals left off", R"(["c","u","h","s"])", ""},
          {"array too short", R"(["c","u","h"])",
           "invalid length 3, expected struct SyncSourceProvenance with 8 elements"},
          {"negative size", R"(["c","u","h","s",null,false,-1])", "invalid value: integer `-1`, expected u64"},
          {"size as string", R"(["c","u","h","s",null,false,"1"])",
           "invalid type: string \"1\", expected u64"},
          {"nine values", R"(["c","u","h","s",null,false,1,2,3])", "trailing characters"},
          {"error null", R"({"connector_id":"c","source_uri":"u","content_hash":"h","ingest_status":"s","error":null})",
           ""},
      },
      read_sync_source_provenance_json);
  // An index of 4294967296 is one past u32. The form of a number matters as well as its value: 1.0
  // is refused although it is whole.
  expect_cases(
      {
          {"index out of range", R"({"group_id":"g","index":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
          {"negative pieces", R"({"group_id":"g","index":1,"pieces":-1})", "invalid value: integer `-1`, expected u32"},
          {"index fraction", R"({"group_id":"g","index":1.0})", "invalid type: floating point `1.0`, expected u32"},
          {"short array", R"(["g"])", "invalid length 1, expected struct MemoryGroupOnDisk with 4 elements"},
          {"two-value array", R"(["g",1])", ""},
      },
      read_memory_group_json);
  // All four author fields are optional, so even an empty array is complete and only a fifth value
  // is an error.
  expect_cases(
      {
          {"empty object", "{}", ""},
          {"empty array", "[]", ""},
          {"client null", R"({"client":null})", ""},
          {"five values", R"(["a","b","c","d","e"])", "trailing characters"},
          {"number", R"({"device":1})", "invalid type: integer `1`, expected a string"},
      },
      read_author_json);
  // The display name and archived are both required, and archived may not be null; only
  // repo_identity can be left off.
  expect_cases(
      {
          {"short array", R"(["n"])", "invalid length 1, expected struct PartitionMetaOnDisk with 3 elements"},
          {"archived missing", R"({"display_name":"n"})", "missing field `archived`"},
          {"archived null", R"({"display_name":"n","archived":null})", "invalid type: null, expected a boolean"},
          {"two-value array", R"(["n",false])", ""},
      },
      read_partition_meta_json);
}

TEST(RecordSections, AbsentValuesReadAsNone) {
  auto author = read_author_json("{}");
  ASSERT_TRUE(author.ok());
  EXPECT_EQ(*author, Author{});
  // The keys are given in reverse here, and writing puts them back in the fixed order. The absent
  // repo_identity then appears as an explicit null.
  auto meta = read_partition_meta_json(R"({"archived":false,"display_name":"n"})");
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->repo_identity.has_value());
  EXPECT_EQ(to_json_text(*meta), R"({"display_name":"n","archived":false,"repo_identity":null})");
}

}  // namespace
}  // namespace tq::state
