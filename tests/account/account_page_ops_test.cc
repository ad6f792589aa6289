// The Account page's operations and screens against the loopback account
// service: two computers signing in, creating the vault, pairing by their
// six words and approving, each step through the page's own messages; the
// argument rules of the operations; the screen procedure's reset and
// revoked cases; a service that fails; pasted sign-in links; the sync
// wait; and the store size walk. The daemon, the Documents folder and the file manager are stood in
// for by recorders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account/account.h"
#include "account/account_service.h"
#include "account_pages/account_page_ops.h"
#include "account_pages/account_views.h"
#include "account_pages/documents_folder.h"
#include "common/file_contents.h"
#include "common/scoped_env.h"
#include "common/small_disk.h"
#include "common/temp_dir.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
using account::test::AccountService;
using nlohmann::ordered_json;
using tq::testing::ScopedEnv;

// SetUp gives the service this as its e-mailed code, so the tests can type it without reading any
// mail. The tests that need a wrong code type 000000.
constexpr const char* kPageSignInCode = "424242";

// One computer with its account folder, home folder and name, talking to
// its own page operations the way the tray's page workers do.
class PageComputer {
 public:
  // ops_ is built from callbacks that hold this, and shown_folders is declared after ops_, so it
  // does not exist yet while ops_ is being constructed. The callbacks may therefore run only once
  // the constructor is done, and a PageComputer must stay where it was made: a copy's callbacks
  // would still write to the first object.
  PageComputer(const AccountService& service, std::string name)
      : service_(service), name_(std::move(name)), ops_(outside()) {
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "bin");
    const fs::path opener = root_.path() / "bin" / "xdg-open";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // written before it is made executable. A script still open for writing could not be run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (root_.path() / "opened").string() << "\"\n";
    ::chmod(opener.c_str(), 0755);
  }

  // Goes through text, so even messages built as JSON values take the same parsing path as the
  // page's own.
  ordered_json send(const ordered_json& message) { return send_text(message.dump()); }
  // The environment belongs to the process, and a test may hold two computers in it. Each call
  // therefore sets this computer's own service, home, name, key store and search path before it
  // enters the operations, and they hold until the call returns. That is what lets a test
  // alternate between a and b; an operation called around this method would run with the wrong
  // computer's settings.
  ordered_json send_text(const std::string& text) {
    ScopedEnv api("TAVELQUORN_API", service_.base());
    ScopedEnv home("HOME", (root_.path() / "home").string());
    ScopedEnv computer("COMPUTERNAME", name_);
    ScopedEnv keystore("TAVELQUORN_KEYSTORE", std::string("file"));
    ScopedEnv path("PATH", (root_.path() / "bin").string() + ":/usr/bin:/bin");
    // A store folder no daemon serves: the details' daemon sections fail.
    ScopedEnv store("TAVELQUORN_DIR", (root_.path() / "store").string());
    return ops_.handle(folder(), text);
  }
  ordered_json state() { return send(json_literal(R"json({"op":"state"})json")); }

  // Signs in by the e-mailed code.
  ordered_json sign_in(const std::string& email) {
    // The start step must answer with the code stage and the same e-mail. The answer to the second
    // step is handed back unchecked, because it differs: first_device on an account without a
    // vault, pending on one that has it.
    EXPECT_EQ(send({{"op", "start"}, {"email", email}}), (ordered_json{{"stage", "code"}, {"email", email}}));
    return send({{"op", "complete"}, {"code", kPageSignInCode}});
  }

  // Signs in as the first computer and creates the vault; its device id.
  std::string activate(const std::string& email) {
    sign_in(email);
    EXPECT_EQ(send(json_literal(R"json({"op":"create_vault"})json"))["stage"], "recovery");
    EXPECT_EQ(send(json_literal(R"json({"op":"recovery_saved"})json"))["stage"], "active");
    // The id is read back from the account folder on disk, so it is what the operations stored and
    // not what a screen claimed. It is empty if none was stored.
    return account::Account::open(folder()).value().state.device_id.value_or("");
  }

  fs::path folder() const { return root_.path() / "account"; }
  fs::path home() const { return root_.path() / "home"; }
  // Both daemon callbacks add to daemon_methods, but only daemon_call adds to daemon_params. Once
  // a sync has run, the two lists no longer match index by index.
  std::vector<std::string> daemon_methods;
  std::vector<ordered_json> daemon_params;
  // The status both callbacks give for sync_status; a test replaces it before the call it is meant
  // for. The default names no round.
  ordered_json sync_status = ordered_json(json_literal(R"json({"state":"ok","last_sync_unix":1})json"));
  // Empty by default, which is the answer of a daemon that does not name the round it will run. A
  // test sets round_asked here to have the wait go by round number.
  ordered_json sync_now_answer = ordered_json::object();

 private:
  AccountPageOps::Outside outside() {
    AccountPageOps::Outside out;
    out.daemon_call = [this](const std::string& method, const std::optional<ordered_json>& params)
        -> Result<ordered_json, std::string> {
      daemon_methods.push_back(method);
      // A call without parameters is recorded as null, so daemon_params still gains one entry for
      // each daemon_call.
      daemon_params.push_back(params.value_or(ordered_json()));
      if (method == "tavelquorn/sync_status") return sync_status;
      return ordered_json::object();
    };
    // The pause does nothing, so a wait that uses up all its polls still ends at once.
    out.sync = SyncWait{[this](const std::string& method) { return outside_call(method); },
                        [](std::chrono::milliseconds) {}};
    // Creates the area's parent folder but only names the new folder inside it; the caller has to
    // create that one. The counter is raised before use, giving folder-1, then folder-2, so no
    // name is handed out twice by one computer.
    out.new_documents_folder = [this](std::string_view area) -> Result<fs::path, std::string> {
      const fs::path parent = home() / "Documents" / "TavelQuorn" / std::string(area);
      fs::create_directories(parent);
      return parent / ("folder-" + std::to_string(++folders_));
    };
    // Keeps the path instead of opening a window. The tests also learn from here where an
    // operation put its files.
    out.show_folder = [this](const fs::path& folder) { shown_folders.push_back(folder); };
    return out;
  }
  // The sync wait's own way to the daemon. Unlike daemon_call it answers sync_now with
  // sync_now_answer, and it takes no parameters.
  Result<ordered_json, std::string> outside_call(const std::string& method) {
    daemon_methods.push_back(method);
    if (method == "tavelquorn/sync_status") return sync_status;
    if (method == "tavelquorn/sync_now") return sync_now_answer;
    return ordered_json::object();
  }

  // Only a reference, so the service has to outlive the computer. It does: the fixture owns the
  // service, and the computers are locals of the test body.
  const AccountService& service_;
  std::string name_;
  // Declared before ops_, whose callbacks build paths under it, so the folder is there before the
  // operations and is removed after them.
  tq::testing::TempDir root_{"tq-page-computer"};
  int folders_ = 0;
  AccountPageOps ops_;

 public:
  std::vector<fs::path> shown_folders;
};

class AccountPageOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so neither the switch
    // below nor any test talks to a service without an address.
    if (service_.base().empty()) GTEST_SKIP() << "the loopback account service did not start";
    service_.switches({{"code", kPageSignInCode}});
  }
  AccountService service_;
};

// An item that is not a string makes get throw, and a null list gives an empty vector, so callers
// check the size before they index.
std::vector<std::string> strings(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

// ordered_json keeps keys in the order they were put in, so comparing this list checks the order
// of an answer's keys as well as which ones are there.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(AccountPageOpsTest, TwoComputersPairThroughThePage) {
  PageComputer a(service_, "desk");
  EXPECT_EQ(a.state(), (ordered_json(json_literal(R"json({"stage":"signed_out","email":null})json"))));
  EXPECT_EQ(a.send_text("not json at all")["stage"], "signed_out") << "text that is not JSON reads as state";

  // A wrong code fails and keeps the e-mailed sign-in for the next try: the
  // code is still good at the service, so the page stays on the code step.
  a.send(json_literal(R"json({"op":"start","email":"ann@example.com"})json"));
  ordered_json wrong = a.send(json_literal(R"json({"op":"complete","code":"000000"})json"));
  EXPECT_EQ(wrong, (ordered_json{{"stage", "code"},
                                 {"email", "ann@example.com"},
                                 {"error", "That code isn't right. Check the e-mail and try again. (bad_code)"}}));
  // No vault exists on this account yet, so the first computer is offered to create one. Later
  // sign-ins to the same account get pending instead.
  EXPECT_EQ(a.send({{"op", "complete"}, {"code", kPageSignInCode}}),
            (ordered_json(json_literal(R"json({"stage":"first_device","email":"ann@example.com"})json"))));

  const ordered_json recovery = a.send(json_literal(R"json({"op":"create_vault"})json"));
  ASSERT_EQ(recovery["stage"], "recovery") << recovery.dump();
  EXPECT_EQ(keys_of(recovery), (std::vector<std::string>{"stage", "layout", "words"}));
  const std::vector<std::string> phrase = strings(recovery["words"]);
  // An ASSERT, since phrase[23] is read further down and a shorter list would be read past its
  // end.
  ASSERT_EQ(phrase.size(), 24u);
  EXPECT_EQ(a.state()["stage"], "recovery") << "the phrase is shown until it is confirmed as written down";

  const ordered_json saved = a.send(json_literal(R"json({"op":"save_recovery"})json"));
  ASSERT_EQ(a.shown_folders.size(), 1u);
  const fs::path file = a.shown_folders[0] / "TavelQuorn-recovery-phrase.txt";
  EXPECT_EQ(saved["message"], "Saved to " + file.string() + ". It isn't encrypted, so keep it somewhere private.");
  // The last of the 24 words is looked for, because a file cut short would lack that one first.
  EXPECT_NE(tq::testing::file_text(file).find(phrase[23]), std::string::npos);
  EXPECT_EQ(a.send(json_literal(R"json({"op":"save_recovery"})json"))["stage"], "recovery") << "still pending until confirmed";

  ordered_json active = a.send(json_literal(R"json({"op":"recovery_saved"})json"));
  ASSERT_EQ(active["stage"], "active") << active.dump();
  EXPECT_EQ(keys_of(active), (std::vector<std::string>{"stage", "this_name", "email", "vault_version", "fingerprint",
                                                       "devices", "devices_error", "last_computer", "note"}));
  EXPECT_EQ(active["this_name"], "desk");
  EXPECT_EQ(active["vault_version"], 1);
  EXPECT_EQ(active["fingerprint"].get<std::string>().size(), 8u);
  EXPECT_EQ(active["last_computer"], true);
  EXPECT_EQ(active["note"], nullptr) << active["note"];
  EXPECT_EQ(active["devices_error"], nullptr);
  EXPECT_EQ(a.send(json_literal(R"json({"op":"save_recovery"})json"))["error"], "The phrase isn't waiting to be written down any more.");

  // The second computer signs in and waits to be paired.
  PageComputer b(service_, "laptop");
  const ordered_json pending = b.sign_in("ann@example.com");
  ASSERT_EQ(pending["stage"], "pending") << pending.dump();
  EXPECT_EQ(keys_of(pending), (std::vector<std::string>{"stage", "email", "words", "confirmed", "others", "blockers",
                                                        "has_key", "version", "note"}));
  const std::vector<std::string> words = strings(pending["words"]);
  ASSERT_EQ(words.size(), 6u);
  // Braces around a single string make an array of one element, so this compares with ["desk"] and
  // not with the string "desk".
  EXPECT_EQ(pending["others"], (ordered_json{"desk"}));
  EXPECT_EQ(pending["has_key"], false);
  EXPECT_EQ(b.send(json_literal(R"json({"op":"confirm_pairing"})json"))["confirmed"], true);

  // On the first computer the new one shows the same six words.
  active = a.state();
  // Starts as null and stays so if no device has the name, which the ASSERT below catches. The
  // search goes by name and so does not depend on the order of the list.
  ordered_json laptop;
  for (const auto& device : active["devices"])
    if (device["name"] == "laptop") laptop = device;
  ASSERT_FALSE(laptop.is_null()) << active.dump();
  EXPECT_EQ(laptop["state"], "pending");
  EXPECT_EQ(strings(laptop["pairing_words"]), words);

  // Six words, as many as the real ones, so it is their content that is refused. The refusal must
  // leave the device waiting: the very next message approves the same id with the right words.
  ordered_json refused = a.send({{"op", "approve"}, {"id", laptop["id"]}, {"words", {"a", "b", "c", "d", "e", "f"}}});
  EXPECT_EQ(refused["error"], "The pairing words don't match. Don't approve: check the words on the new device.");
  ordered_json approved = a.send({{"op", "approve"}, {"id", laptop["id"]}, {"words", words}});
  EXPECT_EQ(approved["message"], "Approved. That computer now holds the vault key.") << approved.dump();

  // The next look at the second computer's screen receives the key.
  const ordered_json joined = b.state();
  EXPECT_EQ(joined["stage"], "active") << joined.dump();
  EXPECT_EQ(joined["fingerprint"], active["fingerprint"]);
  // It was true while this was the only active computer; the approved laptop has taken it to
  // false.
  EXPECT_EQ(a.state()["last_computer"], false);
}

