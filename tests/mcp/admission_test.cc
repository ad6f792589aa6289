// Client admission as a table (program at the other end, its folder, the
// declared client program, the token, the settings), the client identity
// record and its file, and the client identity administration methods.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>

#include "common/file_contents.h"
#include "mcp/admin_clients.h"
#include "mcp/admin_gate.h"
#include "mcp/admission.h"
#include "mcp/client_identity.h"
#include "mcp/client_names.h"
#include "common/frozen_folder.h"
#include "common/log_capture.h"
#include "fakes.h"
#include "mcp_test_support.h"

namespace tq::mcp::testing {
namespace {

namespace fs = std::filesystem;
using tq::testing::file_text;

// Gives each test a temporary folder with an install folder inside it, holding one-byte files
// named like the product's own programs. A test picks a peer path inside or outside that folder to
// see how the place of a program, and not just its file name, changes the outcome.
class AdmissionMatrix : public ::testing::Test {
 protected:
  AdmissionMatrix() {
    install_ = dir_.path() / "install";
    fs::create_directories(install_);
    for (const char* program : {"tavelquorn_daemon", "tavelquorn_admin", "tavelquorn_stdio", "tavelquorn_relay_client"}) {
      std::ofstream(install_ / program).put('x');
    }
  }
  // Each call makes a separate server, which plays one connection from the program at `peer`. It
  // has no client identity yet: a test that needs one sets it, and can set the same one on several
  // servers to have them share the known clients and limits.
  std::shared_ptr<TavelQuornServer> server_for(const fs::path& peer) {
    auto s = std::make_shared<TavelQuornServer>(std::make_shared<TestRouter>(), nullptr, false,
                                                std::chrono::steady_clock::now());
    s->daemon_exe = install_ / "tavelquorn_daemon";
    s->peer_exe = peer;
    return s;
  }
  TempDir dir_;
  fs::path install_;
};

// Each row gets a fresh server and identity, so no row depends on the order of the table. Both
// halves of the result are compared: the answer to the client, and what was written to the list of
// known clients.
TEST_F(AdmissionMatrix, WhoMayProceedAndHowTheyAreRecorded) {
  // A token needs the prefix and a stored digest. kUnknown has the prefix without the digest,
  // kNoPrefix the digest without the prefix, so each fails on exactly one of the two.
  enum class Token { kNone, kValid, kUnknown, kNoPrefix };
  struct Row {
    std::string what;
    std::string name;
    std::string peer;  // relative: inside the install folder
    std::optional<std::string> declared;
    Token token;
    bool require_tokens;
    std::optional<Decision> prior;
    // The expected error_code; empty means the client is admitted. A refusal and a recorded
    // program can go together, as in the "blocked" row, because a blocked client still has its
    // entry.
    std::optional<std::string> refusal;
    std::optional<std::string> recorded_program;  // none: nothing recorded
    std::optional<std::string> slot_label;
  };
  // The declared program counts only when it comes from the bridge in the install folder. There,
  // "/usr/bin/claude" is recorded in place of the bridge's own path; the same declaration made by
  // /opt/other/x is dropped and /opt/other/x is recorded. An own name gives no privilege from
  // elsewhere either: /opt/other/tavelquorn_admin is recorded like a foreign program.
  const std::vector<Row> rows = {
      {"own program, own name", "tavelquorn-cli", "tavelquorn_admin", {}, Token::kNone, true, {}, {}, {}, {}},
      {"bridge speaking for a client", "claude", "tavelquorn_stdio", "/usr/bin/claude", Token::kNone, false, {}, {},
       "/usr/bin/claude", {}},
      {"bridge without a declaration", "claude", "tavelquorn_stdio", {}, Token::kNone, false, {}, {},
       "install/tavelquorn_stdio", {}},
      {"bridge with an internal name", "tavelquorn-internal", "tavelquorn_stdio", {}, Token::kNone, false, {}, {},
       "install/tavelquorn_stdio", {}},
      {"own name from elsewhere", "tavelquorn-cli", "/opt/other/tavelquorn_admin", {}, Token::kNone, false, {}, {},
       "/opt/other/tavelquorn_admin", {}},
      {"declaration from elsewhere is ignored", "x", "/opt/other/x", "/usr/bin/claude", Token::kNone, false, {}, {},
       "/opt/other/x", {}},
      {"token required, none", "claude", "/usr/bin/claude", {}, Token::kNone, true, {}, "client_token_required", {}, {}},
      {"token required, unknown", "claude", "/usr/bin/claude", {}, Token::kUnknown, true, {}, "client_token_required",
       {}, {}},
      {"token required, digest known but no prefix", "claude", "/usr/bin/claude", {}, Token::kNoPrefix, true, {},
       "client_token_required", {}, {}},
      {"token required, valid", "claude", "/usr/bin/claude", {}, Token::kValid, true, {}, {}, "/usr/bin/claude", "work"},
      {"valid token, not required", "claude", "/usr/bin/claude", {}, Token::kValid, false, {}, {}, "/usr/bin/claude",
       "work"},
      {"blocked", "claude", "/usr/bin/claude", {}, Token::kNone, false, Decision::kBlocked, "client_blocked",
       "/usr/bin/claude", {}},
      {"allowed", "claude", "/usr/bin/claude", {}, Token::kNone, false, Decision::kAllowed, {}, "/usr/bin/claude", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path peer = row.peer.front() == '/' ? fs::path(row.peer) : install_ / row.peer;
    auto server = server_for(peer);
    server->host_exe = row.declared;
    server->store_dir = dir_.path();
    auto identity = std::make_shared<SharedClientIdentity>();
    identity->settings.require_tokens = row.require_tokens;
    const std::string valid = identity->settings.mint_token("work");
    // Stored for every row, so that the kNoPrefix text does have a known digest. If admission
    // compared digests alone, that row would be let in and fail here.
    identity->settings.tokens["bare"] = token_digest("abcdefgh");
    if (row.prior) {
      KnownClient known;
      known.name = row.name;
      // The earlier entry carries the same name and program that the admission will present. It
      // must be found and reused: the list is expected to hold one entry afterwards, not two.
      known.host_exe = peer.string();
      known.decision = *row.prior;
      identity->settings.known.push_back(known);
    }
    server->client_identity = identity;
    switch (row.token) {
      case Token::kNone: break;
      case Token::kValid: server->client_token = valid; break;
      case Token::kUnknown: server->client_token = std::string(kClientTokenPrefix) + "0000"; break;
      case Token::kNoPrefix: server->client_token = "abcdefgh"; break;
    }

    auto admitted = admit_client(*server, row.name);
    // Admission has already run at this point, so the list examined further down reflects refused
    // clients as well as admitted ones.
    if (row.refusal) {
      ASSERT_FALSE(admitted.ok());
      EXPECT_EQ(admitted.error().code, -32600);
      EXPECT_EQ((*admitted.error().data)["error_code"], *row.refusal);
    } else {
      EXPECT_TRUE(admitted.ok()) << admitted.error().message;
    }
    const auto& known = identity->settings.known;
    // Own programs and clients turned away for their token leave no entry. The row ends here,
    // before the connection slot is touched.
    if (!row.recorded_program) {
      EXPECT_TRUE(known.empty());
      continue;
    }
    ASSERT_EQ(known.size(), 1u);
    std::string expected_program = *row.recorded_program;
    // rfind with position 0 tests for a leading "install/". The temporary folder's name differs
    // per run, so "install/tavelquorn_stdio" is completed to a full path only now, while
    // "/usr/bin/claude" stays as written.
    if (expected_program.rfind("install/", 0) == 0) expected_program = (dir_.path() / expected_program).string();
    EXPECT_EQ(known[0].host_exe, expected_program);
    // The label is kept in two places: on the slot, where revoking a token finds the connections
    // to close, and in the known entry. Both must be empty when no valid token was sent.
    EXPECT_EQ(server->connection_slot->token_label(), row.slot_label);
    EXPECT_EQ(known[0].token_label, row.slot_label);
  }
}

// A program may introduce five new names within ten minutes. The servers differ on each turn but
// share one identity, so the count must run across connections: name-0 to name-4 pass and name-5
// is refused.
TEST_F(AdmissionMatrix, NewNamesFromOneProgramAreLimited) {
  auto identity = std::make_shared<SharedClientIdentity>();
  for (int i = 0; i < 6; ++i) {
    auto server = server_for("/usr/bin/spawner");
    server->client_identity = identity;
    auto admitted = admit_client(*server, "name-" + std::to_string(i));
    if (i < 5) {
      EXPECT_TRUE(admitted.ok());
      continue;
    }
    ASSERT_FALSE(admitted.ok());
    EXPECT_EQ(admitted.error().message,
              "name-5 is a new client name, and the program behind it has already introduced 5 new names in the last "
              "10 minutes. next: decide on those in TavelQuorn > Settings > Connected clients, or wait and reconnect.");
  }
  // A refused name's message shows the stored (cut) name.
  auto server = server_for("/usr/bin/other");
  server->client_identity = identity;
  {
    // The inner scope gives the mutex back before admit_client runs on the same identity.
    std::lock_guard lock(identity->mutex);
    KnownClient blocked;
    // Stored at 64 characters and without a program. The 70-character name below must be cut to
    // the same 64 before the lookup, and an entry without a program must still match a client that
    // has one.
    blocked.name = std::string(64, 'n');
    blocked.decision = Decision::kBlocked;
    identity->settings.known.push_back(blocked);
  }
  auto refused = admit_client(*server, std::string(70, 'n'));
  ASSERT_FALSE(refused.ok());
  // A position of 0 means the message starts with this text. Since " is blocked" follows directly
  // after 64 letters, the other six were dropped.
  EXPECT_EQ(refused.error().message.rfind(std::string(64, 'n') + " is blocked", 0), 0u);
}

TEST_F(AdmissionMatrix, RelayClientAndApproval) {
  // The file name alone is not enough: the same name under /usr/local/bin is not the relay client,
  // because it lies outside the install folder.
  EXPECT_TRUE(peer_is_relay_client(*server_for(install_ / "tavelquorn_relay_client")));
  EXPECT_FALSE(peer_is_relay_client(*server_for("/usr/local/bin/tavelquorn_relay_client")));
  EXPECT_TRUE(host_is_own_program(*server_for(install_ / "tavelquorn_admin")));
  // The bridge lies in the install folder but speaks for other programs, so it does not get the
  // standing of an own program and its clients are recorded like the rest.
  EXPECT_FALSE(host_is_own_program(*server_for(install_ / "tavelquorn_stdio")));

  auto server = server_for("/usr/bin/claude");
  EXPECT_FALSE(needs_approval(*server));  // no identity table
  server->client_identity = std::make_shared<SharedClientIdentity>();
  EXPECT_TRUE(needs_approval(*server));  // not admitted yet
  ASSERT_TRUE(admit_client(*server, "claude").ok());
  EXPECT_TRUE(needs_approval(*server));  // pending
  // The entry was recorded with a program, yet a decision given without one still reaches it. The
  // approval is read afresh on each call, so the open connection gains it without being admitted
  // again.
  server->client_identity->settings.set_decision("claude", std::nullopt, Decision::kAllowed);
  EXPECT_FALSE(needs_approval(*server));
}

TEST(ClientIdentity, ObserveLimitsAndLookups) {
  ClientIdentitySettings s;
  const uint64_t now = 10'000'000;
  // Twenty pending clients of four programs fill the overall limit.
  for (int p = 0; p < 4; ++p) {
    // Five names for each of four programs brings every program up to its own limit without
    // passing it. The total is then 20, so the refusal of "late", from a program not seen before,
    // can come only from the overall limit.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s.observe("c" + std::to_string(p) + std::to_string(i), "/bin/p" + std::to_string(p), now),
                ObserveOutcome::kAdded);
    }
  }
  EXPECT_EQ(s.observe("late", std::string("/bin/p9"), now), ObserveOutcome::kRefused);
  // Times are in milliseconds, so this is exactly ten minutes later. The twenty clients are still
  // pending, but being added that long ago they no longer count against a new one.
  EXPECT_EQ(s.observe("late", std::string("/bin/p9"), now + 600'000), ObserveOutcome::kAdded);
  // A client already on the list is recognised before the limits are applied, so full limits do
  // not shut out those who are known.
  EXPECT_EQ(s.observe("c00", std::string("/bin/p0"), now + 5), ObserveOutcome::kKnown);

  // A client recorded without a program gets one when seen with it.
  ClientIdentitySettings t;
  t.observe("A", std::nullopt, 1);
  EXPECT_EQ(t.observe("A", std::string("/x/a"), 2), ObserveOutcome::kKnown);
  EXPECT_EQ(t.known[0].host_exe, "/x/a");
  // Without a program the blocked entry of that name is found first.
  t.known.push_back(KnownClient{"B", std::string("/x/x"), 1, 1, Decision::kAllowed, std::nullopt});
  t.known.push_back(KnownClient{"B", std::string("/x/y"), 1, 1, Decision::kBlocked, std::nullopt});
  EXPECT_EQ(t.decision_for("B", std::nullopt), Decision::kBlocked);
  EXPECT_EQ(t.decision_for("B", std::string("/x/x")), Decision::kAllowed);
  // An empty program is not the same as none. It is compared as a program path, matches neither
  // entry of B, and the call reports that nothing was changed.
  EXPECT_TRUE(t.set_decision("B", std::string(""), Decision::kPending) == false);
  // Without a program the blocked entry is the one found, so /x/y becomes pending.
  EXPECT_TRUE(t.set_decision("B", std::nullopt, Decision::kPending));
  EXPECT_EQ(t.decision_for("B", std::string("/x/y")), Decision::kPending);
}

// Entries that come over the relay all carry the program "relay", so the limit of five names for
// one program would soon stop them. They have an allowance of ten instead.
TEST(ClientIdentity, RelayClientsAndTheListCap) {
  ClientIdentitySettings s;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.observe("relay grant " + std::to_string(i), std::string("relay"), 1000), ObserveOutcome::kAdded);
    // Approving each grant does not free its place: the eleventh at the same time is still
    // refused, so the limit counts recent arrivals and not undecided ones.
    s.set_decision("relay grant " + std::to_string(i), std::string("relay"), Decision::kAllowed);
  }
  EXPECT_EQ(s.observe("relay grant 10", std::string("relay"), 1000), ObserveOutcome::kRefused);

