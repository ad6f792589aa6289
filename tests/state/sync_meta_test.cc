/*
 * Pins the stored JSON form of the sync metadata and of the smaller scope derived from it. Two
 * builders supply a filled cursor and a filled `SyncMeta`, which the tests write, compare with
 * exact text and read back. `SyncScope::from_meta` cuts the same sample down to a scope, which
 * goes through its own writer and reader. Other tests read partial, repeated or malformed input to
 * fix which members have defaults and which error is reported.
 */
#include "state/sync_meta.h"

#include <gtest/gtest.h>

#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;

// Used both for the personal cursor and for the one inside a shared entry, so the same text is
// expected at two depths. `retired_first` is unsorted and holds "r2" twice on purpose: the golden
// text keeps all three in this order, so it is a sequence and must not become a set.
SyncCursorMeta sample_cursor() {
  SyncCursorMeta c;
  c.account_id = "acc";
  c.seq = -1;
  c.hash = "AAAA";
  c.roster_seq = 3;
  c.first_hash = "FH";
  c.retired_first = {"r2", "r1", "r2"};
  c.min_first_roster = 2;
  return c;
}

SyncMeta sample_meta() {
  SyncMeta m;
  // The largest uint64 value. It would be lost if the number passed through a signed 64-bit
  // integer or a double on the way.
  m.hlc_floor = 18446744073709551615u;
  m.key_t = {{"K2", 2}, {"K1", 1}};
  m.partition_t = {{"P1", 9}};
  // Given out of order, but written as `["a","b"]`, because this one is a set.
  m.local_only = {"b", "a"};
  m.cursor = sample_cursor();
  m.personal_acked = 7;
  m.seq_repaired = true;
  SharedMeta shared;
  shared.org_id = "org";
  shared.acked = 4;
  shared.cursor = sample_cursor();
  // Only the shared cursor gets an author roster. In the golden text the personal cursor has no
  // `author_roster` member at all, so an empty map is left out and not written as `{}`.
  shared.cursor->author_roster = {{"z", -2}, {"a", 5}};
  shared.seeded = true;
  m.shared["P2"] = shared;
  // An entry with no cursor is written with `"cursor":null`, in contrast to the empty author
  // roster, which disappears from the text.
  m.shared["P3"] = SharedMeta{"org2", 0, std::nullopt, false, true};
  m.unshared = {"u"};
  // Zero keeps `loss_rewinds` out of the golden text; the rewound value in the next test shows it
  // appearing as the last member once it is 3.
  m.loss_rewinds = 0;
  return m;
}

TEST(SyncMeta, WritesGoldenText) {
  EXPECT_EQ(write_sync_meta_json(sample_meta()),
            R"({"hlc_floor":18446744073709551615,"key_t":{"K1":1,"K2":2},"partition_t":{"P1":9},)"
            R"("local_only":["a","b"],)"
            R"("cursor":{"account_id":"acc","seq":-1,"hash":"AAAA","roster_seq":3,"first_hash":"FH",)"
            R"("retired_first":["r2","r1","r2"],"min_first_roster":2},)"
            R"("personal_acked":7,"seq_repaired":true,"shared":{)"
            R"("P2":{"org_id":"org","acked":4,"cursor":{"account_id":"acc","seq":-1,"hash":"AAAA","roster_seq":3,)"
            R"("first_hash":"FH","retired_first":["r2","r1","r2"],"min_first_roster":2,"author_roster":{"a":5,"z":-2}},)"
            R"("seeded":true,"read_only":false},)"
            R"("P3":{"org_id":"org2","acked":0,"cursor":null,"seeded":false,"read_only":true}},)"
            R"("unshared":["u"]})");
  // A default value still writes its other members, with empty maps and lists and a null cursor,
  // so the text always names them.
  EXPECT_EQ(write_sync_meta_json(SyncMeta{}),
            R"({"hlc_floor":0,"key_t":{},"partition_t":{},"local_only":[],"cursor":null,"personal_acked":0,)"
            R"("seq_repaired":false,"shared":{},"unshared":[]})");
  SyncMeta rewound;
  rewound.loss_rewinds = 3;
  EXPECT_EQ(write_sync_meta_json(rewound),
            R"({"hlc_floor":0,"key_t":{},"partition_t":{},"local_only":[],"cursor":null,"personal_acked":0,)"
            R"("seq_repaired":false,"shared":{},"unshared":[],"loss_rewinds":3})");
}