// Two computers that call themselves the same (the hostname "debian",
// "localhost"): removing one must not count it as the last.
TEST_F(AccountPageOpsTest, RemovingOneOfTwoComputersOfOneNameKeepsTheVault) {
  PageComputer a(service_, "samebox");
  a.sign_in("sam@example.com");
  ASSERT_EQ(a.send(json_literal(R"json({"op":"create_vault"})json"))["stage"], "recovery");
  ASSERT_EQ(a.send(json_literal(R"json({"op":"recovery_saved"})json"))["stage"], "active");
  PageComputer b(service_, "samebox");
  const ordered_json pending = b.sign_in("sam@example.com");
  ASSERT_EQ(pending["stage"], "pending") << pending.dump();
  // The list holds one name, not two. The computers cannot be told apart by name here, so an
  // answer that included this computer would show "samebox" twice.
  EXPECT_EQ(pending["others"], (ordered_json{"samebox"})) << "the other computer is not this one";
  ASSERT_EQ(b.send(json_literal(R"json({"op":"confirm_pairing"})json"))["confirmed"], true);
  // Taken from b's own folder, because looking for "samebox" in a's device list would match both
  // computers.
  const std::string b_id = account::Account::open(b.folder()).value().state.device_id.value();
  const ordered_json approved = a.send({{"op", "approve"}, {"id", b_id}, {"words", pending["words"]}});
  ASSERT_EQ(approved["message"], "Approved. That computer now holds the vault key.") << approved.dump();
  ASSERT_EQ(b.state()["stage"], "active");
  EXPECT_EQ(a.state()["last_computer"], false);
  EXPECT_EQ(b.state()["last_computer"], false);

  const std::string account_id = account::Account::open(a.folder()).value().state.account_id.value();
  const ordered_json left = b.send(json_literal(R"json({"op":"sign_out","remove_device":true})json"));
  EXPECT_EQ(left["message"], "Signed out. Your local memories are untouched.") << left.dump();
  // Looks at the service's own records, since a page could report a good sign-out even if the
  // vault had been dropped along with the computer.
  const ordered_json service = service_.read("state");
  EXPECT_EQ(service["current"][account_id], 1) << "the vault is still there";
  EXPECT_EQ(service["rosters"][account_id].size(), 3u) << "genesis, the approval and the removal";
  const ordered_json still = a.state();
  EXPECT_EQ(still["stage"], "active") << still.dump();
  EXPECT_EQ(still["note"], nullptr) << still["note"];
  EXPECT_EQ(still["last_computer"], true) << "the other computer is gone now";
}

