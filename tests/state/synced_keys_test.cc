/*
 * Covers the saved state of synced keys and the small record of the last account position seen,
 * first as JSON text and then as files. A sample state is written, compared and read back, and
 * tables of inputs fix the defaults and the error messages. The file test then saves both records
 * into a folder that doesn't exist yet, checks the permissions, and damages the files to see what
 * loading returns. Its steps depend on each other, as they share that one folder.
 */
#include "state/synced_keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;
using synced_keys::SeenKey;
using synced_keys::State;
using synced_keys::Tracked;

State sample_keys_state() {
  State s;
  // The key names are added in reverse order and `hold` is given as Z, A. Both come out sorted in
  // the golden text, which would fail if insertion order leaked through.
  s.keys["OPENAI_API_KEY"] = Tracked{"sid1", -3, "vh", 1700000000, true};
  s.keys["B_KEY"] = Tracked{"sid2", 4, "vh2", 0, false};
  // One entry without a name and one with it, so the golden text shows both `"name":null` and a
  // string.
  s.seen["e1"] = SeenKey{3, std::nullopt};
  s.seen["e2"] = SeenKey{5, "NAME"};
  s.salt = "salt";
  s.account = "acc";
  s.hold = {"Z", "A"};
  s.origin = "o";
  s.list_id = "17-2a";
  return s;
}

// The mask drops the file type bits that `st_mode` also carries. The check is an EXPECT because a
// gtest ASSERT can't be used in a function that returns a value; `st` starts zeroed, so a failed
// `stat` gives mode 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SyncedKeys, WritesGoldenText) {
  EXPECT_EQ(synced_keys::write_state_json(sample_keys_state()),
            R"({"keys":{"B_KEY":{"sid":"sid2","seq":4,"vhash":"vh2","saved_at":0,"own":false},)"
            R"("OPENAI_API_KEY":{"sid":"sid1","seq":-3,"vhash":"vh","saved_at":1700000000,"own":true}},)"
            R"("seen":{"e1":{"seq":3,"name":null},"e2":{"seq":5,"name":"NAME"}},)"
            R"("salt":"salt","account":"acc","hold":["A","Z"],"origin":"o","list_id":"17-2a"})");
  EXPECT_EQ(synced_keys::write_state_json(State{}),
            R"({"keys":{},"seen":{},"salt":"","account":"","hold":[],"origin":"","list_id":""})");
  EXPECT_EQ(write_seen_json(Seen{"acc", 12, ""}), R"({"account_id":"acc","seq":12,"first_hash":""})");
}

TEST(SyncedKeys, RoundTrips) {
  auto state = synced_keys::read_state_json(synced_keys::write_state_json(sample_keys_state()));
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(*state, sample_keys_state());
  Seen seen{"acc", -9, "fh"};
  EXPECT_EQ(*read_seen_json(write_seen_json(seen)), seen);
}