  ClientIdentitySettings blocked;
  // First seen at time 0, long before the new one, so these do not use up the allowance. The list
  // grows from 64 to 65: a blocked entry is not dropped to make room, which would lift the block.
  for (int i = 0; i < 64; ++i) {
    blocked.known.push_back(KnownClient{"r" + std::to_string(i), std::string("relay"), 0, 0, Decision::kBlocked, {}});
  }
  EXPECT_EQ(blocked.observe("r-new", std::string("relay"), 10'000'000), ObserveOutcome::kAdded);
  EXPECT_EQ(blocked.known.size(), 65u);

  ClientIdentitySettings full;
  // Decided entries are kept in the same way. With 200 allowed clients the new one is added as
  // number 201, and no approval is lost.
  for (int i = 0; i < 200; ++i) {
    full.known.push_back(KnownClient{"a" + std::to_string(i), std::nullopt, 0, 0, Decision::kAllowed, {}});
  }
  EXPECT_EQ(full.observe("new", std::string("/p"), 10'000'000), ObserveOutcome::kAdded);
  EXPECT_EQ(full.known.size(), 201u);
}

TEST(ClientIdentity, TokensKeepOnlyTheirDigests) {
  ClientIdentitySettings s;
  const std::string first = s.mint_token("work");
  // Five characters of prefix and 32 random ones.
  EXPECT_EQ(first.size(), 37u);
  EXPECT_EQ(first.substr(0, 5), kClientTokenPrefix);
  // The search starts after the prefix. The 32 symbols leave out I, L, O and U, so each character
  // can carry five bits, 160 for the whole token.
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 5), std::string::npos);
  EXPECT_EQ(s.label_for_token(first), "work");
  EXPECT_EQ(s.to_json().dump().find(first), std::string::npos);
  // Minting again under a label replaces its digest. The earlier token stops working at once, with
  // no separate revoke.
  const std::string second = s.mint_token("work");
  EXPECT_NE(first, second);
  EXPECT_FALSE(s.label_for_token(first));
  EXPECT_EQ(s.label_for_token(second), "work");
  EXPECT_TRUE(s.revoke_token("work"));
  // The return value tells whether there was something to remove, so a second revoke gives false.
  EXPECT_FALSE(s.revoke_token("work"));
  EXPECT_FALSE(s.token_is_known(second));
}