// The file the page saves is the file it reads back, pasted or picked.
TEST_F(AccountPageOpsTest, TheSavedPhraseFileRecoversAFreshComputer) {
  PageComputer a(service_, "desk");
  a.sign_in("eve@example.com");
  ASSERT_EQ(a.send(json_literal(R"json({"op":"create_vault"})json"))["stage"], "recovery");
  // The phrase can only be saved while it waits to be confirmed, so this has to come before
  // recovery_saved.
  a.send(json_literal(R"json({"op":"save_recovery"})json"));
  ASSERT_EQ(a.shown_folders.size(), 1u);
  const std::string file = tq::testing::file_text(a.shown_folders[0] / "TavelQuorn-recovery-phrase.txt");
  ASSERT_EQ(a.send(json_literal(R"json({"op":"recovery_saved"})json"))["stage"], "active");

  PageComputer c(service_, "laptop");
  ASSERT_EQ(c.sign_in("eve@example.com")["stage"], "pending");
  // The file's text goes in unaltered as the phrase, so a change to the saved format that the
  // recover operation cannot read makes this fail.
  const ordered_json recovered = c.send({{"op", "recover"}, {"phrase", file}});
  EXPECT_EQ(recovered["stage"], "active") << recovered.dump();
  EXPECT_EQ(recovered["message"], "Recovered. This computer is active.");
}

