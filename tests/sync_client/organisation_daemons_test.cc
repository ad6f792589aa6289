// An organisation as two people run it, through the account tool and their
// daemons against the loopback account service: Ana creates it and shares a
// partition of hers, invites Bo, who accepts and is approved at the team
// words; Ana grants Bo write access by the partition's name. Bo's computer
// reads Ana's memory and writes one of its own, which reaches Ana's; Ana's
// computer keeps the partition shared round after round. Then Ana removes
// Bo: the partition gets a new key and Bo's computer stops syncing it.
// And a share the account service does not list fails, saying why.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "account_tool/account_tool_support.h"
#include "daemon/daemon_process.h"

namespace tq::sync_client::testing {
namespace {

using account::test::AccountService;
using account_tool::test::kCode;
using account_tool::test::ToolComputer;
using daemon::testing::call_tool;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using tq::testing::ProgramRun;
using Json = nlohmann::ordered_json;

constexpr const char* kAnaNote = "the harbour key hangs behind the chart table";
constexpr const char* kBoNote = "the dinghy's oars are under the forward berth";
constexpr const char* kAfterRemoval = "the new mooring is at pontoon C";
const std::string kInvite = "01J00000000000000000INVITE";

// The organisation id "org create" printed, in parentheses.
std::string org_id_printed(const std::string& out) {
  const std::vector<std::string> id = tq::testing::pattern_search(out, R"(\(([0-9A-Z]{26})\))");
  return id.empty() ? std::string() : id[1];
}

class OrganisationDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.base().empty());
    service_.switches({{"code", kCode}});
    for (auto [sandbox, computer] : {std::pair{&sandbox_ana_, &ana_}, std::pair{&sandbox_bo_, &bo_}}) {
      sandbox->env()["TAVELQUORN_ACCOUNT_DIR"] = computer->folder().string();
      sandbox->env()["TAVELQUORN_API"] = service_.base();
      sandbox->env()["TAVELQUORN_KEYSTORE"] = "file";
      computer->use_daemon(sandbox->data_dir(), sandbox->runtime_base(),
                           sandbox->link_program(std::filesystem::path(TQ_BIN_DIR) / "tavelquorn_account"));
    }
    const std::string answers = std::string(kCode) + "\nyes\nyes\n";
    ASSERT_EQ(ana_.run({"sign-in", "ana@example.com"}, answers).exit_code, 0);
    ASSERT_EQ(bo_.run({"sign-in", "bo@example.com"}, answers).exit_code, 0);
    daemon_ana_ = std::make_unique<DaemonProcess>(sandbox_ana_);
    daemon_bo_ = std::make_unique<DaemonProcess>(sandbox_bo_);
    ASSERT_TRUE(daemon_ana_->wait_until_listening());
    ASSERT_TRUE(daemon_bo_->wait_until_listening());
  }

  // Ana's organisation and her partition "Notes" holding one memory; the
  // organisation's id.
  std::string organisation_with_notes() {
    const Json made = call_tool(sandbox_ana_, "partition_create", {{"display_name", "Notes"}});
    partition_ = made.value("id", "");
    EXPECT_FALSE(partition_.empty()) << made.dump();
    EXPECT_TRUE(call_tool(sandbox_ana_, "remember", {{"text", kAnaNote}, {"partition", "Notes"}}).is_object());
    const ProgramRun created = ana_.run({"org", "create", "Acme"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    return org_id_printed(created.out);
  }

  // One round asked for through the tool; the status it printed.
  static Json sync_now(const ToolComputer& computer) {
    const ProgramRun run = computer.run({"sync-now"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Json::parse(run.out, nullptr, false);
  }

  // Rounds on both computers until `done`; whether it came to hold.
  bool sync_until(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 150; ++attempt) {
      sync_now(ana_);
      sync_now(bo_);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Whether the computer's daemon recalls the memory, in any partition.
  static bool holds(DaemonSandbox& sandbox, const std::string& text) {
    const Json listed = call_tool(sandbox, "list_memories", {{"limit", 50}, {"partition", "all"}});
    return listed.is_object() && listed.dump().find(text) != std::string::npos;
  }

  // The shared log of the partition as the service holds it.
  Json shared_log(const std::string& org) { return service_.read("team")["logs"][org + "/" + partition_]; }

  AccountService service_;
  ToolComputer ana_{service_, "ana-desk"};
  ToolComputer bo_{service_, "bo-laptop"};
  DaemonSandbox sandbox_ana_, sandbox_bo_;
  std::unique_ptr<DaemonProcess> daemon_ana_, daemon_bo_;
  std::string partition_;
};

TEST_F(OrganisationDaemons, AMemberReadsAndWritesThroughTheCommandsUntilRemoved) {
  const std::string org = organisation_with_notes();
  ASSERT_FALSE(org.empty());

  const ProgramRun shared = ana_.run({"org", "share", org, "Notes"});
  ASSERT_EQ(shared.exit_code, 0) << shared.err << daemon_ana_->error_output();
  const Json share_answer = Json::parse(shared.out, nullptr, false);
  EXPECT_EQ(share_answer["team"]["partitions"], 1) << shared.out;
  EXPECT_EQ(share_answer["team"]["errors"], Json::array()) << shared.out;

  ASSERT_EQ(ana_.run({"org", "invite", org, "bo@example.com"}).exit_code, 0);
  const ProgramRun accepted = bo_.run({"org", "accept", kInvite});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  const ProgramRun approved = ana_.run({"org", "approve", org, "bo@example.com"}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  const ProgramRun granted = ana_.run({"org", "grant", org, "Notes", "bo@example.com", "write"});
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  EXPECT_EQ(granted.out, "Done.\n");

  // Bo's computer reads Ana's memory, and what Bo writes there reaches Ana.
  ASSERT_TRUE(sync_until([&] { return holds(sandbox_bo_, kAnaNote); }))
      << daemon_bo_->error_output() << sync_now(bo_).dump();
  ASSERT_TRUE(call_tool(sandbox_bo_, "remember", {{"text", kBoNote}, {"partition", "id:" + partition_}}).is_object());
  ASSERT_TRUE(sync_until([&] { return holds(sandbox_ana_, kBoNote); }))
      << daemon_ana_->error_output() << sync_now(ana_).dump();
  const Json status = sync_now(ana_);
  ASSERT_TRUE(status.is_object() && status["team"].is_object()) << status.dump();
  EXPECT_EQ(status["team"]["errors"], Json::array()) << status.dump();
  const Json before_removal = shared_log(org);
  ASSERT_FALSE(before_removal.empty());
  const int old_key = before_removal.back()["pk_version"];

  // Removed: Ana's next writes go under a new key (so the partition is
  // still shared on her computer, many rounds on), and Bo never gets them.
  const ProgramRun removed = ana_.run({"org", "remove", org, "bo@example.com"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  ASSERT_TRUE(call_tool(sandbox_ana_, "remember", {{"text", kAfterRemoval}, {"partition", "Notes"}}).is_object());
  ASSERT_TRUE(sync_until([&] {
    const Json log = shared_log(org);
    return log.size() > before_removal.size() && log.back()["pk_version"].get<int>() > old_key;
  })) << shared_log(org).dump() << daemon_ana_->error_output();
  // Bo's rounds list the organisation no more (a round reports no team
  // pass then).
  EXPECT_TRUE(sync_until([&] {
    const Json status = sync_now(bo_);
    return status.is_object() && status.value("state", "") == "ok" && status["team"].is_null();
  })) << sync_now(bo_).dump();
  sync_now(bo_);
  EXPECT_FALSE(holds(sandbox_bo_, kAfterRemoval));
  EXPECT_TRUE(holds(sandbox_bo_, kAnaNote)) << "what a member already had stays on their computer";
}

// The service lists none of the organisation's partitions for this
// computer: the share reports that nothing was shared, and fails.
TEST_F(OrganisationDaemons, AShareThatSharedNothingFailsAndSaysWhy) {
  const std::string org = organisation_with_notes();
  ASSERT_FALSE(org.empty());
  service_.switches({{"code", kCode}, {"detail_extra", {{org, {{"partitions", Json::array()}}}}}});
  const ProgramRun shared = ana_.run({"org", "share", org, "Notes"});
  EXPECT_EQ(shared.exit_code, 1) << shared.out;
  EXPECT_EQ(shared.out, "");
  EXPECT_NE(shared.err.find("Nothing was shared: Notes is in the organization's log, but the account service lists "
                            "no shared partition of it that this computer can sync."),
            std::string::npos)
      << shared.err;
}

}  // namespace
}  // namespace tq::sync_client::testing