// Every character after the prefix comes from the random source: tokens
// minted in the same instant share no leading characters the way texts
// built from time-ordered identifiers would.
TEST(ClientIdentity, TokensMintedTogetherShareNoTimePrefix) {
  ClientIdentitySettings s;
  std::set<std::string> heads;
  // substr(5, 10) skips the prefix. Ten characters of 32 symbols allow 2^50 different heads, so a
  // repeat among 64 tokens would not be chance.
  for (int i = 0; i < 64; ++i) heads.insert(s.mint_token("t" + std::to_string(i)).substr(5, 10));
  EXPECT_EQ(heads.size(), 64u);
}

TEST(ClientIdentity, FileFormAndReading) {
  TempDir dir;
  ClientIdentitySettings s;
  s.require_tokens = true;
  s.known.push_back(KnownClient{"claude", std::string("/usr/bin/claude"), 1, 2, Decision::kAllowed, std::string("work")});
  s.known.push_back(KnownClient{"cursor", std::nullopt, 3, 4, Decision::kPending, std::nullopt});
  // Added in the order work, alpha, but expected in the file as alpha, work: labels are written
  // sorted, which keeps the text the same whatever the order of minting.
  s.tokens["work"] = std::string(64, 'a');
  s.tokens["alpha"] = std::string(64, 'b');
  ASSERT_TRUE(s.save(dir.path()).ok());
  const std::string text = file_text(dir.path() / "client_identity.json");
  // The text is compared byte for byte, including indentation, field order and the absence of a
  // final newline. An empty optional is left out rather than written as null, so the second client
  // has neither host_exe nor token_label.
  EXPECT_EQ(text,
            "{\n  \"require_tokens\": true,\n  \"known\": [\n    {\n      \"name\": \"claude\",\n      \"host_exe\": "
            "\"/usr/bin/claude\",\n      \"first_seen_unix_ms\": 1,\n      \"last_seen_unix_ms\": 2,\n      \"decision\": "
            "\"allowed\",\n      \"token_label\": \"work\"\n    },\n    {\n      \"name\": \"cursor\",\n      "
            "\"first_seen_unix_ms\": 3,\n      \"last_seen_unix_ms\": 4,\n      \"decision\": \"pending\"\n    }\n  ],\n "
            " \"tokens\": {\n    \"alpha\": \"" +
                std::string(64, 'b') + "\",\n    \"work\": \"" + std::string(64, 'a') + "\"\n  }\n}");
  EXPECT_EQ(ClientIdentitySettings::load(dir.path()).value(), s);

  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // What the reader accepts and refuses. Missing top-level fields take their defaults, but a
  // client must have its decision, spelled in lower case. Unknown keys are skipped, repeated ones
  // refused. A client may also be an array in field order: five of the six values are enough since
  // the last is optional, four are not.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"require_tokens":true})", {}},
      {R"({"known":[{"name":"a","first_seen_unix_ms":1,"last_seen_unix_ms":1}]})", "missing field `decision`"},
      {R"({"known":[{"name":"a","first_seen_unix_ms":1,"last_seen_unix_ms":1,"decision":"Allowed"}]})",
       "unknown variant `Allowed`, expected one of `pending`, `allowed`, `blocked`"},
      {R"({"known":[{"name":"a","first_seen_unix_ms":1,"last_seen_unix_ms":1,"decision":{"blocked":null},"token_label":null,"x":1}]})",
       {}},
      {R"({"known":[["a",null,1,1,"pending"]]})", {}},
      {R"({"known":[["a",null,1,1]]})", "invalid length 4, expected struct KnownClient with 6 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct ClientIdentitySettings"},
      {R"({"require_tokens":true,"require_tokens":false})", "duplicate field `require_tokens`"},
  };
  for (const Case& c : cases) {
    auto read = ClientIdentitySettings::from_json_text(c.text);
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.text;
      // The reader adds where it stopped.
      EXPECT_EQ(read.error().rfind(*c.error + " at line 1 column ", 0), 0u) << read.error();
    } else {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error();
    }
  }
  // No file is not an error: it reads as default settings, unlike a damaged file, which makes
  // tokens required.
  EXPECT_TRUE(ClientIdentitySettings::load(dir.path() / "missing").value() == ClientIdentitySettings{});
}