// The time maps are written in byte order of their keys, whatever their
// length: keys that agree on their first 16 bytes, a key that is another's
// prefix, bytes above 0x7f, and a key that must be escaped.
TEST(SyncMeta, WritesTimeKeysInByteOrder) {
  // The order compares unsigned bytes. "\xc3\xa9" must come after "z" because 0xc3 is above 0x7a;
  // a comparison of signed chars would put it near the front. The empty key comes first, and the
  // 16-byte key comes before the 17-byte key that extends it.
  SyncMeta meta;
  meta.key_t = {{"B", 1},
                {"01HZY3M2K9QX7V5T4R3P2N1M0B", 2},
                {"01HZY3M2K9QX7V5T4R3P2N1M0A", 3},
                {"01HZY3M2K9QX7V5T", 4},
                {"01HZY3M2K9QX7V5T4", 5},
                {"\xc3\xa9", 6},
                {"z", 7},
                {"a\"b", 8},
                {"", 9}};
  const std::string text = write_sync_meta_json(meta);
  // The second argument of `substr` is a length, so the start is subtracted from the end. The cut
  // stops before the comma that leads to `partition_t`.
  const std::string written = text.substr(text.find("\"key_t\":"), text.find(",\"partition_t\"") - text.find("\"key_t\":"));
  EXPECT_EQ(written,
            "\"key_t\":{\"\":9,\"01HZY3M2K9QX7V5T\":4,\"01HZY3M2K9QX7V5T4\":5,\"01HZY3M2K9QX7V5T4R3P2N1M0A\":3,"
            "\"01HZY3M2K9QX7V5T4R3P2N1M0B\":2,\"B\":1,\"a\\\"b\":8,\"z\":7,\"\xc3\xa9\":6}");
  EXPECT_EQ(read_sync_meta_json(text)->key_t, meta.key_t);
}

TEST(SyncMeta, ScopeWritesUnknownOnlyWhenTrue) {
  // The scope keeps only the local, shared and unshared partitions. Each shared entry shrinks to a
  // pair of organisation id and read-only flag: P2 becomes `["org",false]` and P3 `["org2",true]`.
  SyncScope scope = SyncScope::from_meta(sample_meta());
  EXPECT_EQ(write_sync_scope_json(scope),
            R"({"local_only":["a","b"],"shared":{"P2":["org",false],"P3":["org2",true]},"unshared":["u"]})");
  scope.unknown = true;
  EXPECT_EQ(write_sync_scope_json(scope),
            R"({"local_only":["a","b"],"shared":{"P2":["org",false],"P3":["org2",true]},"unshared":["u"],)"
            R"("unknown":true})");
}

TEST(SyncMeta, RoundTrips) {
  SyncMeta meta = sample_meta();
  auto back = read_sync_meta_json(write_sync_meta_json(meta));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, meta);
  // The count is left out while 0; either form reads.
  meta.loss_rewinds = 5;
  EXPECT_EQ(read_sync_meta_json(write_sync_meta_json(meta)).value(), meta);
  EXPECT_EQ(read_sync_meta_json(R"({"loss_rewinds":0})").value(), SyncMeta{});
  // `meta` now has a rewind count of 5, which has no place in the scope. `unknown` is set so that
  // the optional member is also carried through the text.
  SyncScope scope = SyncScope::from_meta(meta);
  scope.unknown = true;
  auto scope_back = read_sync_scope_json(write_sync_scope_json(scope));
  ASSERT_TRUE(scope_back.ok()) << scope_back.error().to_string();
  EXPECT_EQ(*scope_back, scope);
}

// Every member of the metadata and of the scope has a default, so `{}` equals a default-built
// value. Nested structs are stricter: a shared entry needs `org_id`, and a cursor needs its first
// four members.
TEST(SyncMeta, EmptyObjectsTakeDefaults) {
  auto meta = read_sync_meta_json("{}");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, SyncMeta{});
  auto scope = read_sync_scope_json("{}");
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(*scope, SyncScope{});
  auto shared = read_sync_meta_json(R"({"shared":{"p":{"org_id":"o"}}})");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->shared.at("p"), (SharedMeta{"o", 0, std::nullopt, false, false}));
  auto cursor = read_sync_meta_json(R"({"cursor":{"account_id":"a","seq":1,"hash":"h","roster_seq":2}})");
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor->cursor, (SyncCursorMeta{"a", 1, "h", 2, "", {}, 0, {}}));
  // An array may stop early once the required values are present. For a shared entry that is just
  // the first one, the organisation id.
  auto positional = read_sync_meta_json(R"({"shared":{"p":["o"]}})");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->shared.at("p").org_id, "o");
}

