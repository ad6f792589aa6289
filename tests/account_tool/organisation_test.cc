// Organisations through the real tool, with two accounts: one creates an
// organisation and invites, the other accepts a pasted invitation link and
// is approved after both compare the same team words (a "no" records
// nothing), then is granted a shared partition by name, has a withdrawal
// made on the web confirmed, and is removed. The words the service
// computes apart must equal the ones the tool shows.
#include <gtest/gtest.h>

#include "account/org_log.h"
#include "account/recovery_phrase.h"
#include "account/teams_folder.h"
#include "account_tool_support.h"
#include "crypto/base64url.h"

namespace tq::account_tool::test {
namespace {

const std::string kPartition = "01J0000000000000000000PART";
const std::string kInvite = "01J00000000000000000INVITE";

class OrganisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.switches({{"code", kCode}});
    ASSERT_EQ(ana_.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
    ASSERT_EQ(bo_.run({"sign-in", "bo@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
  }
  size_t log_length(const std::string& org) { return service_.read("state")["orgs"][org].size(); }
  Json last_entry(const std::string& org) { return service_.read("state")["orgs"][org].back(); }

  AccountService service_;
  ToolComputer ana_{service_, "ana-laptop"};
  ToolComputer bo_{service_, "bo-laptop"};
};

// The organisation id "org create" printed, in parentheses.
std::string org_id_printed(const std::string& out) {
  const std::vector<std::string> id = tq::testing::pattern_search(out, R"(\(([0-9A-Z]{26})\))");
  return id.empty() ? std::string() : id[1];
}

std::string words_after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return text.substr(start, text.find_first_of("\n(", start) - start);
}

TEST_F(OrganisationTest, CreateInviteAcceptApproveGrantAndRemove) {
  const ProgramRun created = ana_.run({"org", "create", "Acme"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string org = org_id_printed(created.out);
  ASSERT_FALSE(org.empty()) << created.out;
  EXPECT_EQ(created.out, "Created Acme (" + org + "). Invite people from https://tavelquorn.app/account/organizations "
                         "or with the API.\n");
  EXPECT_EQ(ana_.run({"orgs"}).out, org + "  Acme  (owner)\n");

  EXPECT_EQ(ana_.run({"org", "invite", org, "bo@example.com"}).out,
            "Invited bo@example.com. Once they accept, approve them with: tavelquorn_account org approve " + org +
                " bo@example.com\n");
  EXPECT_EQ(bo_.run({"orgs"}).out,
            "Invitation " + kInvite + ": join Acme as member (tavelquorn_account org accept " + kInvite + ")\n");

  const ProgramRun accepted =
      bo_.run({"org", "accept", "https://tavelquorn.app/join?from=mail&invite=" + kInvite + "#top"});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  const std::string bo_words = words_after(accepted.out, "they'll see these words: ");
  EXPECT_EQ(accepted.out, "Accepted. Someone who manages Acme approves you in their TavelQuorn app.\nIf they want to "
                          "check it's you, they'll see these words: " + bo_words + "\n");
  EXPECT_EQ(std::count(bo_words.begin(), bo_words.end(), ' '), 5);
  const Json requests = service_.requests();
  bool sent_invite_id = false;
  for (const Json& r : requests) {
    if (r["path"] == "/v1/orgs/invites/accept") sent_invite_id = r["body"] == R"({"invite_id":")" + kInvite + "\"}";
  }
  EXPECT_TRUE(sent_invite_id);
  EXPECT_EQ(bo_.run({"orgs"}).out, org + "  Acme  (member, waiting for approval)\n");

  // Declined at the words: nothing is signed.
  const ProgramRun declined = ana_.run({"org", "approve", org, "BO@example.com"}, "no\n");
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(declined.err, "tavelquorn_account: Not approved. Nothing was recorded.\n");
  EXPECT_EQ(log_length(org), 1u);

  const ProgramRun approved = ana_.run({"org", "approve", org, "BO@example.com"}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.out, "Approving BO@example.com. They should see these team words on their computer:\n\n    " +
                              bo_words + "\n\nDo they match? Type yes to approve: Approved. Team words: " + bo_words +
                              " (they see the same on their computer).\n");
  EXPECT_EQ(log_length(org), 2u);
  EXPECT_EQ(bo_.run({"orgs"}).out, org + "  Acme  (member)\n");

  // A shared partition, created in the log and named by the service.
  {
    account::Account ana = ana_.open();
    account::OrgContext context;
    auto state = account::fetch_org_log(ana, org, context);
    ASSERT_TRUE(state.ok()) << state.error().display();
    ASSERT_TRUE(account::append_org_log(ana, org, *state, "partition", kPartition + " active").ok());
  }
  service_.control("org-detail", {{"org", org}, {"partitions", Json::array({{{"id", kPartition}, {"name", "notes"},
                                                                             {"grants", Json::array()}}})}});
  EXPECT_EQ(ana_.run({"org", "grant", org, "Notes", "bo@example.com", "read"}).err,
            "tavelquorn_account: No shared partition named Notes.\n");
  EXPECT_EQ(ana_.run({"org", "grant", org, "notes", "bo@example.com", "admin"}).err,
            "tavelquorn_account: The access must be read, write or none.\n");
  EXPECT_EQ(log_length(org), 3u);
  EXPECT_EQ(ana_.run({"org", "grant", org, "notes", "bo@example.com", "read"}).out, "Done.\n");
  EXPECT_EQ(last_entry(org)["payload"], kPartition + " " + bo_.account_id() + " read");

  // Bo's own view: the verified log confirms both members and their words.
  const ProgramRun shown = bo_.run({"org", "show", org});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const Json view = Json::parse(shown.out);
  EXPECT_EQ(view["my_log_role"], "member");
  EXPECT_EQ(view["can_manage"], false);
  EXPECT_EQ(view["pending_removals"], Json::array());
  for (const Json& m : view["members"]) {
    EXPECT_EQ(m["in_log"], true);
    if (m["account"] == bo_.account_id()) {
      EXPECT_EQ(m["team_words"].size(), 6u);
    }
  }

  // A withdrawal made on the web is signed into the log once.
  service_.control("org-detail", {{"org", org}, {"partitions", Json::array({{{"id", kPartition}, {"name", "notes"},
      {"grants", Json::array({{{"account", bo_.account_id()}, {"access", "revoked"}}})}}})}});
  EXPECT_EQ(ana_.run({"org", "confirm-removals", org}).out,
            "Recorded 1. Shared partitions get a new key on the next sync.\n");
  EXPECT_EQ(last_entry(org)["payload"], kPartition + " " + bo_.account_id() + " none");
  EXPECT_EQ(ana_.run({"org", "confirm-removals", org}).out,
            "Recorded 0. Shared partitions get a new key on the next sync.\n");
  EXPECT_EQ(bo_.run({"org", "confirm-removals", org}).err,
            "tavelquorn_account: Only an owner or admin can confirm removals.\n");

  const ProgramRun removed = ana_.run({"org", "remove", org, bo_.account_id()});
  EXPECT_EQ(removed.out, "Removed. Their access ends now; shared partitions get a new key.\n");
  const Json entry = last_entry(org);
  EXPECT_EQ(entry["kind"], "member");
  const std::string payload = entry["payload"];
  EXPECT_EQ(payload.substr(0, payload.rfind(' ')), bo_.account_id() + " removed");
  // ... carrying the identity the approval pinned.
  const std::string approval = service_.read("state")["orgs"][org][1]["payload"];
  EXPECT_EQ(payload.substr(payload.rfind(' ')), approval.substr(approval.rfind(' ')));
  EXPECT_EQ(ana_.run({"org", "remove", org, "nobody@example.com"}).err,
            "tavelquorn_account: No member or pending member with the address nobody@example.com.\n");
}

// A service that put another identity in front of the approver would also
// hand the joining member words made from that identity, so both screens
// would agree. The member's words come from its own verified roster
// instead: they match the approver's only for the identity it really has.
TEST_F(OrganisationTest, JoiningMemberMakesItsOwnTeamWords) {
  const ProgramRun created = ana_.run({"org", "create", "Acme"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string org = org_id_printed(created.out);
  ASSERT_FALSE(org.empty()) << created.out;
  ASSERT_EQ(ana_.run({"org", "invite", org, "bo@example.com"}).exit_code, 0);
  const std::string substituted = crypto::encode_base64url(account::Digest32{7});
  service_.switches({{"code", kCode}, {"team_words_for", substituted}});

  const ProgramRun accepted = bo_.run({"org", "accept", kInvite});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  const std::string bo_words = words_after(accepted.out, "they'll see these words: ");
  std::string service_words;
  for (const std::string& w : account::team_words(org, bo_.account_id(), account::Digest32{7})) {
    service_words += (service_words.empty() ? "" : " ") + w;
  }
  EXPECT_NE(bo_words, service_words);

  const ProgramRun declined = ana_.run({"org", "approve", org, "bo@example.com"}, "no\n");
  EXPECT_EQ(words_after(declined.out, "on their computer:\n\n    "), bo_words);
  EXPECT_EQ(std::count(bo_words.begin(), bo_words.end(), ' '), 5);
}

}  // namespace
}  // namespace tq::account_tool::test