// --- administration methods ---------------------------------------------

std::shared_ptr<TavelQuornServer> admin_server(const fs::path& store_dir) {
  auto s = std::make_shared<TavelQuornServer>(std::make_shared<TestRouter>(), nullptr, false,
                                              std::chrono::steady_clock::now());
  s->client_identity = std::make_shared<SharedClientIdentity>();
  s->store_dir = store_dir;
  s->connection_registry = std::make_shared<ConnectionRegistry>();
  return s;
}

TEST(AdminClients, DecideAndSettings) {
  TempDir dir;
  auto s = admin_server(dir.path());
  s->client_identity->settings.known.push_back(KnownClient{"claude", std::nullopt, 1, 1, Decision::kPending, {}});
  EXPECT_EQ(admin_client_decide(*s, Json{{"name", "claude"}, {"decision", "Allowed"}}).error().message,
            "decision must be \"pending\", \"allowed\" or \"blocked\"");
  // A missing name is treated as an empty one, which is why the expected message has two spaces in
  // a row.
  EXPECT_EQ(admin_client_decide(*s, Json{{"decision", "allowed"}}).error().message, "no client named  has connected");
  EXPECT_EQ(admin_client_decide(*s, Json{{"name", "claude"}, {"decision", "allowed"}}).value().dump(), R"({"ok":true})");
  // Read back from disk: the decision must outlive the daemon and not just change the settings in
  // memory.
  EXPECT_EQ(ClientIdentitySettings::load(dir.path()).value().known[0].decision, Decision::kAllowed);

  // Neither 0 nor the text "false" is taken for a boolean. Guessing here could switch the token
  // requirement off by mistake.
  EXPECT_EQ(admin_client_settings(*s, Json{{"require_tokens", 0}}).error().message, "require_tokens must be true or false");
  EXPECT_EQ(admin_client_settings(*s, Json{{"require_tokens", "false"}}).error().code, -32602);
  // Turning the requirement on is refused where tokens are not supported, while turning it off is
  // accepted. The list reports the same through tokens_supported, so a user interface can tell
  // beforehand.
  EXPECT_EQ(admin_client_settings(*s, Json{{"require_tokens", true}}).error().message,
            "Require client tokens is not available on this platform yet");
  EXPECT_EQ(admin_client_settings(*s, Json{{"require_tokens", false}}).value().dump(), R"({"require_tokens":false})");

  const Json listed = admin_clients_list(*s).value();
  EXPECT_EQ(listed["tokens_supported"], false);
  EXPECT_EQ(listed["clients"][0]["decision"], "allowed");

  // A server without a client identity must answer with an error instead of following a null
  // pointer.
  auto bare = std::make_shared<TavelQuornServer>(std::make_shared<TestRouter>(), nullptr, false,
                                                 std::chrono::steady_clock::now());
  EXPECT_EQ(admin_clients_list(*bare).error().message, "client identity is not enabled on this daemon");
}

