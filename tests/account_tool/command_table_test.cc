// Every command of the account tool against the loopback account service,
// with its exact output and exit code: first on a computer that never
// signed in, then on the first computer of an account, then the parsing
// rules of the command line itself.
#include <gtest/gtest.h>

#include "account_tool_support.h"

namespace tq::account_tool::test {
namespace {

// Checked as the whole of standard error, newline included. A known command with the wrong number
// of words gets this same sentence: "status now" and "org show" without an id both end here.
const std::string kUnknown =
    "tavelquorn_account: Unknown command. Run with no arguments for status; \"tavelquorn_account --help\" lists every "
    "command.\n";
// The refusal of commands that need an enrolled computer. The first test also counts the service's
// requests, so for those rows this sentence has to come before any network call.
const std::string kNotEnrolled = "tavelquorn_account: This computer is not enrolled. Sign in first.\n";
// 26 characters long, which matters below: the same text with its first character cut off (25) or
// with "-" added (27) must be refused as not being a client's id.
const std::string kClient = "0123456789ABCDEFGHJKMNPQRS";
const std::string kOrg = "01J00000000000000000000RG1";

// One run of the tool and all it must produce. The rows are brace lists filled in member order, so
// `input` stays last with a default and only a row that types something has to give it.
struct Case {
  std::vector<std::string> words;
  int exit_code;
  std::string out;
  std::string err;
  std::string input = "";
};

// Runs the rows in order on one computer, so each row starts from whatever the rows before it left
// in the account folder and at the service. Moving a row can change what later rows should print.
// The checks are EXPECTs, so the table goes on after a mismatch, and one broken row may make later
// ones fail too.
void expect_cases(const ToolComputer& c, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    // The command's words, put on each failure message to tell which row it was. It is empty for
    // the row that runs the tool with no arguments.
    std::string shown;
    for (const std::string& w : k.words) shown += w + " ";
    const ProgramRun run = c.run(k.words, k.input);
    // Standard error is added to the message here because it usually tells why the exit code
    // differs.
    EXPECT_EQ(run.exit_code, k.exit_code) << shown << run.err;
    EXPECT_EQ(run.out, k.out) << shown;
    EXPECT_EQ(run.err, k.err) << shown;
  }
}

// googletest builds a new fixture for each test, so each one talks to its own service object and
// its request list starts empty.
class CommandTableTest : public ::testing::Test {
 protected:
  // Fixing the code is what lets a test write it to standard input before the program has even
  // started.
  void SetUp() override { service_.switches({{"code", kCode}}); }
  AccountService service_;
};

TEST_F(CommandTableTest, OnAComputerThatNeverSignedIn) {
  ToolComputer c(service_, "laptop");
  const std::string not_signed_in =
      "Not signed in. Local TavelQuorn works fully without an account.\nSign in: tavelquorn_account sign-in "
      "you@example.com\n";
  // Stops where the reason for the failed connection begins. That reason isn't compared; the loop
  // below checks only this start and the fixed end of the sentence.
  const std::string no_daemon_prefix = "tavelquorn_account: TavelQuorn isn't running (can't reach its daemon: ";
  // Most rows are refused for lack of enrolment, but a few are not. Signing out succeeds with
  // nothing to sign out of, "recover" prints its prompt before it refuses, and "export" with an
  // empty folder fails on the path before it looks for a daemon. "restore latest" is refused as
  // not enrolled, while "restore S1" in the loop further down gets as far as the daemon, because a
  // named snapshot needs no lookup at the service.
  expect_cases(c, {
      {{}, 0, not_signed_in, ""},
      {{"status"}, 0, not_signed_in, ""},
      {{"devices"}, 1, "", kNotEnrolled},
      {{"orgs"}, 1, "", kNotEnrolled},
      {{"relay"}, 1, "", kNotEnrolled},
      {{"sync"}, 1, "", kNotEnrolled},
      {{"confirm"}, 1, "", "tavelquorn_account: This computer isn't waiting to be paired.\n"},
      {{"create-vault"}, 1, "", kNotEnrolled},
      {{"recover"}, 1, "Paste or type the 24 recovery words. A numbered list works as it is.\n> ", kNotEnrolled},
      {{"rotate"}, 1, "", kNotEnrolled},
      {{"sign-out"}, 0, "Signed out. Local memories are untouched.\n", ""},
      {{"snapshot"}, 1, "", kNotEnrolled},
      {{"snapshots"}, 1, "", kNotEnrolled},
      {{"relay-optin"}, 1, "", kNotEnrolled},
      {{"relay-usage"}, 1, "", kNotEnrolled},
      {{"approve", "abc"}, 1, "", kNotEnrolled},
      {{"reject", "abc"}, 1, "", kNotEnrolled},
      {{"remove", "abc"}, 1, "", kNotEnrolled},
      {{"relay-allow", kClient}, 1, "", kNotEnrolled},
      {{"relay-disconnect", kClient}, 1, "", kNotEnrolled},
      {{"restore", "latest", "out"}, 1, "", kNotEnrolled},
      {{"export", ""}, 1, "", "tavelquorn_account: cannot make an empty path absolute\n"},
      {{"org", "show", kOrg}, 1, "", kNotEnrolled},
      {{"org", "create", "Acme"}, 1, "", kNotEnrolled},
      {{"org", "accept", "K7"}, 1, "", kNotEnrolled},
      {{"org", "leave", kOrg}, 1, "", kNotEnrolled},
      {{"org", "confirm-removals", kOrg}, 1, "", kNotEnrolled},
      {{"org", "invite", kOrg, "a@example.com"}, 1, "", kNotEnrolled},
      {{"org", "approve", kOrg, "a@example.com"}, 1, "", kNotEnrolled},
      {{"org", "remove", kOrg, "a@example.com"}, 1, "", kNotEnrolled},
      {{"org", "grant", kOrg, "notes", "a@example.com", "read"}, 1, "", kNotEnrolled},
  });
  // Nothing reached the service: every refusal came first.
  EXPECT_EQ(service_.requests().size(), 0u);
  // The daemon's commands: nobody serves this computer's store.
  fs::create_directories(c.folder().parent_path() / "store");
  // None of these is stopped by the missing enrolment: the first thing they report is the
  // unreachable daemon. That holds for "org share" as well, unlike the other org commands in the
  // table above.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"sync-now"}, {"sync-status"}, {"local-only", "notes"}, {"export", "out"}, {"restore", "S1", "out"},
           {"org", "share", kOrg, "notes"}}) {
    const ProgramRun run = c.run(words);
    EXPECT_EQ(run.exit_code, 1) << words[0];
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(no_daemon_prefix)) << run.err;
    // Two closing brackets: the last one closes the bracket opened in the prefix, so the reason
    // itself has to end in a bracket.
    EXPECT_TRUE(run.err.ends_with(")). Start it, then try again.\n")) << run.err;
  }
}