TEST_F(AccountPageOpsTest, ArgumentRulesOfTheOperations) {
  PageComputer a(service_, "desk");
  a.sign_in("bob@example.com");
  ASSERT_EQ(a.send(json_literal(R"json({"op":"create_vault"})json"))["stage"], "recovery");
  a.send(json_literal(R"json({"op":"recovery_saved"})json"));

  // Drops what the set-up above recorded, so the checks that follow speak only of the messages
  // sent after this point.
  a.daemon_methods.clear();
  a.daemon_params.clear();
  EXPECT_EQ(a.send(json_literal(R"json({"op":"sync_local_only","id":7})json"))["error"], "No partition given.");
  EXPECT_TRUE(a.daemon_methods.empty()) << "a refused id makes no daemon call";
  const ordered_json synced = a.send(json_literal(R"json({"op":"sync_local_only","id":"p1"})json"));
  EXPECT_EQ(synced["message"], "That partition now syncs.");
  ASSERT_FALSE(a.daemon_params.empty());
  // The id the page sends, p1, reaches the daemon as "id:p1". The first recorded call is the one
  // looked at, since others may follow it in the same operation.
  EXPECT_EQ(a.daemon_params.front(), (ordered_json(json_literal(R"json({"partition":"id:p1","local_only":false})json"))));

  // A message whose keys repeat is no message: it is answered like state,
  // and neither of the partitions it names is changed.
  a.daemon_params.clear();
  // Sent as raw text because a JSON value holds a key only once, and one of the two ids would be
  // lost before the message left the test.
  const ordered_json twice = a.send_text(R"({"op":"sync_local_only","id":"p1","id":"p2"})");
  EXPECT_FALSE(twice.contains("message")) << twice.dump();
  // Answering as state may still call the daemon, so the test asks that no call names a partition,
  // not that there are no calls. contains is false for a null entry too.
  for (const ordered_json& params : a.daemon_params) EXPECT_FALSE(params.contains("partition")) << params.dump();

  // Inside the raw string \t is a JSON escape, so the name that arrives is a space, a tab and a
  // space: not empty, but blank.
  EXPECT_EQ(a.send(json_literal(R"json({"op":"org_create","name":" \t "})json"))["error"], "Give the organization a name.");
  for (const auto& request : service_.requests())
    EXPECT_FALSE(request["method"] == "POST" && request["path"] == "/v1/orgs") << "a blank name creates nothing";

  EXPECT_EQ(a.send(json_literal(R"json({"op":"org_web","org":"../../evil"})json"))["error"], "That isn't an organization's id.");

  // The round asked for is the one reporting.
  a.sync_now_answer = json_literal(R"json({"round_asked":5})json");
  // Round 5 was asked for and round 5 reports, so the first matching status settles it. It carries
  // no reason, and the message then says "waiting".
  a.sync_status = json_literal(R"json({"state":"idle","round":5})json");
  EXPECT_EQ(a.send(json_literal(R"json({"op":"sync_now"})json"))["message"], "Nothing to sync yet: waiting");
  a.sync_status = json_literal(R"json({"state":"error","message":"the relay is down","round":5})json");
  EXPECT_EQ(a.send(json_literal(R"json({"op":"sync_now"})json"))["message"], "Sync failed: the relay is down");
  // The round asked for never reported: the round before's "ok" is not its word.
  a.sync_status = json_literal(R"json({"state":"ok","round":4,"last_sync_unix":1})json");
  // With round 5 asked for and the status fixed at round 4, the wait goes through all its polls
  // and gives up. Taking the older "ok" would tell the person that a sync had finished when it had
  // not.
  EXPECT_EQ(a.send(json_literal(R"json({"op":"sync_now"})json"))["message"],
            "Sync started. It is still running; check back in a moment.");
  a.sync_now_answer = ordered_json::object();

  const ordered_json exported = a.send(json_literal(R"json({"op":"export"})json"));
  // This computer confirmed its phrase without saving it to a file, so the one folder shown is the
  // export's.
  ASSERT_EQ(a.shown_folders.size(), 1u);
  EXPECT_EQ(exported["message"], "Exported your encrypted sync data to " + a.shown_folders[0].string() +
                                      ". Your vault key or recovery phrase opens it.");
  EXPECT_EQ(a.daemon_params.back(), (ordered_json{{"dir", a.shown_folders[0].string()}}));
}

// A service that fails (503) for this computer: the look at the account
// keeps no empty list of computers in place of the one it could not read,
// and says in words what happened and what to do.
TEST_F(AccountPageOpsTest, AServiceThatFailsLeavesNoEmptyListOfComputers) {
  PageComputer a(service_, "desk");
  const std::string device = a.activate("fay@example.com");
  // The failure is tied to this device's id and begins only after activation, which needs a
  // working service.
  service_.switches({{"code", kPageSignInCode}, {"down_devices", {device}}});
  const ordered_json active = a.state();
  // value with a default is used because [] on a const object must not be given a missing key. An
  // answer of another shape then fails the check with its text printed.
  EXPECT_EQ(active.value("stage", ""), "active") << active.dump();
  // The key has to be present and null. An empty array would read as an account without computers,
  // and a missing key would hide that the list could not be read.
  EXPECT_TRUE(active.contains("devices") && active["devices"].is_null()) << active.dump();
  const std::string unavailable =
      "The TavelQuorn service is unavailable right now. Try again in a few minutes. (HTTP 503)";
  EXPECT_EQ(active.value("devices_error", ""), unavailable);
  EXPECT_EQ(active.value("note", ""), unavailable);
}