TEST(AdminClients, TokenLabels) {
  TempDir dir;
  auto s = admin_server(dir.path());
  EXPECT_EQ(admin_client_token_rotate(*s, Json{{"label", std::string(65, 'l')}}).error().message,
            "label must be 1 to 64 characters");
  std::string label64;
  // With the 32 letters added below this makes 64 characters in 96 bytes. It is accepted, so the
  // limit counts characters; a limit on bytes would refuse it.
  for (int i = 0; i < 32; ++i) label64 += "\xc3\xa9";  // 32 characters of two bytes
  label64 += std::string(32, 'x');
  EXPECT_TRUE(admin_client_token_rotate(*s, Json{{"label", label64}}).ok());

  // Revoking a label that does not exist succeeds with revoked set to false, and the answer still
  // lists the labels that remain.
  const Json none = admin_client_token_revoke(*s, Json{{"label", "nothing"}}).value();
  EXPECT_EQ(none.dump(), R"({"label":"nothing","revoked":false,"connections_closed":0,"labels":[")" + label64 + R"("]})");

  const Json rotated = admin_client_token_rotate(*s, Json{{"label", "work"}}).value();
  const std::string token = rotated["token"];
  EXPECT_TRUE(ClientIdentitySettings::load(dir.path()).value().token_is_known(token));
  // Stands for a connection that was admitted with the "work" token. The label on the slot is all
  // that links it to the token, so revoking must find it by that label and close it.
  auto slot = s->connection_registry->register_connection();
  slot->set_token_label(std::string("work"));
  const Json revoked = admin_client_token_revoke(*s, Json{{"label", "work"}}).value();
  EXPECT_EQ(revoked["revoked"], true);
  EXPECT_EQ(revoked["connections_closed"], 1);
  EXPECT_TRUE(slot->close_fired());
  EXPECT_FALSE(ClientIdentitySettings::load(dir.path()).value().token_is_known(token));
}

