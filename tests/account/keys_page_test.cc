// The tray's Keys page program side: each page message against a real
// account folder (its key store files and user-keys.json), the whole state
// answered every time in its fixed member order, names handled in their
// canonical form, the key store put back when the list cannot follow, and
// no value ever in an answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/keystore.h"
#include "account/user_key_hints.h"
#include "account/user_key_list.h"
#include "account/user_key_names.h"
#include "account/user_keys.h"
#include "account_pages/keys_page.h"
#include "common/keystore_where.h"
#include "common/temp_dir.h"
#include "crypto/bytes.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Sends page messages to keys_page_op as text, with an account folder inside a temporary
// directory, and checks the JSON state that comes back. Each test has its own fixture and so its
// own folder; within one test that folder carries the state from message to message. An object
// goes through send, which dumps it for send_text; text that no JSON object could produce goes to
// send_text directly. The raw answer is kept for text searches, and stored reads the key store
// itself, because an answer does not show values.
class KeysPageTest : public ::testing::Test {
 protected:
  ordered_json send_text(const std::string& message) {
    const std::string answer = keys_page_op(folder(), message);
    last_text_ = answer;
    // An answer that is not JSON makes parse throw, which fails the test. ordered_json keeps
    // members in the order of the text, which the order checks rely on; plain json would sort them
    // by name.
    return ordered_json::parse(answer);
  }
  ordered_json send(const ordered_json& message) { return send_text(message.dump()); }

  // Opens the key store afresh on each call, so the result is what the last message left there. A
  // failed read and a missing entry both come back as nullopt.
  std::optional<std::string> stored(const std::string& name) {
    auto keystore = account::Keystore::open(folder());
    auto value = keystore->get(account::key_entry_name(name));
    if (!value.ok() || !value.value()) return std::nullopt;
    return crypto::text_of(value.value()->view());
  }

  // Nothing in the fixture creates this subfolder, so the first message of a test meets an account
  // folder that does not exist yet.
  fs::path folder() const { return root_.path() / "account"; }
  const std::string& last_text() const { return last_text_; }

 private:
  testing::TempDir root_{"tq-keys-page"};
  std::string last_text_;
};