// A computer alone on an account whose other computer has been quiet for
// long asks for a code to start a new vault: a mistyped one keeps the code
// field, since the code is still good at the service.
TEST_F(AccountPageOpsTest, AMistypedCodeForANewVaultKeepsItsField) {
  PageComputer a(service_, "desk");
  const std::string quiet = a.activate("gil@example.com");
  // Moves the first computer's last sign of life back to 2020, which is what leaves the second one
  // with an empty list of others.
  service_.control("device-info", {{"device_id", quiet}, {"info", {{"last_seen_at", "2020-01-01T00:00:00Z"}}}});
  PageComputer b(service_, "laptop");
  const ordered_json alone = b.sign_in("gil@example.com");
  ASSERT_EQ(alone["stage"], "pending") << alone.dump();
  ASSERT_EQ(alone["others"], ordered_json::array()) << alone.dump();
  ASSERT_EQ(b.send(json_literal(R"json({"op":"reset_code_start"})json"))["code_sent"], true);

  const ordered_json mistyped = b.send(json_literal(R"json({"op":"reset_with_code","code":"000000"})json"));
  EXPECT_EQ(mistyped.value("stage", ""), "pending") << mistyped.dump();
  EXPECT_EQ(mistyped.value("code_sent", false), true) << mistyped.dump();
  EXPECT_EQ(mistyped.value("error", ""), "That code isn't right. Check the e-mail and try again. (bad_code)");
  // The same e-mailed code, typed right, is taken (what the reset itself
  // needs of the service is another matter).
  const ordered_json retried = b.send({{"op", "reset_with_code"}, {"code", kPageSignInCode}});
  // Without an error the default is an empty string, in which bad_code is not found, so a reset
  // that succeeds passes just as one that fails for another reason does.
  EXPECT_EQ(retried.value("error", "").find("bad_code"), std::string::npos) << retried.dump();
}

TEST_F(AccountPageOpsTest, AccountResetOnTheServerSignsOutOnce) {
  PageComputer a(service_, "desk");
  a.sign_in("cy@example.com");
  // Signing in alone already gives the computer a device id, so the service can be made to forget
  // it although no vault was created.
  service_.control("forget-device",
                   {{"device_id", account::Account::open(a.folder()).value().state.device_id.value()}});
  // The whole answer is compared. The e-mail is kept after the sign-in is dropped, so it is still
  // there for signing in again.
  EXPECT_EQ(a.state(), (ordered_json(json_literal(R"json({"stage":"signed_out","email":"cy@example.com","message":"This account was reset on the server. Sign in again to continue."})json"))));
  EXPECT_EQ(a.state(), (ordered_json(json_literal(R"json({"stage":"signed_out","email":"cy@example.com"})json"))))
      << "the sign-in was forgotten here, so the next look is plain";
}

TEST_F(AccountPageOpsTest, RevokedDeviceIsShownRemovedWithoutRecordingIt) {
  PageComputer a(service_, "desk");
  const std::string device = a.activate("dee@example.com");
  service_.control("device-info", {{"device_id", device}, {"info", json_literal(R"json({"state":"revoked"})json")}});
  const ordered_json removed = a.state();
  EXPECT_EQ(keys_of(removed), (std::vector<std::string>{"stage", "email", "note"}));
  EXPECT_EQ(removed["stage"], "removed");
  // The service's own error code has to stay visible in the note.
  EXPECT_NE(removed["note"].get<std::string>().find("device_revoked"), std::string::npos) << removed["note"];
  EXPECT_EQ(account::Account::open(a.folder()).value().state.device_state, "active")
      << "the revoked state is this answer's only";

  const ordered_json details = a.send(json_literal(R"json({"op":"details"})json"));
  EXPECT_EQ(keys_of(details), (std::vector<std::string>{"stage", "sync", "local_bytes", "snapshots", "apps",
                                                        "this_device", "partitions", "teams"}));
  EXPECT_TRUE(details["sync"].contains("error")) << "no daemon serves the store folder";
  // The details still name this computer although the service calls it revoked, because the stored
  // sign-in was left as it was.
  EXPECT_EQ(details["this_device"], device);
}