TEST(AdminClients, AFailedSaveChangesNoToken) {
  TempDir dir;
  // The parent of the store folder is about to become a plain file, so the folder cannot be
  // created whatever rights the test runs with.
  auto s = admin_server(dir.path() / "not-a-folder" / "store");
  std::ofstream(dir.path() / "not-a-folder").put('x');  // the store folder cannot exist
  // Minted straight into memory, which needs no save, so there is a working token to lose.
  const std::string kept = s->client_identity->settings.mint_token("work");

  auto rotated = admin_client_token_rotate(*s, Json{{"label", "work"}});
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().code, -32603);
  // Rotation must not replace the old digest until the new one is on disk. Otherwise the user
  // would hold a dead token and never have been shown its successor.
  EXPECT_TRUE(s->client_identity->settings.token_is_known(kept));  // the working token still works

  auto slot = s->connection_registry->register_connection();
  slot->set_token_label(std::string("work"));
  auto revoked = admin_client_token_revoke(*s, Json{{"label", "work"}});
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().code, -32603);
  EXPECT_TRUE(s->client_identity->settings.token_is_known(kept));  // memory still matches the file
  EXPECT_TRUE(slot->close_fired());  // but the connections the user wanted ended are ended
}


// What an unreadable client_identity.json held is unknown: it is kept aside
// for the user, and every client needs a token until the user says
// otherwise, so damage never opens the daemon to all comers.
TEST(ClientIdentity, AnUnreadableFileIsSetAsideAndTokensStayRequired) {
  TempDir dir;
  const std::string damaged = R"({"require_tokens": true, "known": [{"name": "claude")";
  std::ofstream(dir.path() / "client_identity.json") << damaged;
  // Starts before the load, since the lines looked for below are written during it.
  tq::testing::LogCapture log;
  std::shared_ptr<SharedClientIdentity> identity = load_client_identity_at_start(dir.path());
  EXPECT_TRUE(identity->settings.require_tokens);
  EXPECT_EQ(file_text(dir.path() / "client_identity.json.corrupt-1"), damaged);
  EXPECT_FALSE(fs::exists(dir.path() / "client_identity.json"));
  EXPECT_EQ(log.count_containing("ignoring client settings: "), 1u);
  EXPECT_EQ(log.count_containing("set aside as " + (dir.path() / "client_identity.json.corrupt-1").string()), 1u);

  auto server = admin_server(dir.path());
  server->client_identity = identity;
  server->peer_exe = "/usr/bin/claude";
  auto refused = admit_client(*server, "claude");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ((*refused.error().data)["error_code"], "client_token_required");
  // The refused client must not cause a save: a fresh file here would replace the damaged one with
  // settings the user has not seen.
  EXPECT_FALSE(fs::exists(dir.path() / "client_identity.json"));

  // The user has looked and turned tokens off.
  ASSERT_TRUE(admin_client_settings(*server, Json{{"require_tokens", false}}).ok());
  // This admission records the client and writes the file again, as the next line reads back. The
  // copy set aside stays as it was.
  EXPECT_TRUE(admit_client(*server, "claude").ok());
  EXPECT_EQ(ClientIdentitySettings::load(dir.path()).value().known.at(0).name, "claude");
  EXPECT_EQ(file_text(dir.path() / "client_identity.json.corrupt-1"), damaged);
}