// Takes an object: key() throws on the elements of an array, while null has no elements and gives
// an empty list.
std::vector<std::string> member_names(const ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

TEST_F(KeysPageTest, EveryAnswerIsTheWholeStateInItsOrder) {
  // Empty text, broken JSON, an array, a missing op, an unknown op and an op of the wrong type
  // must all be answered like the plain list in the middle. They share one folder, so a message
  // that left something behind would also upset the ones after it.
  for (const std::string message : {"", "not json", "[1,2]", "{}", R"({"op":"list"})", R"({"op":"frobnicate"})",
                                    R"({"op":7})"}) {
    SCOPED_TRACE(message);
    const ordered_json state = send_text(message);
    // Comparing the whole list of names catches a member that was added, dropped or moved.
    EXPECT_EQ(member_names(state), (std::vector<std::string>{"saved", "where", "sending", "wanted", "allowed", "asks",
                                                             "message", "error"}));
    EXPECT_TRUE(state["message"].is_null());
    EXPECT_TRUE(state["error"].is_null());
    EXPECT_EQ(state["saved"], ordered_json::array());
    EXPECT_EQ(state["sending"], false);
    EXPECT_EQ(state["where"], tq::testing::keys_kept_here());
  }
  EXPECT_FALSE(fs::exists(folder() / "user-keys.json")) << "listing changes nothing";
}

TEST_F(KeysPageTest, SaveUsesTheCanonicalNameAndNeverAnswersTheValue) {
  // The blanks and the lower case in the name, and the blanks and line break around the value, are
  // there to be cleaned away. The \n is a JSON escape inside the raw string, so the page receives
  // a real line break at the end of the value.
  const ordered_json state =
      send(ordered_json(json_literal(R"json({"op":"save","name":"  my_service_token ","value":"  s3cret-value-17 \n","local":true})json")));
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_EQ(state["message"], "MY_SERVICE_TOKEN is saved. It stays on this computer only.");
  ASSERT_EQ(state["saved"].size(), 1u);
  EXPECT_EQ(state["saved"][0]["name"], "MY_SERVICE_TOKEN");
  EXPECT_EQ(state["saved"][0]["local_only"], true);
  EXPECT_EQ(member_names(state["saved"][0]), (std::vector<std::string>{"name", "saved_at", "local_only"}));
  EXPECT_EQ(stored("MY_SERVICE_TOKEN"), "s3cret-value-17") << "stored trimmed, under the upper-case name";
  // Searches the raw text for only the start of the value, so a shortened or masked form that
  // keeps those letters is found too.
  EXPECT_EQ(last_text().find("s3cret"), std::string::npos);
}

TEST_F(KeysPageTest, SaveWarnsWhenTheValueLacksTheVendorsPrefix) {
  const std::string value = "not-a-vendor-key-1234567890";
  // The expected warning comes from the account function itself, so its wording can change without
  // breaking this test; what is fixed here is that it follows the usual sentence after one space.
  const auto warning = account::key_prefix_warning("OPENAI_API_KEY", crypto::bytes_of(value));
  ASSERT_TRUE(warning.has_value()) << "the fixture needs a name with a known vendor";
  const ordered_json state = send(ordered_json{{"op", "save"}, {"name", "OPENAI_API_KEY"}, {"value", value}});
  EXPECT_EQ(state["message"], "OPENAI_API_KEY is saved. " + *warning);
}

TEST_F(KeysPageTest, RefusedValuesAndNamesChangeNothing) {
  struct Case {
    ordered_json message;
    std::string error;
  };
  // A blank value and a missing one share one error. The reserved names are sent in lower case but
  // appear in the error in upper case. The last case shows that a local choice for an unsaved name
  // is an error and adds no entry.
  const std::vector<Case> cases = {
      {json_literal(R"json({"op":"save","name":"SOME_KEY","value":"   "})json"), "The key is empty."},
      {json_literal(R"json({"op":"save","name":"SOME_KEY"})json"), "The key is empty."},
      {{{"op", "save"}, {"name", "SOME_KEY"}, {"value", std::string(961, 'k')}}, "That is too long to be a key."},
      {json_literal(R"json({"op":"save","name":"SOME_KEY","value":"abc\ndef"})json"),
       "That has line breaks or other characters a key can't have. Paste only the key."},
      {json_literal(R"json({"op":"save","name":"path","value":"x"})json"),
       "PATH is a name programs use for their own settings, so it can't be a key. Pick another name."},
      {json_literal(R"json({"op":"dismiss","name":"ld_preload"})json"),
       "LD_PRELOAD is a name programs use for their own settings, so it can't be a key. Pick another name."},
      {json_literal(R"json({"op":"local","name":"NOT_SAVED","on":true})json"), "NOT_SAVED isn't saved here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    const ordered_json state = send(c.message);
    EXPECT_EQ(state["error"], c.error);
    EXPECT_TRUE(state["message"].is_null());
    EXPECT_EQ(state["saved"], ordered_json::array());
  }
  // The state shows only the list, so the key store is looked at separately. One look after the
  // loop covers the four refused saves, which all use SOME_KEY.
  EXPECT_EQ(stored("SOME_KEY"), std::nullopt);
}

TEST_F(KeysPageTest, SavingAgainKeepsOrChangesTheLocalChoice) {
  send(ordered_json(json_literal(R"json({"op":"save","name":"A_KEY","value":"one","local":true})json")));
  ordered_json state = send(ordered_json(json_literal(R"json({"op":"save","name":"A_KEY","value":"two"})json")));
  // The sentence about staying on this computer is absent although the key is still local only:
  // this message carried no "local" of its own.
  EXPECT_EQ(state["message"], "A_KEY is saved.");
  EXPECT_EQ(state["saved"][0]["local_only"], true) << "no \"local\" keeps the key's choice";
  EXPECT_EQ(stored("A_KEY"), "two");
  state = send(ordered_json(json_literal(R"json({"op":"save","name":"A_KEY","value":"two","local":false})json")));
  EXPECT_EQ(state["saved"][0]["local_only"], false);
  // Changes the choice without sending a value, and finds A_KEY from its lower-case spelling.
  state = send(ordered_json(json_literal(R"json({"op":"local","name":"a_key","on":true})json")));
  EXPECT_EQ(state["saved"][0]["local_only"], true);
  EXPECT_EQ(state["message"],
            "This key is now kept on this computer only and won't be sent again. Your other computers keep the copy "
            "they already have until you remove it there. If one of them was lost or stolen, replace the key itself "
            "with the service that issued it.");
  // A missing "on" counts as false here, so the choice goes from true back to false.
  state = send(ordered_json(json_literal(R"json({"op":"local","name":"A_KEY"})json")));
  EXPECT_EQ(state["message"], "A_KEY will be sent to your other computers again.");
  EXPECT_EQ(state["saved"][0]["local_only"], false);
}

TEST_F(KeysPageTest, AListThatCannotBeWrittenPutsTheKeyStoreBack) {
  send(ordered_json(json_literal(R"json({"op":"save","name":"B_KEY","value":"old value"})json")));
  // Without this check the last comparison with the old value could fail for a reason that has
  // nothing to do with putting it back.
  ASSERT_EQ(stored("B_KEY"), "old value");
  // A folder where the list file should be: it can be neither read nor replaced.
  fs::remove(folder() / "user-keys.json");
  // The file has to be removed first, since create_directory fails where a file of that name
  // exists.
  fs::create_directory(folder() / "user-keys.json");
  const ordered_json state = send(ordered_json(json_literal(R"json({"op":"save","name":"B_KEY","value":"new value"})json")));
  EXPECT_TRUE(state["message"].is_null());
  // Only the presence of an error is checked, not its wording.
  EXPECT_FALSE(state["error"].get<std::string>().empty());
  EXPECT_EQ(state["saved"], ordered_json::array()) << "an unreadable list shows empty";
  // First form of putting back: the entry existed before, so its earlier value must be there
  // again, not the new one and not nothing.
  EXPECT_EQ(stored("B_KEY"), "old value");

  // This remove takes away an empty folder and throws if the failed save left anything inside it.
  fs::remove(folder() / "user-keys.json");
  fs::create_directory(folder() / "user-keys.json");
  // Second form of putting back: FRESH_KEY had no earlier value, so undoing the save means
  // removing the entry.
  send(ordered_json(json_literal(R"json({"op":"save","name":"FRESH_KEY","value":"v"})json")));
  EXPECT_EQ(stored("FRESH_KEY"), std::nullopt) << "a new key is taken out again";
}

TEST_F(KeysPageTest, GrantsAsksAndWants) {
  send(ordered_json(json_literal(R"json({"op":"save","name":"C_KEY","value":"v"})json")));
  // Asks and wants are entered through the account functions, as no page message used in these
  // tests creates them.
  ASSERT_TRUE(account::add_program_ask(folder(), "C_KEY", "/usr/bin/bash").ok());
  ASSERT_TRUE(account::add_program_ask(folder(), "C_KEY", "/opt/tool/bin/report-maker").ok());
  ASSERT_TRUE(account::request_user_key(folder(), "D_KEY", "for the weather plugin", "a plugin").ok());

  ordered_json state = send_text(R"({"op":"list"})");
  ASSERT_EQ(state["asks"].size(), 2u);
  // Asks are listed in the order they were added, and the shell is marked risky while the ordinary
  // program after it is not.
  EXPECT_EQ(state["asks"][0], (ordered_json(json_literal(R"json({"name":"C_KEY","program":"/usr/bin/bash","risky":true})json"))));
  EXPECT_EQ(state["asks"][1]["risky"], false);
  ASSERT_EQ(state["wanted"].size(), 1u);
  EXPECT_EQ(member_names(state["wanted"][0]), (std::vector<std::string>{"name", "reason", "asked_at", "asked_by"}));

  // The lower-case name and the blanks around the path must be cleaned before matching, or the
  // grant would not answer the ask entered above.
  const ordered_json allow = json_literal(R"json({"op":"allow","name":"c_key","program":" /opt/tool/bin/report-maker "})json");
  send(allow);
  // By the second time the ask is already gone, yet the answer must be the same as for a first
  // grant.
  state = send(allow);
  EXPECT_EQ(state["message"], "Allowed. That program can now be given C_KEY.");
  ASSERT_EQ(state["allowed"].size(), 1u) << "allowing twice keeps one grant";
  EXPECT_EQ(state["allowed"][0]["program"], "/opt/tool/bin/report-maker");
  EXPECT_EQ(member_names(state["allowed"][0]), (std::vector<std::string>{"name", "program", "at"}));
  // Two asks were entered and one was answered, so the one for bash remains; the delete at the end
  // depends on it.
  ASSERT_EQ(state["asks"].size(), 1u) << "the answered ask is gone";

  // No ask for this program is waiting any more, so this deny acts on the grant alone.
  state = send(ordered_json(json_literal(R"json({"op":"deny","name":"C_KEY","program":"/opt/tool/bin/report-maker"})json")));
  EXPECT_EQ(state["message"], "That program can't use C_KEY.");
  EXPECT_EQ(state["allowed"], ordered_json::array()) << "deny withdraws the grant";

  state = send(ordered_json(json_literal(R"json({"op":"dismiss","name":"d_key"})json")));
  EXPECT_EQ(state["message"], "Okay, not adding D_KEY.");
  EXPECT_EQ(state["wanted"], ordered_json::array());

  state = send(ordered_json(json_literal(R"json({"op":"delete","name":"C_KEY"})json")));
  EXPECT_EQ(state["message"], "C_KEY is removed.");
  EXPECT_EQ(state["saved"], ordered_json::array());
  // The ask for bash was never answered, so the empty list shows that removing a key also drops
  // its open asks.
  EXPECT_EQ(state["asks"], ordered_json::array());
  EXPECT_EQ(stored("C_KEY"), std::nullopt);
}

TEST_F(KeysPageTest, SendingChoiceIsTheFile) {
  ordered_json state = send(ordered_json(json_literal(R"json({"op":"send","on":"yes"})json")));
  EXPECT_EQ(state["sending"], false) << "only the boolean true turns it on";
  EXPECT_TRUE(state["message"].is_null()) << "a message whose \"on\" is no boolean is no message";
  // The choice is on exactly while this file exists, so each step compares "sending" with the
  // file. Its content is not checked.
  EXPECT_FALSE(fs::exists(folder() / "synced-keys-send"));
  state = send(ordered_json(json_literal(R"json({"op":"send","on":true})json")));
  EXPECT_EQ(state["sending"], true);
  EXPECT_EQ(state["message"],
            "Your keys will be sealed and sent to your other computers, except those marked This computer only.");
  EXPECT_TRUE(fs::exists(folder() / "synced-keys-send"));
  state = send(ordered_json(json_literal(R"json({"op":"send","on":false})json")));
  EXPECT_EQ(state["sending"], false);
  EXPECT_EQ(state["message"], "Keys will no longer be sent from this computer. Keys already sent stay where they are.");
  EXPECT_FALSE(fs::exists(folder() / "synced-keys-send"));
}

// A message that reads two ways, or not the way the page meant it, is no
// message: it is answered like "list" and changes nothing.
TEST_F(KeysPageTest, MessagesTheStrictRulesRefuseChangeNothing) {
  // The members of a valid save without their braces, so a case can put its fault before or after
  // them. With the first case the text becomes
  // {"op":"save","name":"SOME_KEY","value":"v1","value":"v2"}. The cases must be raw text: an
  // ordered_json cannot hold a member twice, and dump throws on a string that is not UTF-8.
  const std::string save = R"("op":"save","name":"SOME_KEY","value":"v1")";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a key given twice", "{" + save + R"(,"value":"v2"})"},
      {"an operation given twice", R"({"op":"list",)" + save + "}"},
      {"a repeated unknown member", "{" + save + R"(,"note":1,"note":2})"},
      {"text after the message", "{" + save + "} x"},
      {"a second message after it", "{" + save + "}{}"},
      {"a value that is no string", R"({"op":"save","name":"SOME_KEY","value":7})"},
      {"a name that is no string", R"({"op":"save","name":["SOME_KEY"],"value":"v1"})"},
      {"a local choice that is no boolean", "{" + save + R"(,"local":"yes"})"},
      {"the fields as an array", R"(["save","SOME_KEY","",true,false,"v1"])"},
      {"a string that is not UTF-8", "{" + save + ",\"program\":\"\xff\"}"},
      {"a message past its size", "{" + save + R"(,"pad":")" + std::string(16 << 10, 'p') + "\"}"},
  };
  for (const auto& [what, message] : cases) {
    SCOPED_TRACE(what);
    const ordered_json state = send_text(message);
    // Null in both members is the answer to a list: a refused message is not reported as an error
    // either.
    EXPECT_TRUE(state["message"].is_null()) << state.dump();
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    EXPECT_EQ(state["saved"], ordered_json::array());
  }
  EXPECT_EQ(stored("SOME_KEY"), std::nullopt);

  // The same message without its fault is taken, escapes and all.
  const ordered_json state = send_text(R"({"op":"save","name":"SOME_KEY","value":"v\u0031\/x","pad":"p"})");
  // An unknown member given once, here "pad", is accepted; above, "note" was refused for being
  // repeated and "pad" for its 16384 characters.
  EXPECT_EQ(state["message"], "SOME_KEY is saved.");
  EXPECT_EQ(stored("SOME_KEY"), "v1/x");
}

}  // namespace
}  // namespace tq::account_pages