TEST(SignInTokenFromInput, CodesLinksAndTokens) {
  struct Case {
    std::string typed;
    // Nothing here means the input holds no token. An empty string is different: the link has a
    // token parameter, but with no value.
    std::optional<std::string> token;
  };
  // Spaces around a token are trimmed, and tqs without its underscore is no token. In a link the
  // parameter's name must be exactly token, so "tokens" does not count, and it may stand after
  // others, as in "email=...&token=late&x=1", which gives "late". Of two the first wins, and the
  // part before the question mark may be absent.
  const std::vector<Case> cases = {
      {"424242", std::nullopt},
      {"  tqs_abc123  ", "tqs_abc123"},
      {"tqs", std::nullopt},
      {"https://tavelquorn.app/signin?token=xyz", "xyz"},
      {"https://tavelquorn.app/signin?email=a%40b.c&token=late&x=1", "late"},
      {"https://tavelquorn.app/signin?tokens=xyz", std::nullopt},
      {"https://tavelquorn.app/signin?token=", ""},
      {"token=first&token=second", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(sign_in_token_from_input(c.typed), c.token);
  }
}

TEST(SyncState, WaitsForTheRoundItAskedFor) {
  struct Case {
    std::vector<ordered_json> statuses;  // the first read, then one per round
    // How many times sync_status must be read: one read before the request and one for each poll
    // after it.
    size_t reads;
    ordered_json last_state;
    ordered_json asked = ordered_json::object();  // the sync_now answer
    // False when the polls ran out before an answer to the request came, in which case the last
    // status read is still handed back.
    bool answered = true;
  };
  // The first case reads rounds 3, 3, 3 and 4 for a request of round 4, so it takes 4 reads,
  // although the second is an error and the third has a newer time. The second case never leaves
  // round 3: 1 read plus 12 polls make 13, unanswered. Without a round number the change from the
  // first read decides: last_sync_unix 10, 10, 11 ends at the third read. Unavailable ends the
  // wait even when unchanged, while syncing does not.
  const std::vector<Case> cases = {
      // A daemon that names the round answering the request: an earlier
      // round's status is not the answer, whatever its state.
      {{json_literal(R"json({"state":"ok","round":3,"last_sync_unix":10})json"),
        json_literal(R"json({"state":"error","round":3})json"),
        json_literal(R"json({"state":"ok","round":3,"last_sync_unix":11})json"),
        json_literal(R"json({"state":"idle","reason":"removed","round":4})json")},
       4, "idle", json_literal(R"json({"round_asked":4})json")},
      {{json_literal(R"json({"state":"ok","round":3,"last_sync_unix":10})json"),
        json_literal(R"json({"state":"ok","round":3,"last_sync_unix":10})json")},
       13, "ok", json_literal(R"json({"round_asked":4})json"), false},
      {{json_literal(R"json({"state":"unavailable"})json"), json_literal(R"json({"state":"unavailable"})json")}, 2,
       "unavailable"},
      {{json_literal(R"json({"state":"ok","last_sync_unix":10})json"), json_literal(R"json({"state":"ok","last_sync_unix":10})json"),
        json_literal(R"json({"state":"ok","last_sync_unix":11})json")},
       3, "ok"},
      {{json_literal(R"json({"state":"off"})json"), json_literal(R"json({"state":"idle"})json")}, 2, "idle"},
      {{ordered_json(nullptr), json_literal(R"json({"state":"ok","last_sync_unix":5})json")}, 2, "ok"},
      {{json_literal(R"json({"state":"ok"})json"), json_literal(R"json({"state":"syncing"})json")},
       13, "syncing", ordered_json::object(), false},
      // The skip published before the round is not its answer; a new one is.
      {{json_literal(R"json({"state":"idle","reason":"this computer is not active on the vault yet"})json"),
        json_literal(R"json({"state":"idle","reason":"this computer is not active on the vault yet"})json"),
        json_literal(R"json({"state":"ok","last_sync_unix":7})json")},
       3, "ok"},
      {{json_literal(R"json({"state":"ok","last_sync_unix":7})json"), json_literal(R"json({"state":"idle","reason":"not signed in"})json")},
       2, "idle"},
  };
  for (const Case& c : cases) {
    size_t reads = 0;
    int pauses = 0;
    SyncWait wait{[&](const std::string& method) -> Result<ordered_json, std::string> {
                    if (method == "tavelquorn/sync_now") return c.asked;
                    // Once the list is used up its last status repeats, so a case that waits to
                    // the end needs only two entries.
                    const ordered_json& status = c.statuses[std::min(reads, c.statuses.size() - 1)];
                    ++reads;
                    return status;
                  },
                  [&](std::chrono::milliseconds pause) {
                    // At 750 ms a pause, the limit of 12 checked below bounds a real wait to 9
                    // seconds of pauses.
                    EXPECT_EQ(pause, std::chrono::milliseconds(750));
                    ++pauses;
                  }};
    auto outcome = sync_round_asked(wait);
    // An ASSERT, because outcome is dereferenced right below and holds no value on an error.
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(outcome->status["state"], c.last_state);
    EXPECT_EQ(outcome->answered, c.answered) << outcome->status.dump();
    EXPECT_LE(pauses, 12);
  }
  SyncWait refused{[](const std::string& method) -> Result<ordered_json, std::string> {
                     if (method == "tavelquorn/sync_now") return make_err(std::string("no daemon"));
                     return ordered_json::object();
                   },
                   [](std::chrono::milliseconds) {}};
  // When the request itself fails there is nothing to wait for, and the daemon's error comes out
  // word for word.
  EXPECT_EQ(sync_state(refused).error(), "no daemon");
}

TEST(AccountViews, HoursSinceAndMessages) {
  // This is 2023-11-14T22:13:20Z, so the first time below is no time ago. 21:14:20 is 3540 seconds
  // back, short of a full 3600, and counts as 0 hours; a future time is 0 as well, never negative.
  // Text that is not a full date and time gives no value.
  const int64_t now = 1'700'000'000;
  EXPECT_EQ(hours_since("2023-11-14T22:13:20Z", now), 0);
  EXPECT_EQ(hours_since("2023-11-14T21:14:20Z", now), 0) << "59 minutes";
  EXPECT_EQ(hours_since("2023-11-14T20:13:20Z", now), 2);
  EXPECT_EQ(hours_since("2030-01-01T00:00:00Z", now), 0) << "a time in the future";
  EXPECT_EQ(hours_since("yesterday", now), std::nullopt);
  EXPECT_EQ(hours_since("2023-11-14", now), std::nullopt);

  ordered_json view = json_literal(R"json({"stage":"details","message":"old","x":1})json");
  // Compared as text to show the order: an existing message is replaced where it stands, before x,
  // and a new one goes to the end.
  EXPECT_EQ(page_message(view, "new").dump(), R"({"stage":"details","message":"new","x":1})");
  EXPECT_EQ(page_message(json_literal(R"json({"stage":"active"})json"), "hi").dump(), R"({"stage":"active","message":"hi"})");
}

TEST(AccountViews, FolderBytesStopsAtEightLevelsAndNeverFollowsLinks) {
  tq::testing::TempDir dir{"tq-folder-bytes"};
  const fs::path root = dir.path() / "store";
  fs::path deep = root;
  // The file at level n holds n bytes, so the total tells which levels were counted.
  for (int level = 1; level <= 9; ++level) {
    deep /= "d" + std::to_string(level);
    fs::create_directories(deep);
    std::ofstream(deep / "f") << std::string(level, 'x');
  }
  std::ofstream(root / "top") << "1234567890";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "big") << std::string(100000, 'y');
  // One link to a folder and one to a file, both leading to 100000 bytes outside the store.
  // Following either would swamp the 46 bytes expected, while counting level 9 would give 55.
  fs::create_directory_symlink(outside, root / "link");
  fs::create_symlink(outside / "big", root / "big-link");
  // Levels 1 to 8 hold 1 + 2 + ... + 8 bytes; level 9 is too deep.
  EXPECT_EQ(folder_bytes(root), 10u + 36u);
  // No value rather than 0, so a store that is not there can be told from an empty one.
  EXPECT_EQ(folder_bytes(dir.path() / "missing"), std::nullopt);
}