// A tracked key needs its first three values, so `["s",1,"v"]` reads and `["s",1]` is too short,
// although the message counts all 5 members. The state itself needs none, so `[]` reads too, but
// an eighth value is one more than its seven members and is refused. The message for an empty
// `seen` entry says `struct Seen` with 2 elements; the separate `Seen` record has 3.
TEST(SyncedKeys, StateReadingRules) {
  expect_cases(
      {
          {"empty object", "{}", ""},
          {"empty array", "[]", ""},
          {"tracked without vhash", R"({"keys":{"K":{"sid":"s","seq":1}}})", "missing field `vhash`"},
          {"tracked short array", R"({"keys":{"K":["s",1]}})",
           "invalid length 2, expected struct Tracked with 5 elements"},
          {"tracked three values", R"({"keys":{"K":["s",1,"v"]}})", ""},
          {"seen name null", R"({"seen":{"e":{"seq":3,"name":null}}})", ""},
          {"seen only name", R"({"seen":{"e":{"name":"n"}}})", "missing field `seq`"},
          {"seen empty array", R"({"seen":{"e":[]}})", "invalid length 0, expected struct Seen with 2 elements"},
          {"salt twice", R"({"salt":"a","salt":"b"})", "duplicate field `salt`"},
          {"unknown member", R"({"extra":[{"a":[1,2]}],"salt":"a"})", ""},
          {"seq fraction", R"({"keys":{"K":{"sid":"s","seq":1.0,"vhash":"v"}}})",
           "invalid type: floating point `1.0`, expected i64"},
          {"saved_at negative", R"({"keys":{"K":{"sid":"s","seq":1,"vhash":"v","saved_at":-1}}})",
           "invalid value: integer `-1`, expected u64"},
          {"keys null", R"({"keys":null})", "invalid type: null, expected a map"},
          {"hold number", R"({"hold":[1]})", "invalid type: integer `1`, expected a string"},
          {"eight values", R"([{},{},"","",[],"","",1])", "trailing characters"},
          {"a number", "5", "invalid type: integer `5`, expected struct State"},
          {"end of input", "", "EOF while parsing a value"},
      },
      synced_keys::read_state_json);
  auto tracked = synced_keys::read_state_json(R"({"keys":{"K":{"sid":"s","seq":1,"vhash":"v"}},"hold":["b","a","b"]})");
  ASSERT_TRUE(tracked.ok());
  EXPECT_EQ(tracked->keys.at("K"), (Tracked{"s", 1, "v", 0, false}));
  EXPECT_EQ(tracked->hold, (std::set<std::string>{"a", "b"}));
  // Leaving `name` out and giving it as `null` must mean the same: both entries compare equal.
  auto seen = synced_keys::read_state_json(R"({"seen":{"a":{"seq":3},"b":{"seq":3,"name":null}}})");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->seen.at("a"), seen->seen.at("b"));
}

// The account and the sequence number are required here, while `first_hash` falls back to an empty
// string. `seq` is an i64, so 9223372036854775808, one past its maximum, is refused.
TEST(SyncedKeys, SeenReadingRules) {
  expect_cases(
      {
          {"without first hash", R"({"account_id":"a","seq":1})", ""},
          {"without account", R"({"seq":1})", "missing field `account_id`"},
          {"short array", R"(["a"])", "invalid length 1, expected struct Seen with 3 elements"},
          {"seq past i64", R"({"account_id":"a","seq":9223372036854775808})",
           "invalid value: integer `9223372036854775808`, expected i64"},
      },
      read_seen_json);
  EXPECT_EQ(read_seen_json(R"({"account_id":"a","seq":1})")->first_hash, "");
}

TEST(SyncedKeys, FilesArePrivateAndDamageIsKept) {
  testing::ScratchDir dir;
  std::filesystem::path folder = dir.path() / "account" / "nested";
  // These loads must come before the first save. A folder that doesn't exist is no failure: the
  // state loads as its default, and the seen record as an empty optional.
  EXPECT_EQ(synced_keys::load_state_file(folder), State{});
  EXPECT_FALSE(load_seen_file(folder).has_value());

  ASSERT_TRUE(synced_keys::save_state_file(folder, sample_keys_state()).ok());
  ASSERT_TRUE(save_seen_file(folder, Seen{"acc", 2, "f"}).ok());
  EXPECT_EQ(mode_of(folder / "synced-keys.json"), 0600u);
  EXPECT_EQ(mode_of(folder / "sync_seen.json"), 0600u);
  // Saving had to create two levels of folder, and both must be open to the owner only, not just
  // the innermost one.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "account"), 0700u);
  EXPECT_EQ(synced_keys::load_state_file(folder), sample_keys_state());
  EXPECT_EQ(*load_seen_file(folder), (Seen{"acc", 2, "f"}));
  // No temporary file may be left beside the saved ones after a successful save.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }

  // Cut-off JSON makes the state load as its default, but the damaged bytes are kept under a
  // `.corrupt-1` name. Without that copy the next save would overwrite the only trace of the old
  // state.
  ASSERT_TRUE(base::write_file_atomic(folder / "synced-keys.json", "{\"keys\":").ok());
  EXPECT_EQ(synced_keys::load_state_file(folder), State{});
  EXPECT_EQ(*base::read_file(folder / "synced-keys.json.corrupt-1"), "{\"keys\":");
  // Valid JSON can still be no valid record: `[]` lacks the two required values, so the load gives
  // nothing.
  ASSERT_TRUE(base::write_file_atomic(folder / "sync_seen.json", "[]").ok());
  EXPECT_FALSE(load_seen_file(folder).has_value());
}

}  // namespace
}  // namespace tq::state
