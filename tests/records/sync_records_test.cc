// SyncOp records and sync journal lines.
#include <gtest/gtest.h>

#include "records/sync_records.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;

// Pins the exact JSON of sync operations and journal lines, in both directions. A SyncOp is a
// tagged union: its op value picks create, tombstone or partition, and the other fields are then
// matched against that variant. Most create cases start from one base text and change one fragment
// of it, with sample_create as the matching value. Journal lines are simpler records, read one at
// a time or as a whole journal in which a bad line costs only itself.
constexpr const char* kKey = "01HZY3M2K9QX7V5T4R3P2N1M0A";

// Builds the base create text, with the first match of replace_from swapped for replace_to. The
// fragment must occur in the text exactly as written: otherwise find returns npos and replace
// throws std::out_of_range. The key order matters too, since the writer test compares its output
// with this text.
std::string create_text(const std::string& replace_from = "", const std::string& replace_to = "") {
  std::string text =
      R"({"op":"create","key":"01HZY3M2K9QX7V5T4R3P2N1M0A","t":5,"partition":null,"text":"hi","tags":["a"],)"
      R"("object_type":null,"block_type":1,"visibility":0,"pending":false,"authoritative":true,)"
      R"("edges_out":[{"to":"x","relation_type":"r"}],"memory_group":null,"embedding":"","model_id":"ab","dim":2})";
  if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), replace_to);
  return text;
}

// The value that create_text() stands for. Fields not set here rely on their defaults agreeing
// with the text's null, 0, false and empty values, so a change to one of the two functions needs
// the same change in the other.
SyncOp::Create sample_create() {
  SyncOp::Create c;
  c.key = kKey;
  c.t = 5;
  c.text = "hi";
  c.tags = {"a"};
  c.block_type = 1;
  c.authoritative = true;
  c.edges_out = {{"x", "r"}};
  c.model_id = "ab";
  c.dim = 2;
  return c;
}

