/*
 * Pins the JSON text of the account state, the rules for reading it back and the way it is kept on
 * disk. One sample state serves the golden text, the round trip and the file test, so a change to
 * it must be carried into the golden text. The reading cases pair a JSON text with the exact error
 * expected, where an empty error means it is accepted. The file test depends on its order: nothing
 * there yet, then saved and loaded, then overwritten with an empty file.
 */
#include "state/account_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;

// device_state and pending_fingerprint stay unset, so the golden text shows them as null beside
// members that have values.
AccountState sample_state() {
  AccountState s;
  s.api_base = "https://api.example";
  s.email = "a@b.c";
  s.account_id = "acc";
  s.device_id = std::string(64, 'f');
  s.vault_key_version = -2;
  s.pairing_confirmed = true;
  // The repeated entry shows that this is a list and not a set: writing and reading must keep
  // both.
  s.removed_sign_pubs = {"pub1", "pub1"};
  // The largest 64-bit signed value. Passing through a double would round it to 2^63, so the round
  // trip would break.
  s.roster_head_seq = 9223372036854775807;
  s.roster_head_hash = "hh";
  return s;
}

TEST(AccountState, WritesGoldenText) {
  // The comparison is exact: member order, two-space indent and no line break at the end.
  EXPECT_EQ(write_account_state_json(sample_state()), R"({
  "api_base": "https://api.example",
  "email": "a@b.c",
  "account_id": "acc",
  "device_id": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  "device_state": null,
  "vault_key_version": -2,
  "pending_fingerprint": null,
  "pairing_confirmed": true,
  "removed_sign_pubs": [
    "pub1",
    "pub1"
  ],
  "roster_head_seq": 9223372036854775807,
  "roster_head_hash": "hh"
})");
  // Every member is written even at its default, and an empty list stays on one line.
  EXPECT_EQ(write_account_state_json(AccountState{}),
            "{\n  \"api_base\": \"\",\n  \"email\": null,\n  \"account_id\": null,\n  \"device_id\": null,\n"
            "  \"device_state\": null,\n  \"vault_key_version\": 0,\n  \"pending_fingerprint\": null,\n"
            "  \"pairing_confirmed\": false,\n  \"removed_sign_pubs\": [],\n  \"roster_head_seq\": 0,\n"
            "  \"roster_head_hash\": null\n}");
}

TEST(AccountState, RoundTrips) {
  auto back = read_account_state_json(write_account_state_json(sample_state()));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, sample_state());
}

TEST(AccountState, ReadingRules) {
  // api_base and vault_key_version are required, and api_base is reported first when both are
  // absent. Null is accepted for email, but not for the list or the sequence number, which may be
  // left out instead. 2147483648 is 2^31, one past the largest i32. Unknown members are skipped
  // whatever they hold, while a known one given twice is an error.
  expect_cases(
      {
          {"empty object", "{}", "missing field `api_base`"},
          {"only api_base", R"({"api_base":""})", "missing field `vault_key_version`"},
          {"minimal", R"({"api_base":"","vault_key_version":0})", ""},
          {"email null", R"({"api_base":"","vault_key_version":0,"email":null})", ""},
          {"email number", R"({"api_base":"","vault_key_version":0,"email":5})",
           "invalid type: integer `5`, expected a string"},
          {"pubs null", R"({"api_base":"","vault_key_version":0,"removed_sign_pubs":null})",
           "invalid type: null, expected a sequence"},
          {"roster seq null", R"({"api_base":"","vault_key_version":0,"roster_head_seq":null})",
           "invalid type: null, expected i64"},
          {"version past i32", R"({"api_base":"","vault_key_version":2147483648})",
           "invalid value: integer `2147483648`, expected i32"},
          {"version fraction", R"({"api_base":"","vault_key_version":1.5})",
           "invalid type: floating point `1.5`, expected i32"},
          {"pairing as number", R"({"api_base":"","vault_key_version":0,"pairing_confirmed":1})",
           "invalid type: integer `1`, expected a boolean"},
          {"api_base twice", R"({"api_base":"","api_base":"","vault_key_version":0})", "duplicate field `api_base`"},
          {"unknown member", R"({"api_base":"","vault_key_version":0,"x":{"y":[1,{}]}})", ""},
          {"a string", R"("acc")", "invalid type: string \"acc\", expected struct AccountState"},
          {"trailing text", R"({"api_base":"","vault_key_version":0}x)", "trailing characters"},
      },
      read_account_state_json);
  auto minimal = read_account_state_json(R"({"api_base":"","vault_key_version":0})");
  ASSERT_TRUE(minimal.ok());
  // Members that are absent take the defaults of a fresh AccountState.
  EXPECT_EQ(*minimal, AccountState{});
  auto pubs = read_account_state_json(R"({"api_base":"","vault_key_version":0,"removed_sign_pubs":["a","a"]})");
  ASSERT_TRUE(pubs.ok());
  EXPECT_EQ(pubs->removed_sign_pubs.size(), 2u);
}

TEST(AccountState, FileLoadAndSave) {
  testing::ScratchDir dir;
  std::filesystem::path folder = dir.path() / "account";
  auto none = load_account_state_file(folder);
  ASSERT_TRUE(none.ok());
  // A missing folder is not an error: the load succeeds and holds no state.
  EXPECT_FALSE(none->has_value());

  // The test doesn't create the folder, so saving has to, with access for the owner alone to both
  // the folder and the file.
  ASSERT_TRUE(save_account_state_file(folder, sample_state()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "account.json").c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = load_account_state_file(folder);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(**loaded, sample_state());

  // An empty file differs from a missing one: it is reported as a parse error and not as a state
  // that was never saved.
  ASSERT_TRUE(base::write_file_atomic(folder / "account.json", "").ok());
  auto bad = load_account_state_file(folder);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace tq::state