TEST(ClientIdentity, AFileThatCanBeNeitherReadNorSetAsideIsNeverReplaced) {
  TempDir dir;
  std::ofstream(dir.path() / "client_identity.json") << "{";
  // In a frozen folder the damaged file cannot be renamed, so setting it aside fails too.
  if (!tq::testing::freeze_folder(dir.path(), true))
    GTEST_SKIP() << "this file system cannot make a folder refuse changes";
  tq::testing::LogCapture log;
  std::shared_ptr<SharedClientIdentity> identity = load_client_identity_at_start(dir.path());
  // Thawed before the other expectations. The rotation below could now write to the folder, so its
  // refusal must come from what was remembered at the load and not from the file system. The
  // temporary folder can also be removed again.
  ASSERT_TRUE(tq::testing::freeze_folder(dir.path(), false));
  EXPECT_EQ(log.count_containing("could not be set aside either"), 1u);
  EXPECT_TRUE(identity->settings.require_tokens);

  auto server = admin_server(dir.path());
  server->client_identity = identity;
  auto rotated = admin_client_token_rotate(*server, Json{{"label", "work"}});
  ASSERT_FALSE(rotated.ok());
  EXPECT_NE(rotated.error().message.find("could not be read and is kept as it is"), std::string::npos)
      << rotated.error().message;
  EXPECT_EQ(file_text(dir.path() / "client_identity.json"), "{");
}