// Repeats in the input are absorbed by the containers: the set keeps one "a", and the map keeps
// the later value for `k`, 2.
TEST(SyncMeta, SetsAndMapsMerge) {
  auto meta = read_sync_meta_json(R"({"local_only":["b","a","a"],"key_t":{"k":1,"k":2}})");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->local_only, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(meta->key_t.at("k"), 2u);
  auto scope = read_sync_scope_json(R"({"shared":{"p":["o",true]}})");
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(scope->shared.at("p"), (std::pair<std::string, bool>("o", true)));
}

// Numbers are judged by how they are written: `1.0` and `1e3` are floating point even though they
// are whole, so both are refused for a u64. A first `null` cursor still counts as present, so a
// second one is a duplicate. When several members are missing, the first in member order is named,
// which is why `account_id` is reported and not `seq`.
TEST(SyncMeta, ReadingRules) {
  expect_cases(
      {
          {"hlc max", R"({"hlc_floor":18446744073709551615})", ""},
          {"hlc negative", R"({"hlc_floor":-1})", "invalid value: integer `-1`, expected u64"},
          {"hlc fraction", R"({"hlc_floor":1.0})", "invalid type: floating point `1.0`, expected u64"},
          {"hlc exponent", R"({"hlc_floor":1e3})", "invalid type: floating point `1000.0`, expected u64"},
          {"hlc null", R"({"hlc_floor":null})", "invalid type: null, expected u64"},
          {"local_only null", R"({"local_only":null})", "invalid type: null, expected a sequence"},
          {"cursor null", R"({"cursor":null})", ""},
          {"cursor twice, first null", R"({"cursor":null,"cursor":null})", "duplicate field `cursor`"},
          {"unknown key skipped", R"({"future":{"a":[1,{"b":[]}]},"seq_repaired":true})", ""},
          {"unknown key must be JSON", R"({"future":tru})", "expected ident"},
          {"cursor seq -1", R"({"cursor":{"account_id":"a","seq":-1,"hash":"h","roster_seq":0}})", ""},
          {"cursor roster past i64", R"({"cursor":{"account_id":"a","seq":1,"hash":"h","roster_seq":9223372036854775808}})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"cursor missing roster", R"({"cursor":{"account_id":"a","seq":1,"hash":"h"}})",
           "missing field `roster_seq`"},
          {"cursor missing first two", R"({"cursor":{"hash":"h","roster_seq":1}})", "missing field `account_id`"},
          {"cursor short array", R"({"cursor":["a",1,"h"]})",
           "invalid length 3, expected struct SyncCursorMeta with 8 elements"},
          {"shared empty", R"({"shared":{"p":{}}})", "missing field `org_id`"},
          {"shared empty array", R"({"shared":{"p":[]}})",
           "invalid length 0, expected struct SharedMeta with 5 elements"},
          {"shared six values", R"({"shared":{"p":["o",0,null,false,false,1]}})", "trailing characters"},
          {"positional meta", R"([1,{},{},[],null,0,false,{},[],0])", ""},
          {"positional meta too long", R"([1,{},{},[],null,0,false,{},[],0,1])", "trailing characters"},
          {"a string", "\"meta\"", "invalid type: string \"meta\", expected struct SyncMeta"},
          {"second value", "{} {}", "trailing characters"},
      },
      read_sync_meta_json);
  // In a scope a shared entry is a tuple, not a struct. It therefore has no defaults and no object
  // form: exactly two values are needed, where the metadata's own shared entry reads from `["o"]`.
  expect_cases(
      {
          {"pair", R"({"shared":{"p":["o",true]}})", ""},
          {"one element", R"({"shared":{"p":["o"]}})", "invalid length 1, expected a tuple of size 2"},
          {"three elements", R"({"shared":{"p":["o",true,1]}})", "trailing characters"},
          {"object", R"({"shared":{"p":{"org":"o"}}})", "invalid type: map, expected a tuple of size 2"},
          {"unknown as number", R"({"unknown":1})", "invalid type: integer `1`, expected a boolean"},
      },
      read_sync_scope_json);
}

}  // namespace
}  // namespace tq::state