TEST_F(CommandTableTest, OnTheFirstComputerOfAnAccount) {
  ToolComputer c(service_, "laptop");
  // Standard input holds the code, then the two answers asked for while the first computer's vault
  // is made. The later sign-in row gives the code alone, since that device still holds its key.
  // This is an ASSERT because every row below needs the account.
  ASSERT_EQ(c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
  // Both ids are read from the account folder now, as the expected texts below are built from them
  // before the table runs.
  const std::string account = c.account_id();
  const std::string device = c.device_id();
  // Plants a client with uneven data: no time for when it began waiting, a call count that is not
  // a whole number, and a number among the redirect hosts.
  service_.control("relay-clients",
                   {{"account", account},
                    {"client", {{"id", kClient}, {"client_name", "ChatGPT"}, {"approved", false},
                                {"device_name", "laptop"}, {"calls_today", 2.5},
                                {"redirect_hosts", Json::array({"chatgpt.com", 7, "openai.com"})}}}});
  // What the tool makes of that data: the missing time prints as "?", 2.5 calls as 0, and the host
  // 7 is dropped while the two text hosts stay.
  const std::string waiting = kClient + "  ChatGPT -> laptop  (0 calls today)  WAITING since ? (sends people back to "
                              "chatgpt.com, openai.com): allow it with relay-allow <id> on that computer, only if you "
                              "connected it yourself\n";
  // The order carries the test. The client goes from waiting to allowed to disconnected, and
  // "relay" is run after each stage. "restore latest" comes before "snapshot" so that there is no
  // backup to find, and "sync" comes before "rotate" so that it still reports version 1. The plain
  // sign-out keeps the device, so the next sign-in needs no answers; the one with --remove-device
  // comes last.
  expect_cases(c, {
      {{}, 0, "Account   ana@example.com (" + account + ")\nServer    " + service_.base() + "\nDevice    " + device +
                  " (active)\nVault     key version 1\n", ""},
      {{"devices"}, 0, "* active    linux    laptop\n    id " + device + "\n", ""},
      {{"orgs"}, 0, "", ""},
      {{"relay"}, 0, waiting, ""},
      {{"relay-allow", "--read-only", kClient}, 0,
       "Allowed read only. It can search and read your memories from its next request.\n", ""},
      {{"relay"}, 0, kClient + "  ChatGPT -> laptop  (0 calls today)\n", ""},
      {{"relay-allow", kClient}, 0, "Allowed. It can use your memories from its next request.\n", ""},
      {{"relay-allow", kClient.substr(1)}, 1, "", "tavelquorn_account: That isn't a connected client's id.\n"},
      {{"relay-disconnect", kClient + "-"}, 1, "", "tavelquorn_account: That isn't a connected client's id.\n"},
      {{"relay-disconnect", kClient}, 0, "Disconnected.\n", ""},
      {{"relay"}, 0, "No hosted clients are connected through the relay.\n", ""},
      {{"relay-optin"}, 0, "This computer is now on for the relay. Apps connected to it are listed by `relay`.\n", ""},
      {{"relay-usage"}, 0, "{\n  \"days\": 7,\n  \"requests\": 3,\n  \"by_client\": [\n    {\n      \"client\": "
                           "\"ChatGPT\",\n      \"requests\": 3\n    }\n  ]\n}\n", ""},
      {{"restore", "latest", "out"}, 1, "", "tavelquorn_account: No verified backup yet.\n"},
      {{"snapshot", "--note", "before the move"}, 0, "{\n  \"id\": \"01J0000000000000000000SNP0\",\n  \"state\": "
                                                    "\"verified\",\n  \"note\": \"before the move\"\n}\n", ""},
      {{"snapshots"}, 0, "{\n  \"snapshots\": [\n    {\n      \"id\": \"01J0000000000000000000SNP0\",\n      \"state\": "
                         "\"verified\",\n      \"note\": \"before the move\"\n    }\n  ]\n}\n", ""},
      {{"sync"}, 0, "Holding vault key versions up to 1.\n", ""},
      {{"confirm"}, 1, "", "tavelquorn_account: This computer isn't waiting to be paired.\n"},
      {{"create-vault"}, 1, "", "tavelquorn_account: This computer already holds a vault key.\n"},
      {{"approve", device, "--words", "a b c d e f"}, 1, "", "tavelquorn_account: That device is not waiting for approval.\n"},
      {{"approve", std::string(64, 'f')}, 1, "", "tavelquorn_account: No such device.\n"},
      {{"approve", "../../etc"}, 1, "", "tavelquorn_account: No such device.\n"},
      {{"reject", "../x"}, 1, "", "tavelquorn_account: No such device.\n"},
      {{"rotate"}, 0, "Rotated to vault key version 2.\n", ""},
      {{"org", "show", "01J/../x"}, 1, "", "tavelquorn_account: The organization id from the server is malformed.\n"},
      {{"org", "leave", kOrg}, 1, "", "tavelquorn_account: you are not a member of this organization (not_member)\n"},
      // Signed out keeping the device: signing in again is the same device.
      {{"sign-out"}, 0, "Signed out. Local memories are untouched.\n", ""},
      {{"sign-in", "ana@example.com"}, 0, "Sent a sign-in email to ana@example.com.\nType the 6-digit code, or paste "
                                          "the link: Signed in. This computer is active and holds the vault key.\n",
       "", std::string(kCode) + "\n"},
      {{"sign-out", "--remove-device"}, 0, "Signed out. Local memories are untouched.\n", ""},
      {{}, 0, "Not signed in. Local TavelQuorn works fully without an account.\nSign in: tavelquorn_account sign-in "
              "you@example.com\n", ""},
  });
}

// The address the service hands back is shown as text in the status.
TEST_F(CommandTableTest, TheStatusShowsTheAddressAsText) {
  ToolComputer c(service_, "laptop");
  // The address holds a real escape byte, the start of a terminal colour sequence. The hex escape
  // in the literal ends at "[", which is not a hex digit.
  ASSERT_EQ(c.run({"sign-in", "ana\x1b[31m@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
  const ProgramRun status = c.run({});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.rfind("Account   ana\\u{1b}[31m@example.com (" + c.account_id() + ")\n", 0), 0u) << status.out;
}

TEST_F(CommandTableTest, OptionsAndCommandWords) {
  ToolComputer c(service_, "laptop");
  // This computer never signs in, so the refusals here come from the words themselves and not from
  // an enrolment check. Command words are case-sensitive, and "org grant" with five words lacks
  // the access level it needs as its sixth. In the last row nothing remains as a command once
  // --note has taken "status", so the run is the plain status report.
  expect_cases(c, {
      {{"Status"}, 1, "", kUnknown},
      {{"status", "now"}, 1, "", kUnknown},
      {{"org"}, 1, "", kUnknown},
      {{"org", "show"}, 1, "", kUnknown},
      {{"org", "share", kOrg}, 1, "", kUnknown},
      {{"org", "grant", kOrg, "p", "m"}, 1, "", kUnknown},
      {{"a", "b", "c", "d", "e"}, 1, "", kUnknown},
      // A flag given twice leaves its second copy as a command word.
      {{"sign-out", "--forget-keys", "--forget-keys"}, 1, "", kUnknown},
      // A value option swallows the word after it, whatever it is.
      {{"--note", "status"}, 0, "Not signed in. Local TavelQuorn works fully without an account.\nSign in: "
                                "tavelquorn_account sign-in you@example.com\n", ""},
  });
  // Bytes that are not UTF-8 in what is sent end the run with a sentence.
  {
    ToolComputer other(service_, "other");
    // The byte 0xFF can't occur in UTF-8, so the typed code can't be put into the request.
    const ProgramRun bad_code = other.run({"sign-in", "ana@example.com"}, "12\xff\n");
    EXPECT_EQ(bad_code.exit_code, 1);
    EXPECT_EQ(bad_code.err, "tavelquorn_account: The request holds text that isn't valid UTF-8. (bad_request)\n");
  }
  // --api as the last word is dropped; before a word it is the base.
  EXPECT_EQ(c.run({"devices", "--api"}).err, kNotEnrolled);
  // An account service address that fails its rules ends the run before
  // any command, the status report included.
  const ProgramRun bad_base = c.run({"--api", "ftp://example.com", "status"});
  // "status" alone exits with 0 and prints a report on this computer, so the failure and the empty
  // output show that the address was checked first.
  EXPECT_EQ(bad_base.exit_code, 1);
  EXPECT_EQ(bad_base.out, "");
  EXPECT_TRUE(bad_base.err.starts_with("tavelquorn_account: ")) << bad_base.err;
  // --api is taken before --words: "--words --api <base>" gives the base,
  // and the words are whatever follows, never "--api" itself.
  const ProgramRun api_first = c.run({"approve", "dev1", "--words", "--api", "ftp://example.com", "a b c d e f"});
  EXPECT_EQ(api_first.exit_code, 1);
  // The same sentence as for the bad address above, which shows that --api took the address here
  // too. Without that, this computer would have had no reason to complain about an address.
  EXPECT_EQ(api_first.err, bad_base.err);

  // The provider is the last of --google, --microsoft, --apple in that
  // order, wherever they stand; the browser gets the page by argv.
  service_.switches({{"code", kCode}, {"social_ready", true}});
  // Only the two answers are typed, with no code, because the browser finishes this sign-in.
  // --google stands after --apple on the command line, yet apple must win.
  const ProgramRun social = c.run({"--apple", "sign-in", "--google", "ana@example.com"}, "yes\nyes\n");
  ASSERT_EQ(social.exit_code, 0) << social.err;
  // Keeps the last matching request. If none was made it stays null, and the comparisons below
  // fail.
  Json started;
  for (const Json& r : service_.requests()) {
    if (r["path"] == "/v1/auth/social/start") started = Json::parse(r["body"].get<std::string>());
  }
  EXPECT_EQ(started["provider"], "apple");
  EXPECT_EQ(started["email"], "ana@example.com");
  // The recording xdg-open writes one argument per line, so this text ends in a newline. The
  // expected output below relies on that: "go to:", the address, an empty line, then the address
  // again. A second argument would show up as an extra line and break the match.
  const std::string url = c.opened();
  ASSERT_TRUE(url.starts_with("https://login.example.com/apple?start=st_")) << url;
  EXPECT_TRUE(social.out.starts_with("Sign in in your browser. If it didn't open, go to:\n" + url + "\n" + url +
                                     "Waiting for the browser to finish (Ctrl-C to give up)...\n\nThis is the first "
                                     "computer"))
      << social.out;
}

TEST_F(CommandTableTest, PastedLinksAndCodes) {
  service_.switches({{"code", kCode}, {"token", "tqs_fixedtoken"}});
  // The body of the newest request to a path, or null if there was none. The service's list grows
  // over all runs and computers of the test, so this has to be called straight after the run it is
  // about.
  const auto last_body = [&](const std::string& path) {
    Json body;
    for (const Json& r : service_.requests()) {
      if (r["path"] == path) body = Json::parse(r["body"].get<std::string>());
    }
    return body;
  };
  // A link's token= piece signs in; the code road is not taken.
  ToolComputer c(service_, "laptop");
  // The token stands between two other parameters, so the tool has to cut it at the following "&"
  // and not send the rest of the link.
  const ProgramRun linked =
      c.run({"sign-in", "ana@example.com"}, "https://tavelquorn.app/signin?foo=1&token=tqs_fixedtoken&bar=2\nyes\nyes\n");
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  Json body = last_body("/v1/auth/complete");
  EXPECT_EQ(body["token"], "tqs_fixedtoken");
  EXPECT_FALSE(body.contains("code"));
  // "token=" alone is an empty token; a text with the prefix goes whole.
  ToolComputer d(service_, "desktop");
  // The run fails, but only after its request went out, so the body can still be checked.
  EXPECT_EQ(d.run({"sign-in", "ana@example.com"}, "token=\n").exit_code, 1);
  EXPECT_EQ(last_body("/v1/auth/complete")["token"], "");
  EXPECT_EQ(d.run({"sign-in", "ana@example.com"}, "tqs_abc?token=xyz\n").exit_code, 1);
  // A text that begins with tqs_ is not searched for a token= piece; otherwise "xyz" would have
  // been sent.
  EXPECT_EQ(last_body("/v1/auth/complete")["token"], "tqs_abc?token=xyz");
  // Well formed but different from the code set for this test, so the service's own refusal is
  // what gets printed.
  EXPECT_EQ(d.run({"sign-in", "ana@example.com"}, "123456\n").err,
            "tavelquorn_account: That code isn't right. Check the e-mail and try again. (bad_code)\n");
  body = last_body("/v1/auth/complete");
  EXPECT_EQ(body["code"], "123456");
  EXPECT_FALSE(body.contains("token"));

  // Invitation links give their invite= piece, bare codes go as typed.
  for (const auto& [typed, sent] : std::vector<std::pair<std::string, Json>>{
           {"K7", {{"invite_id", "K7"}}},
           {" https://tavelquorn.app/join?a=1&invite=K7&b=2 ", {{"invite_id", "K7"}}},
           {"https://tavelquorn.app/join?invite=K7#top", {{"invite_id", "K7"}}},
           {"tqi_secret", {{"token", "tqi_secret"}}},
           {"tqi", {{"invite_id", "tqi"}}}}) {
    (void)c.run({"org", "accept", typed});
    // Only what was sent counts here; the run's result is ignored. Computer c is used because it
    // signed in above, and without enrolment "org accept" stops before any request. Comparing the
    // whole body also rules out extra members. The id ends at "&" or "#", blanks around the link
    // are dropped, and "tqi" without its underscore is an id, not a token.
    EXPECT_EQ(last_body("/v1/orgs/invites/accept"), sent) << typed;
  }
}

}  // namespace
}  // namespace tq::account_tool::test