// Runs a command through the gate and waits for its answer. The outcome is wrapped as an object
// with either "result" or "error", so a test can look at both kinds in the same way.
Json admin(TavelQuornServer& s, const std::string& method, Json params = Json::object()) {
  RequestContext request;
  auto answer = run_sync(run_admin_command(s, method, params, request));
  return answer.ok() ? Json{{"result", answer.value()}} : Json{{"error", answer.error().to_json()}};
}

TEST_F(AdmissionMatrix, AdministrationGate) {
  auto remote = server_for(install_ / "tavelquorn_relay_client");
  // Remote clients are turned away with a message of their own, and no client identity is needed
  // to reach that refusal.
  remote->remote = true;
  EXPECT_EQ(admin(*remote, "tavelquorn/clients_list")["error"]["message"],
            "tavelquorn/clients_list is not available to remote clients");

  auto own = server_for(install_ / "tavelquorn_admin");
  own->client_identity = std::make_shared<SharedClientIdentity>();
  // An own program is served without being admitted or approved first.
  EXPECT_TRUE(admin(*own, "tavelquorn/clients_list").contains("result"));
  EXPECT_EQ(admin(*own, "tavelquorn/nope")["error"]["message"], "unknown method: tavelquorn/nope");
  EXPECT_EQ(admin(*own, "tavelquorn/sync_now")["result"].dump(),
            R"({"state":"unavailable","reason":"this daemon was built without premium sync"})");

  auto other = server_for("/usr/bin/claude");
  other->client_identity = std::make_shared<SharedClientIdentity>();
  EXPECT_EQ(admin(*other, "tavelquorn/sync_status")["error"]["message"],
            "tavelquorn/sync_status is not available until this client is approved. next: allow it in TavelQuorn > "
            "Settings > Connected clients, then try again.");
  // Admission has to come first: it creates the entry that the decision below is set on.
  ASSERT_TRUE(admit_client(*other, "claude").ok());
  other->client_identity->settings.set_decision("claude", std::nullopt, Decision::kAllowed);
  EXPECT_TRUE(admin(*other, "tavelquorn/sync_status").contains("result"));
  // Approval opens the sync methods but not those that manage clients. For a foreign program these
  // answer exactly like a method that does not exist, so an approved client cannot approve others.
  EXPECT_EQ(admin(*other, "tavelquorn/clients_list")["error"]["message"], "unknown method: tavelquorn/clients_list");
  EXPECT_EQ(admin(*other, "tavelquorn/clients_list")["error"]["code"], -32601);
}

TEST_F(AdmissionMatrix, StopRaisesTheOrderlyShutdown) {
  auto own = server_for(install_ / "tavelquorn_admin");
  int raised = 0;
  own->shutdown = [&] { ++raised; };
  EXPECT_EQ(admin(*own, "tavelquorn/stop")["result"].dump(), R"({"stopping":true})");
  EXPECT_EQ(raised, 1);

  // Without the daemon's stop signal the fallback asks for the same orderly
  // stop a console signal would, instead of ending the process.
  static std::atomic<int> terms{0};
  // Must be in place before the stop command, as an unhandled SIGTERM would end the test process.
  auto previous = std::signal(SIGTERM, [](int) { ++terms; });
  own->shutdown = nullptr;
  EXPECT_TRUE(admin(*own, "tavelquorn/stop").contains("result"));
  EXPECT_EQ(terms.load(), 1);
  // Restored so that later tests in this process get the usual effect of SIGTERM.
  std::signal(SIGTERM, previous);
}

}  // namespace
}  // namespace tq::mcp::testing