// The recovery phrase's file is there whole or not at all: a full disk
// leaves no cut copy for the person to trust later.
TEST(DocumentsFolder, ANewFileOnAFullDiskLeavesNothing) {
  tq::testing::TempDir dir{"tq-documents"};
  const fs::path disk = dir.path() / "disk";
  tq::testing::SmallDisk small(disk, 64 * 1024);
  // Mounting a disk may not be possible where the tests run, and without a disk that is really
  // full there is nothing to test.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << small.why_not();
  small.fill();
  const fs::path file = disk / "TavelQuorn Recovery Phrase.txt";
  // 16 KiB would fit on an empty disk of 64 KiB, so it is fill that makes this fail.
  const auto failed = write_new_file(file, std::string(16 * 1024, 'w'));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find(file.string()), std::string::npos) << failed.error();
  // symlink_status looks at the name itself, so a link left there, even one leading nowhere, would
  // count as something left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  small.make_room();
  // The same name is used again. As write_new_file refuses a file that exists, this success also
  // shows that the failed try left none.
  ASSERT_TRUE(write_new_file(file, "whole").ok());
  EXPECT_EQ(tq::testing::file_text(file), "whole");
  EXPECT_FALSE(write_new_file(file, "other").ok()) << "an existing file is never replaced";
  EXPECT_EQ(tq::testing::file_text(file), "whole");
}

}  // namespace
}  // namespace tq::account_pages