TEST(SyncOpTest, ReadsVariantsWithDefaults) {
  auto create = read_sync_op(create_text());
  ASSERT_TRUE(create.ok()) << create.error().to_string();
  EXPECT_EQ(*create, SyncOp{sample_create()});

  // The tag comes last here, so the reader cannot rely on knowing the variant while it passes the
  // earlier keys.
  auto tombstone = read_sync_op(R"({"key": "01HZY3M2K9QX7V5T4R3P2N1M0A", "deleted_at": 5, "op": "tombstone"})");
  ASSERT_TRUE(tombstone.ok());
  EXPECT_EQ(*tombstone, (SyncOp{SyncOp::Tombstone{kKey, 5}}));
  // In the array form the tag is the first element and the variant's own fields follow in order.
  EXPECT_EQ(*read_sync_op(R"(["tombstone", "01HZY3M2K9QX7V5T4R3P2N1M0A", 5])"), *tombstone);

  auto partition = read_sync_op(R"({"op":"partition","id":"p","t":1,"display_name":"d","archived":true})");
  ASSERT_TRUE(partition.ok());
  // The text has no repo_identity, which reads as nullopt.
  EXPECT_EQ(*partition, (SyncOp{SyncOp::Partition{"p", 1, "d", true, std::nullopt}}));

  auto grouped = read_sync_op(create_text(R"("memory_group":null)", R"("memory_group":["g",2],"memory_pieces":3)"));
  ASSERT_TRUE(grouped.ok());
  const auto& g = std::get<SyncOp::Create>(grouped->value);
  // The group is written as a two-element array and read as a pair, name first and number second.
  EXPECT_EQ(g.memory_group, std::make_pair(std::string("g"), 2u));
  EXPECT_EQ(g.memory_pieces, 3u);
  // An absent memory_glued reads as false, even when a group and a piece count are given.
  EXPECT_FALSE(g.memory_glued);

  // Keys of another variant, and keys of no field, are dropped unchecked.
  auto extra = read_sync_op(create_text(R"("dim":2)", R"("dim":2,"deleted_at":"x","zz":[1,{}])"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, SyncOp{sample_create()});

  auto author = read_sync_op(create_text(R"("dim":2)", R"("dim":2,"author":{"client":null})"));
  ASSERT_TRUE(author.ok());
  // The author is present but empty, which differs from no author at all; the writer test below
  // keeps the same difference.
  EXPECT_EQ(std::get<SyncOp::Create>(author->value).author, Author{});

  // The tag and then all 18 create fields by position. The nested edge and author are arrays as
  // well, and the author array may stop after its first element, leaving the other three empty.
  auto array = read_sync_op(
      R"(["create","01HZY3M2K9QX7V5T4R3P2N1M0A",5,null,"hi",[],null,1,0,false,true,[["x","r"]],["g",2],true,3,["c"],"AAA","ab",2])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  const auto& a = std::get<SyncOp::Create>(array->value);
  EXPECT_TRUE(a.memory_glued);
  EXPECT_EQ(a.author, (Author{"c", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(a.edges_out, (std::vector<SyncEdge>{{"x", "r"}}));
}

TEST(SyncOpTest, Faults) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Faults in the tag carry a position: update ends at column 14. Faults in the variant's fields
  // carry none. A short array reports the index of the first field it cannot do without: the
  // create array has 12 elements after the tag, the next three fields (memory_glued,
  // memory_pieces, author) may be missing, and embedding at index 15 may not, hence length 15. A
  // long array gets a different message, with the full count found.
  const std::vector<Case> cases = {
      {R"({"op":"update","key":"k"})",
       "unknown variant `update`, expected one of `create`, `tombstone`, `partition` at line 1 column 14"},
      {R"({"op":1,"key":"k"})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"op":"tombstone","op":"tombstone","key":"k","deleted_at":1})", "duplicate field `op` at line 1 column 22"},
      {"{}", "missing field `op` at line 1 column 2"},
      {"[]", "missing field `op` at line 1 column 2"},
      {R"("create")", "invalid type: string \"create\", expected internally tagged enum SyncOp at line 1 column 8"},
      {"null", "invalid type: null, expected internally tagged enum SyncOp at line 1 column 4"},
      // the variant's fields are matched after the whole value was read: no position
      {R"(["tombstone", "k"])", "invalid length 1, expected struct variant SyncOp::Tombstone with 2 elements"},
      {R"(["tombstone", "k", 1, 2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["create","k",5,null,"hi",[],null,1,0,false,true,[],null])",
       "invalid length 15, expected struct variant SyncOp::Create with 18 elements"},
      {create_text(R"("block_type":1)", R"("block_type":256)"), "invalid value: integer `256`, expected u8"},
      {create_text(R"("visibility":0)", R"("visibility":-1)"), "invalid value: integer `-1`, expected u8"},
      {create_text(R"("t":5)", R"("t":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {create_text(R"("pending":false)", R"("pending":1)"), "invalid type: integer `1`, expected a boolean"},
      {create_text(R"("pending":false)", R"("pending":null)"), "invalid type: null, expected a boolean"},
      {create_text(R"("tags":["a"])", R"("tags":"a")"), "invalid type: string \"a\", expected a sequence"},
      {create_text(R"("memory_group":null)", R"("memory_group":["g"])"), "invalid length 1, expected a tuple of size 2"},
      {create_text(R"("memory_group":null)", R"("memory_group":["g",2,3])"),
       "invalid length 3, expected 2 elements in sequence"},
      {create_text(R"("memory_group":null)", R"("memory_group":"g")"),
       "invalid type: string \"g\", expected a tuple of size 2"},
      {create_text(R"(,"embedding":"")", ""), "missing field `embedding`"},
      {create_text(R"({"to":"x","relation_type":"r"})", R"({"to":"x"})"), "missing field `relation_type`"},
      {create_text(R"("dim":2)", R"("dim":2,"author":["a","b","c","d","e"])"),
       "invalid length 5, expected 4 elements in sequence"},
      {create_text(R"("dim":2)", R"("dim":2,"author":5)"), "invalid type: integer `5`, expected struct Author"},
      {create_text(R"("key":)", R"("key":"a","key":)"), "duplicate field `key`"},
      // a syntax fault anywhere, even under a key no variant uses, comes first
      {create_text(R"("dim":2)", R"("dim":2,"x":tru)"), "expected ident at line 1 column 296"},
  };
  // Streaming the input text shows which row failed, since all the rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(outcome(read_sync_op(c.text)), c.error) << c.text;
}

TEST(SyncOpTest, InsideABatchBodyFaultsGetTheContainerPosition) {
  // As an element of an "ops" array, a field fault is placed by the array.
  auto ops = json::read_json<std::vector<SyncOp>>(R"([{"op":"tombstone","key":"k"}])");
  ASSERT_FALSE(ops.ok());
  // The element's own brace is column 29; column 30 is the array's closing bracket. Read alone,
  // the same fault would have no position.
  EXPECT_EQ(ops.error().to_string(), "missing field `deleted_at` at line 1 column 30");
}

TEST(SyncOpTest, WriterKeyOrderAndReadBack) {
  SyncOp create{sample_create()};
  // The exact match also shows what is left out: memory_glued when false, memory_pieces and author
  // when absent. An empty partition, object_type or memory_group is still written as null.
  EXPECT_EQ(write_sync_op(create), create_text());
  EXPECT_EQ(*read_sync_op(write_sync_op(create)), create);

  // A reference into the variant held by create, so the edits below show up in later writes. It
  // stays valid only while create keeps holding a Create.
  auto& c = std::get<SyncOp::Create>(create.value);
  c.partition = "P";
  c.object_type = "note";
  c.memory_group = std::make_pair(std::string("G"), 1u);
  c.memory_glued = true;
  c.memory_pieces = 3;
  // Only the client and the account are set; the two empty parts are left out of the written
  // author rather than written as null.
  c.author = Author{"cl", std::nullopt, "acc", std::nullopt};
  c.embedding = "AAA";
  EXPECT_EQ(write_sync_op(create),
            R"({"op":"create","key":"01HZY3M2K9QX7V5T4R3P2N1M0A","t":5,"partition":"P","text":"hi","tags":["a"],)"
            R"("object_type":"note","block_type":1,"visibility":0,"pending":false,"authoritative":true,)"
            R"("edges_out":[{"to":"x","relation_type":"r"}],"memory_group":["G",1],"memory_glued":true,)"
            R"("memory_pieces":3,"author":{"client":"cl","account":"acc"},"embedding":"AAA","model_id":"ab","dim":2})");
  EXPECT_EQ(*read_sync_op(write_sync_op(create)), create);

  c.author = Author{};
  // An empty author must be written as {}; dropping it would read back as no author.
  EXPECT_NE(write_sync_op(create).find(R"("author":{},)"), std::string::npos);

  SyncOp tombstone{SyncOp::Tombstone{"k", 9}};
  EXPECT_EQ(write_sync_op(tombstone), R"({"op":"tombstone","key":"k","deleted_at":9})");
  SyncOp partition{SyncOp::Partition{"p", 1, "Work \"A\"", false, std::nullopt}};
  // Unlike the author's parts, an empty repo_identity is written as null. The quotes in the name
  // are escaped and must survive the read back.
  EXPECT_EQ(write_sync_op(partition),
            R"({"op":"partition","id":"p","t":1,"display_name":"Work \"A\"","archived":false,"repo_identity":null})");
  EXPECT_EQ(*read_sync_op(write_sync_op(partition)), partition);
}

TEST(JournalLineTest, ReadsAndWrites) {
  JournalLine memory{1, JournalKind::kMemory, kKey, 5};
  // The kind is one letter in the text: o for kMemory and p for kPartition.
  EXPECT_EQ(write_journal_line(memory), R"({"s":1,"k":"o","id":"01HZY3M2K9QX7V5T4R3P2N1M0A","t":5})");
  EXPECT_EQ(*read_journal_line(write_journal_line(memory)), memory);
  EXPECT_EQ(*read_journal_line(R"({ "t" : 5 , "id" : "01HZY3M2K9QX7V5T4R3P2N1M0A" , "k" : "o" , "s" : 1 , "x":[1,2] })"),
            memory);
  JournalLine partition{1, JournalKind::kPartition, kKey, 5};
  EXPECT_EQ(*read_journal_line(R"([1, "p", "01HZY3M2K9QX7V5T4R3P2N1M0A", 5])"), partition);
  // The kind may also be an object whose single key is the letter and whose value is null.
  EXPECT_EQ(*read_journal_line(R"({"s":1,"k":{"o":null},"id":"01HZY3M2K9QX7V5T4R3P2N1M0A","t":5})"), memory);

  struct Case {
    const char* text;
    const char* error;
  };
  // The letter is case-sensitive, and a number or null in its place is reported as "expected
  // value" at that value. An extra array element is trailing characters with a position, unlike a
  // long SyncOp array. Whole floats such as 5.0 are still not integers.
  const std::vector<Case> cases = {
      {R"([1, "p", "x"])", "invalid length 3, expected struct JournalLine with 4 elements at line 1 column 13"},
      {R"([1, "p", "x", 5, 6])", "trailing characters at line 1 column 18"},
      {R"({"s":1,"k":"m","id":"x","t":5})", "unknown variant `m`, expected `o` or `p` at line 1 column 14"},
      {R"({"s":1,"k":"O","id":"x","t":5})", "unknown variant `O`, expected `o` or `p` at line 1 column 14"},
      {R"({"s":1,"k":0,"id":"x","t":5})", "expected value at line 1 column 12"},
      {R"({"s":1,"k":null,"id":"x","t":5})", "expected value at line 1 column 12"},
      {R"({"s":1,"k":"o","id":"x"})", "missing field `t` at line 1 column 24"},
      {R"({"k":"o","id":"x"})", "missing field `s` at line 1 column 18"},
      {R"({"s":-1,"k":"o","id":"x","t":5})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"s":1,"k":"o","id":"x","t":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 31"},
      {R"({"s":1,"k":"o","id":"x","t":5} more)", "trailing characters at line 1 column 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_journal_line(c.text)), c.error) << c.text;
}

TEST(JournalLineTest, JournalReaderDropsBadLinesOnly) {
  // Five lines: a good one ending in CR LF, a blank one, one that is not JSON, one with text after
  // its object, and a good one with no line feed at the end. The first and last must survive, in
  // order.
  std::string journal = write_journal_line({1, JournalKind::kMemory, "a", 5}) + "\r\n" + "   \n" + "not json\n" +
                        R"({"s":2,"k":"o","id":"b","t":6} extra)" + "\n" +
                        write_journal_line({3, JournalKind::kPartition, "c", 7});
  auto lines = read_journal(journal);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<JournalLine>{{1, JournalKind::kMemory, "a", 5}, {3, JournalKind::kPartition, "c", 7}}));
  // The byte 0xff cannot occur in UTF-8. It fails the whole read, whereas the incomplete line
  // before it would merely have been dropped.
  EXPECT_FALSE(read_journal("{\"s\":1}\n\xff\n").ok());
}

}  // namespace
}  // namespace tq::records
