// relay_status.json and client_identity.json.
#include <gtest/gtest.h>

#include "records/client_identity.h"
#include "records/relay_status.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;
using testing::TempFolder;

// Checks two small files kept in a data folder: the relay's status and the list of known clients
// with their tokens. Each is tested first as text, with exact output, a read back and exact fault
// messages, and then through a folder, where a missing file is a normal case. The status tests
// also turn a stored status and a current time into a diagnosis, which depends on how old the last
// update is.
TEST(RelayStatusTest, ReadsWhatTheRelayClientWrites) {
  RelayStatusFile connecting{"connecting", std::nullopt, 42, 1000, 2000};
  // An empty detail is left out of the text altogether; the reader takes both a missing key and an
  // explicit null as no detail.
  EXPECT_EQ(write_relay_status_text(connecting),
            R"({"state":"connecting","pid":42,"since_unix_ms":1000,"updated_unix_ms":2000})");
  EXPECT_EQ(*read_relay_status_text(write_relay_status_text(connecting)), connecting);
  EXPECT_EQ(*read_relay_status_text(R"({"state":"connecting","detail":null,"pid":42,"since_unix_ms":1000,"updated_unix_ms":2000})"),
            connecting);
  // The array form gives the fields by position, in the same order as the struct's initializer.
  EXPECT_EQ(*read_relay_status_text(R"(["retrying", "timed out", 42, 1000, 2000])"),
            (RelayStatusFile{"retrying", "timed out", 42, 1000, 2000}));

  EXPECT_EQ(outcome(read_relay_status_text(R"({"state":"x","since_unix_ms":1,"updated_unix_ms":2})")),
            "missing field `pid` at line 1 column 51");
  // 4294967296 is 2 to the 32nd, one more than a u32 holds; the value is refused rather than
  // wrapped to 0.
  EXPECT_EQ(outcome(read_relay_status_text(R"({"state":"x","pid":4294967296,"since_unix_ms":1,"updated_unix_ms":2})")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 29");
  // One element is given, but the message says 2: detail at index 1 may be left out, so the read
  // stops at pid, index 2.
  EXPECT_EQ(outcome(read_relay_status_text(R"(["x"])")),
            "invalid length 2, expected struct RelayStatusFile with 5 elements at line 1 column 5");
}

TEST(RelayStatusTest, DetailIsCutOnACharacterBoundary) {
  // 301 one-byte characters are one over the limit, so exactly one is lost on the round trip.
  RelayStatusFile status{"retrying", std::string(301, 'a'), 1, 1, 1};
  EXPECT_EQ(read_relay_status_text(write_relay_status_text(status))->detail, std::string(300, 'a'));
  // "é" is two bytes; the 300-byte mark falls inside the last one.
  status.detail = std::string(299, 'a') + "\xc3\xa9";
  // The text is 299 + 2 = 301 bytes. Cutting at 300 would leave half a character and invalid
  // UTF-8, so the whole character goes and 299 bytes stay.
  EXPECT_EQ(read_relay_status_text(write_relay_status_text(status))->detail, std::string(299, 'a'));
  // Here 298 + 2 = 300 bytes, which just fits, so nothing is cut.
  status.detail = std::string(298, 'a') + "\xc3\xa9";
  EXPECT_EQ(read_relay_status_text(write_relay_status_text(status))->detail, *status.detail);
}

TEST(RelayStatusTest, DiagnosisByAge) {
  RelayStatusFile status{"waiting_for_person", "sign in", 1, 500, 1000};
  EXPECT_FALSE(relay_diagnosis(std::nullopt, 1000));
  // The last update was at 1000, so this is an age of exactly 180000 ms, the oldest that still
  // passes the stored state through.
  EXPECT_EQ(relay_diagnosis(status, 1000 + 180000), (RelayDiagnosis{"waiting_for_person", "sign in", 500, 1000}));
  // A current time earlier than the update counts as fresh. Plain unsigned subtraction of 1000
  // from 0 would wrap to a huge age and report not_running.
  EXPECT_EQ(relay_diagnosis(status, 0), (RelayDiagnosis{"waiting_for_person", "sign in", 500, 1000}));
  // One millisecond more makes the status stale. The old state moves into the message, and the
  // since time becomes the last update, 1000, instead of 500.
  EXPECT_EQ(relay_diagnosis(status, 1000 + 180001),
            (RelayDiagnosis{"not_running",
                            "the relay helper last checked in while waiting_for_person; open the TavelQuorn menu, "
                            "then Connect to ChatGPT, then Connect",
                            1000, 1000}));

  TempFolder folder;
  // With no file written yet the read gives no value, which is why the diagnosis above also
  // accepts nullopt.
  EXPECT_FALSE(read_relay_status(folder.path()));
  ASSERT_TRUE(write_relay_status(folder.path(), status).ok());
  EXPECT_EQ(read_relay_status(folder.path()), status);
}

TEST(ClientIdentityTest, Reads) {
  EXPECT_EQ(*read_client_identity_text("{}"), ClientIdentitySettings{});
  EXPECT_EQ(*read_client_identity_text("[]"), ClientIdentitySettings{});
  // The first client is an object with an unknown key, which is ignored; the second is an array
  // that stops before its sixth element, token_label. The token "a" appears twice on purpose.
  auto settings = read_client_identity_text(
      R"({"known": [{"name": "c", "first_seen_unix_ms": 1, "last_seen_unix_ms": 2, "decision": "allowed", "x": 1},)"
      R"( ["d", null, 3, 4, "blocked"]], "tokens": {"a": "1", "a": "2"}, "require_tokens": true})");
  ASSERT_TRUE(settings.ok()) << settings.error().to_string();
  EXPECT_TRUE(settings->require_tokens);
  EXPECT_EQ(settings->known, (std::vector<KnownClient>{{"c", std::nullopt, 1, 2, Decision::kAllowed, std::nullopt},
                                                       {"d", std::nullopt, 3, 4, Decision::kBlocked, std::nullopt}}));
  // In a map a repeated key is no fault and the last value wins, unlike a repeated struct field,
  // which is refused in the cases below.
  EXPECT_EQ(settings->tokens, (std::map<std::string, std::string>{{"a", "2"}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Positions show when a fault is noticed: the repeated require_tokens is refused at column 41,
  // the end of its second key, before its value is read. The four-element client lacks decision,
  // at index 4. In the last array three elements fill the struct, so the fourth, at column 16, is
  // trailing.
  const std::vector<Case> cases = {
      {R"({"known": [{"name": "c", "first_seen_unix_ms": 1, "last_seen_unix_ms": 2}]})",
       "missing field `decision` at line 1 column 73"},
      {R"({"known": [{"name": "c", "first_seen_unix_ms": 1, "last_seen_unix_ms": 2, "decision": "Allowed"}]})",
       "unknown variant `Allowed`, expected one of `pending`, `allowed`, `blocked` at line 1 column 95"},
      {R"({"require_tokens": true, "require_tokens": false})", "duplicate field `require_tokens` at line 1 column 41"},
      {R"({"known": [["c", null, 1, 2]]})", "invalid length 4, expected struct KnownClient with 6 elements at line 1 column 28"},
      {R"([true, [], {}, 1])", "trailing characters at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct ClientIdentitySettings at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_client_identity_text(c.text)), c.error) << c.text;
}

TEST(ClientIdentityTest, WrittenFormAndFile) {
  ClientIdentitySettings settings;
  settings.require_tokens = true;
  settings.known = {{"claude", "/usr/bin/claude", 1, 2, Decision::kAllowed, "laptop"},
                    {"cursor", std::nullopt, 3, 4, Decision::kPending, std::nullopt}};
  // Given as laptop then desk, but a std::map iterates in key order, so desk is written first.
  settings.tokens = {{"laptop", "ab12"}, {"desk", "cd34"}};
  EXPECT_EQ(write_client_identity_text(settings),
            "{\n"
            "  \"require_tokens\": true,\n"
            "  \"known\": [\n"
            "    {\n"
            "      \"name\": \"claude\",\n"
            "      \"host_exe\": \"/usr/bin/claude\",\n"
            "      \"first_seen_unix_ms\": 1,\n"
            "      \"last_seen_unix_ms\": 2,\n"
            "      \"decision\": \"allowed\",\n"
            "      \"token_label\": \"laptop\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"cursor\",\n"
            "      \"first_seen_unix_ms\": 3,\n"
            "      \"last_seen_unix_ms\": 4,\n"
            "      \"decision\": \"pending\"\n"
            "    }\n"
            "  ],\n"
            "  \"tokens\": {\n"
            "    \"desk\": \"cd34\",\n"
            "    \"laptop\": \"ab12\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(*read_client_identity_text(write_client_identity_text(settings)), settings);

  TempFolder folder;
  // A folder without the file loads as default settings, not as an error.
  EXPECT_EQ(*load_client_identity(folder.path()), ClientIdentitySettings{});
  ASSERT_TRUE(save_client_identity(folder.path(), settings).ok());
  EXPECT_EQ(*load_client_identity(folder.path()), settings);
  folder.write("client_identity.json", "{\"known\": 5}");
  auto bad = load_client_identity(folder.path());
  ASSERT_FALSE(bad.ok());
  // Loading from a folder puts the file's path in front of the reader's message; column 11 is the
  // 5 itself.
  EXPECT_EQ(bad.error(), (folder.path() / "client_identity.json").string() +
                             ": invalid type: integer `5`, expected a sequence at line 1 column 11");
}

}  // namespace
}  // namespace tq::records
