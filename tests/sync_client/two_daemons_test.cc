// Sync end to end: two real daemons, each on its own data folder and its
// own account folder of one account, against the loopback account service.
// A memory remembered on A is recalled on B; a forget travels back; a
// partition kept local-only on A never appears in any blob the service
// stored (the test opens every blob with the vault key); an upload that
// loses the race to another append is pulled and pushed again; and A
// killed with SIGKILL in the middle of a round converges with B after its
// restart. A computer that changed nothing and is stopped or killed comes
// back without overwriting an edit another computer had not uploaded yet,
// and so does one restored from a backup or started without its journal,
// also when a share or a partition kept local turns its sync on. A backup
// taken with the daemon stopped keeps which partitions sync; restored from
// one that does not say, the status tells that nothing syncs until chosen.
// Two computers paired by a person through the account tool (sign-in, the
// six words, approval) sync through their daemons, and two made active
// through the Account page's operations or the account tool's commands sync
// without being asked to.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "account/user_key_sending.h"
#include "account_tool/account_tool_support.h"
#include "account/user_keys.h"
#include "account_pages/account_page_ops.h"
#include "account_pages/sign_in.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "common/text_patterns.h"
#include "common/temp_dir.h"
#include "state/sync_reports.h"
#include "sync/sync_status.h"
#include "crypto/base64url.h"
#include "daemon/daemon_process.h"
#include "sync_accounts.h"
#include "sync_frames/sealed_batch.h"

namespace tq::sync_client::testing {
namespace {

using daemon::testing::call_tool;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using daemon::testing::initialize_request;
using daemon::testing::start_client;

// The whole answer of one administration method on a session of the
// daemon's own programs, or null when none came.
nlohmann::json method_answer(DaemonSandbox& sandbox, const std::string& method,
                             const nlohmann::json& params = nlohmann::json::object()) {
  static int calls = 0;
  const std::filesystem::path out = sandbox.root() / ("method-" + std::to_string(++calls) + ".out");
  const std::string request =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}}.dump();
  auto child = start_client(sandbox,
                            {initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})", request},
                            out);
  if (!child) return nullptr;
  (void)child->wait();
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("id", 0) == 2) return answer;
  }
  return nullptr;
}

// One administration method's result, or null.
nlohmann::json call_method(DaemonSandbox& sandbox, const std::string& method,
                           const nlohmann::json& params = nlohmann::json::object()) {
  const nlohmann::json answer = method_answer(sandbox, method, params);
  if (!answer.is_object()) {
    ADD_FAILURE() << method << ": no answer";
    return nullptr;
  }
  if (answer.contains("error")) ADD_FAILURE() << method << ": " << answer.dump();
  return answer.value("result", nlohmann::json());
}

// The whole answer line of one tool call.
std::string raw_tool(DaemonSandbox& sandbox, const std::string& tool, const nlohmann::json& arguments) {
  static int calls = 0;
  const std::filesystem::path out = sandbox.root() / ("raw-" + std::to_string(++calls) + ".out");
  auto child = start_client(sandbox,
                            {initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             daemon::testing::tool_call(2, tool, arguments)},
                            out);
  if (!child) return "";
  (void)child->wait();
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all;
}

// Every live memory's text, sorted.
std::vector<std::string> texts(DaemonSandbox& sandbox) {
  const nlohmann::json listed = call_tool(sandbox, "list_memories", {{"limit", 50}, {"partition", "all"}});
  std::vector<std::string> out;
  EXPECT_TRUE(listed.is_object()) << raw_tool(sandbox, "list_memories", {{"limit", 50}, {"partition", "all"}});
  if (!listed.is_object()) return out;
  for (const auto& m : listed.value("memories", nlohmann::json::array())) out.push_back(m.value("text", ""));
  std::sort(out.begin(), out.end());
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Wakes the sync thread until a round's status meets `done`; the last
// status. A round that fails is a test failure.
nlohmann::json sync_until(DaemonSandbox& sandbox, const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json status;
  for (int attempt = 0; attempt < 150; ++attempt) {
    status = call_method(sandbox, "tavelquorn/sync_now");
    if (status.value("state", "") == "ok" && done(status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "sync never got there; last status: " << status.dump();
  return status;
}

class TwoDaemons : public SyncAccounts {
 protected:
  void SetUp() override {
    SyncAccounts::SetUp();
    sandbox_a.env()["TAVELQUORN_ACCOUNT_DIR"] = a.dir.path().string();
    sandbox_b.env()["TAVELQUORN_ACCOUNT_DIR"] = b.dir.path().string();
  }

  std::unique_ptr<DaemonProcess> start(DaemonSandbox& sandbox) {
    auto daemon = std::make_unique<DaemonProcess>(sandbox);
    EXPECT_TRUE(daemon->wait_until_listening());
    return daemon;
  }


  // Runs rounds until one completes after this call (its report then says
  // what that round did).
  nlohmann::json next_round(DaemonSandbox& sandbox) {
    const uint64_t before = call_method(sandbox, "tavelquorn/sync_status").value("last_sync_unix", uint64_t{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return sync_until(sandbox, [&](const nlohmann::json& s) { return s.value("last_sync_unix", uint64_t{0}) > before; });
  }

  // How many entries of the account's log the device appended.
  int entries_by(const std::string& device) {
    int count = 0;
    const Json state = sync_state();
    for (const auto& entry : state["logs"][kAccount])
      if (entry.value("author", "") == device) ++count;
    return count;
  }

  // Every batch the service stored, opened with the vault key, as JSON text.
  std::vector<std::string> opened_blobs() {
    std::vector<std::string> out;
    const Json state = sync_state();
    for (const auto& [sha, blob] : state["blobs"].items()) {
      const auto bytes = crypto::decode_base64url(blob.get<std::string>());
      EXPECT_TRUE(bytes);
      auto opened = sync_frames::decrypt_sync_batch({{1, log.vault_key(1)}}, kAccount, *bytes);
      EXPECT_TRUE(opened.ok()) << opened.error().display();
      std::string all;
      for (const records::SyncOp& op : opened->ops) all += records::write_sync_op(op) + "\n";
      out.push_back(all);
    }
    return out;
  }

  DaemonSandbox sandbox_a, sandbox_b;
};

constexpr char kKettle[] = "the kettle lives on the second shelf";

TEST_F(TwoDaemons, ARememberTravelsToBAndAForgetTravelsBack) {
  auto daemon_a = start(sandbox_a);
  const nlohmann::json remembered = call_tool(sandbox_a, "remember", {{"text", kKettle}});
  ASSERT_TRUE(remembered.is_object()) << remembered.dump() << daemon_a->error_output();
  const std::string key = remembered.value("key", "");
  ASSERT_FALSE(key.empty()) << remembered.dump();
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });

  auto daemon_b = start(sandbox_b);
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  ASSERT_TRUE(holds(texts(sandbox_b), kKettle));
  const nlohmann::json recalled = call_tool(sandbox_b, "recall", {{"query", "kettle shelf"}, {"partition", "all"}});
  EXPECT_NE(recalled.dump().find(kKettle), std::string::npos) << recalled.dump();

  ASSERT_TRUE(call_tool(sandbox_b, "forget", {{"key", key}}).is_object());
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  EXPECT_FALSE(holds(texts(sandbox_a), kKettle));
}

TEST_F(TwoDaemons, ALocalOnlyPartitionNeverReachesAnyBlob) {
  auto daemon_a = start(sandbox_a);
  ASSERT_FALSE(call_tool(sandbox_a, "partition_create", {{"display_name", "Private"}}).is_null());
  const nlohmann::json marked = call_method(sandbox_a, "tavelquorn/sync_local_only", {{"partition", "Private"}});
  ASSERT_EQ(marked.value("local_only", false), true) << marked.dump();
  // The marker holds spaces so that no key, session id or base64 vector can hold it by chance.
  constexpr char kSecret[] = "the door code is 4711";
  call_tool(sandbox_a, "remember", {{"text", kSecret}, {"partition", "Private"}});
  call_tool(sandbox_a, "remember", {{"text", kKettle}});
  const nlohmann::json status =
      sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });

  const std::vector<std::string> blobs = opened_blobs();
  ASSERT_FALSE(blobs.empty()) << status.dump();
  bool kettle = false;
  for (const std::string& blob : blobs) {
    EXPECT_EQ(blob.find("door code"), std::string::npos) << blob;
    EXPECT_EQ(blob.find("Private"), std::string::npos) << blob;
    kettle = kettle || blob.find("kettle") != std::string::npos;
  }
  EXPECT_TRUE(kettle);
}

TEST_F(TwoDaemons, AnUploadThatLosesTheRaceIsPulledAndPushedAgain) {
  auto daemon_a = start(sandbox_a);
  auto daemon_b = start(sandbox_b);
  call_tool(sandbox_b, "remember", {{"text", "the sprint ends on Friday"}});
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });

  service.switches({{"sync_conflicts", 1}});
  call_tool(sandbox_a, "remember", {{"text", kKettle}});
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  EXPECT_TRUE(holds(texts(sandbox_a), "the sprint ends on Friday"));

  // A's first append was refused; the round pulled again and appended
  // after B's entry.
  int appends_by_a = 0;
  for (const auto& request : service.requests()) {
    if (request["method"] != "POST" || request["path"] != "/v1/sync/entries") continue;
    for (const auto& header : request["headers"]) {
      if (header[0] == "X-TQ-Device" && header[1] == a.device.id()) ++appends_by_a;
    }
  }
  EXPECT_EQ(appends_by_a, 2);
  const Json log = sync_state()["logs"][kAccount];
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["author"], b.device.id());
  EXPECT_EQ(log[1]["author"], a.device.id());

  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  EXPECT_TRUE(holds(texts(sandbox_b), kKettle));
}

TEST_F(TwoDaemons, AKilledInTheMiddleOfARoundConvergesAfterItsRestart) {
  auto daemon_b = start(sandbox_b);
  {
    auto daemon_a = start(sandbox_a);
    call_tool(sandbox_a, "remember", {{"text", kKettle}});
    call_tool(sandbox_a, "remember", {{"text", "the sprint ends on Friday"}});
    // The storage upload hangs, so the kill lands inside the round.
    service.switches({{"storage_put_delay", 5}});
    (void)call_method(sandbox_a, "tavelquorn/sync_now");
    for (int i = 0; i < 100 && sync_state()["puts"].empty() && service.requests().dump().find("/v1/sync/uploads") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon_a->signal(SIGKILL);
    ASSERT_TRUE(daemon_a->wait(std::chrono::seconds(30)).has_value());
  }
  service.switches(Json::object());
  EXPECT_TRUE(sync_state()["logs"][kAccount].empty());

  auto daemon_a = start(sandbox_a);
  call_tool(sandbox_a, "remember", {{"text", "the boiler is serviced in May"}});
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  const std::vector<std::string> on_a = texts(sandbox_a);
  ASSERT_EQ(on_a.size(), 3u);
  sync_until(sandbox_b, [&](const nlohmann::json&) { return texts(sandbox_b) == on_a; });
  EXPECT_EQ(texts(sandbox_b), on_a);
}

TEST_F(TwoDaemons, ASavedKeyFollowsTheAccountToTheOtherDaemonsComputer) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  account::UserKeys keys_a = account::UserKeys::open(a.dir.path());
  ASSERT_TRUE(keys_a.store_value("OPENAI_API_KEY", crypto::bytes_of("sk-travels"), account::LocalChoice::kKeep).ok());
  auto daemon_a = start(sandbox_a);
  auto daemon_b = start(sandbox_b);
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].contains("keys"); });
  account::UserKeys keys_b = account::UserKeys::open(b.dir.path());
  sync_until(sandbox_b, [&](const nlohmann::json&) {
    auto value = keys_b.value("OPENAI_API_KEY");
    return value.ok() && value->has_value() && crypto::text_of((*value)->view()) == "sk-travels";
  });
}

TEST_F(TwoDaemons, AShutdownInTheMiddleOfARoundWaitsOnlyABoundedTimeForTheSyncThread) {
  auto daemon_a = start(sandbox_a);
  call_tool(sandbox_a, "remember", {{"text", kKettle}});
  // The upload hangs far longer than any shutdown takes, even on a machine
  // busy with other work, so an exit before it ends shows the bound.
  service.switches({{"storage_put_delay", 180}});
  (void)call_method(sandbox_a, "tavelquorn/sync_now");
  for (int i = 0; i < 200 && service.requests().dump().find("/v1/sync/uploads") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  daemon_a->signal(SIGTERM);
  const auto ended = daemon_a->wait(std::chrono::seconds(150));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(150));
  EXPECT_TRUE(daemon_a->said("sync thread still busy after 5s")) << daemon_a->error_output();
  EXPECT_TRUE(sync_state()["logs"][kAccount].empty());
}

// The name a daemon shows for a partition id; empty when it has none.
std::string partition_name(DaemonSandbox& sandbox, const std::string& id) {
  const nlohmann::json listed = call_tool(sandbox, "partition_list", nlohmann::json::object());
  if (!listed.is_object()) return "";
  for (const auto& p : listed.value("partitions", nlohmann::json::array()))
    if (p.value("id", "") == id) return p.value("display_name", "");
  return "";
}

// How an A that changed nothing goes away before it starts again.
struct RestartCase {
  const char* name;
  int signal;
  bool reseeds;  // a kill leaves the journal open, so the next start reseeds
};

class RestartedDaemon : public TwoDaemons, public ::testing::WithParamInterface<RestartCase> {};

// B renames a partition while it cannot reach the service; meanwhile A,
// which changed nothing, is stopped or killed, starts again and syncs
// first. B's rename, uploaded afterwards, is what both computers end with.
TEST_P(RestartedDaemon, AnEditMadeElsewhereSurvivesTheRestartOfAComputerThatChangedNothing) {
  auto daemon_a = start(sandbox_a);
  auto daemon_b = start(sandbox_b);
  const nlohmann::json made = call_tool(sandbox_a, "partition_create", {{"display_name", "Garden"}});
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}, {"partition", "Garden"}}).is_object());
  sync_until(sandbox_a, [&](const nlohmann::json&) { return entries_by(a.device.id()) >= 1; });
  sync_until(sandbox_b, [&](const nlohmann::json&) { return partition_name(sandbox_b, id) == "Garden"; });

  service.switches({{"down_devices", {b.device.id()}}});
  const nlohmann::json renamed =
      call_tool(sandbox_b, "partition_rename", {{"id", id}, {"display_name", "Orchard"}});
  ASSERT_EQ(renamed.value("display_name", ""), "Orchard") << renamed.dump();

  daemon_a->signal(GetParam().signal);
  ASSERT_TRUE(daemon_a->wait(std::chrono::seconds(60)).has_value());
  const int before_restart = entries_by(a.device.id());
  daemon_a = start(sandbox_a);
  EXPECT_EQ(daemon_a->said("did not close its sync journal cleanly"), GetParam().reseeds)
      << daemon_a->error_output();
  const nlohmann::json first = sync_until(sandbox_a, [](const nlohmann::json&) { return true; });
  if (!GetParam().reseeds) {
    EXPECT_EQ(entries_by(a.device.id()), before_restart) << "a restart that changed nothing uploads nothing; "
                                                         << first.dump();
  }

  service.switches(Json::object());
  sync_until(sandbox_b, [&](const nlohmann::json&) { return entries_by(b.device.id()) >= 1; });
  sync_until(sandbox_a, [&](const nlohmann::json&) { return partition_name(sandbox_a, id) == "Orchard"; });
  EXPECT_EQ(partition_name(sandbox_a, id), "Orchard");
  sync_until(sandbox_b, [](const nlohmann::json&) { return true; });
  EXPECT_EQ(partition_name(sandbox_b, id), "Orchard");
}

INSTANTIATE_TEST_SUITE_P(StopKinds, RestartedDaemon,
                         ::testing::Values(RestartCase{"Sigterm", SIGTERM, false},
                                           RestartCase{"Sigkill", SIGKILL, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// The sync journal of a daemon's store.
std::filesystem::path journal_of(DaemonSandbox& sandbox) {
  for (const auto& found : std::filesystem::recursive_directory_iterator(sandbox.data_dir()))
    if (found.path().filename() == "sync_journal.jsonl") return found.path();
  ADD_FAILURE() << "no sync journal under " << sandbox.data_dir();
  return {};
}

// Both daemons running and a partition made on A and synced to B, for the
// cases that change it on one computer and look for it on the other.
class PairedPartition : public TwoDaemons {
 protected:
  // Starts both daemons and makes the partition on A, synced to B; its id.
  std::string paired_partition(const std::string& name) {
    daemon_a = start(sandbox_a);
    daemon_b = start(sandbox_b);
    const nlohmann::json made = call_tool(sandbox_a, "partition_create", {{"display_name", name}});
    const std::string id = made.value("id", "");
    EXPECT_FALSE(id.empty()) << made.dump();
    sync_until(sandbox_a, [&](const nlohmann::json&) { return entries_by(a.device.id()) >= 1; });
    sync_until(sandbox_b, [&](const nlohmann::json&) { return partition_name(sandbox_b, id) == name; });
    return id;
  }

  std::unique_ptr<DaemonProcess> daemon_a, daemon_b;
};

// A renames a partition both computers hold while its journal line for the
// rename is lost: the new name must still end up on both, although it sorts
// before the old one (on equal times the tie rule keeps the name that sorts
// last, on each computer alike).
class LostRenameLine : public PairedPartition {
 protected:
  static constexpr char kOld[] = "Zebra before the journal failed";
  static constexpr char kNew[] = "Aardvark while the journal could not be written";


  void rename_on_a(const std::string& id) {
    const nlohmann::json renamed = call_tool(sandbox_a, "partition_rename", {{"id", id}, {"display_name", kNew}});
    ASSERT_EQ(renamed.value("display_name", ""), kNew) << renamed.dump();
  }

  void expect_both_hold_the_new_name(const std::string& id) {
    sync_until(sandbox_a, [](const nlohmann::json&) { return true; });
    sync_until(sandbox_b, [&](const nlohmann::json&) { return partition_name(sandbox_b, id) == kNew; });
    sync_until(sandbox_a, [](const nlohmann::json&) { return true; });
    EXPECT_EQ(partition_name(sandbox_a, id), kNew);
    EXPECT_EQ(partition_name(sandbox_b, id), kNew);
  }
};

TEST_F(LostRenameLine, ARenameMadeWhileTheJournalIsGoneReachesTheOtherComputer) {
  const std::string id = paired_partition(kOld);
  ASSERT_TRUE(std::filesystem::remove(journal_of(sandbox_a)));
  rename_on_a(id);
  EXPECT_TRUE(daemon_a->said("sync journal append failed")) << daemon_a->error_output();
  expect_both_hold_the_new_name(id);
}

TEST_F(LostRenameLine, ARenameWhoseLineAKillLostReachesTheOtherComputerAfterTheRestart) {
  const std::string id = paired_partition(kOld);
  const std::filesystem::path journal = journal_of(sandbox_a);
  const std::string before_rename = tq::testing::file_text(journal);
  rename_on_a(id);
  daemon_a->signal(SIGKILL);
  ASSERT_TRUE(daemon_a->wait(std::chrono::seconds(60)).has_value());
  // What a kill between the rename's commit and its journal line leaves:
  // the rename on disk, the journal without its line.
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << before_rename;
  daemon_a = start(sandbox_a);
  EXPECT_TRUE(daemon_a->said("did not close its sync journal cleanly")) << daemon_a->error_output();
  EXPECT_EQ(partition_name(sandbox_a, id), kNew);
  expect_both_hold_the_new_name(id);
}

// A method's answer as an object; none (already a test failure) as an
// empty one.
nlohmann::json status_object(nlohmann::json answer) {
  return answer.is_object() ? std::move(answer) : nlohmann::json::object();
}

// The store's sync status read between rounds, as `sync-status` shows it.
nlohmann::json local_status(DaemonSandbox& sandbox) {
  return status_object(call_method(sandbox, "tavelquorn/sync_status")).value("local", nlohmann::json::object());
}

// Wakes the sync thread once and waits for the round it runs, without
// waking it again: the status that round published.
nlohmann::json one_round(DaemonSandbox& sandbox) {
  const uint64_t before =
      status_object(call_method(sandbox, "tavelquorn/sync_status")).value("last_sync_unix", uint64_t{0});
  // The round's status then names a later second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  nlohmann::json status = status_object(call_method(sandbox, "tavelquorn/sync_now"));
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (status.value("last_sync_unix", uint64_t{0}) > before || status.value("state", "") == "error") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = status_object(call_method(sandbox, "tavelquorn/sync_status"));
  }
  ADD_FAILURE() << "no round ended; last status: " << status.dump();
  return status;
}

// One run of a program of the installation, on the sandbox's environment;
// its exit code (-1 when it did not exit), standard error in `err`.
int run_program(DaemonSandbox& sandbox, const std::string& name, std::vector<std::string> args, std::string* err) {
  static int runs = 0;
  const std::filesystem::path out = sandbox.root() / (name + "-" + std::to_string(++runs) + ".out");
  const std::filesystem::path err_path = sandbox.root() / (name + "-" + std::to_string(runs) + ".err");
  platform::SpawnOptions options;
  options.program = sandbox.link_program(std::filesystem::path(TQ_BIN_DIR) / name);
  options.args = std::move(args);
  options.env = sandbox.env_list();
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::to_file(out);
  options.stderr_redirect = platform::StdioRedirect::to_file(err_path);
  auto child = platform::spawn_process(options);
  if (!child.ok()) return -1;
  auto status = child.value().wait_for(std::chrono::seconds(180));
  *err = tq::testing::file_text(out) + tq::testing::file_text(err_path);
  if (!status.ok() || !status.value() || status.value()->kind != platform::ExitStatus::Kind::kExited) return -1;
  return status.value()->code;
}

// The computer's disk is lost, and the newest snapshot in `dest` is
// restored in its place: the restore's exit code, and what it said in
// `said`.
int restore_in_place(DaemonSandbox& sandbox, const std::filesystem::path& dest, const std::filesystem::path& key,
                     std::string* said) {
  std::filesystem::rename(sandbox.data_dir(), sandbox.root() / "lost-disk");
  return run_program(sandbox, "tavelquorn_backup",
                     {"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot", "latest", "--into",
                      sandbox.data_dir().string()},
                     said);
}

// A backup of a computer whose daemon is stopped, which the backup tool
// takes from the store folder itself, restored in place of its lost disk;
// what the restore said. `age`, when given, makes the snapshot one of an
// older TavelQuorn and names the folder it now lies in.
std::string direct_backup_restored(
    DaemonSandbox& sandbox, const std::function<std::filesystem::path(const std::filesystem::path&)>& age = nullptr) {
  const std::filesystem::path key = sandbox.root() / "keys" / "backup.key";
  std::filesystem::path dest = sandbox.root() / "backups";
  std::string said;
  EXPECT_EQ(run_program(sandbox, "tavelquorn_backup", {"keygen", key.string()}, &said), 0) << said;
  EXPECT_EQ(run_program(sandbox, "tavelquorn_backup",
                        {"snapshot", "--store-dir", sandbox.data_dir().string(), "--dest", dest.string(), "--key-file",
                         key.string()},
                        &said),
            0)
      << said;
  EXPECT_NE(said.find("direct-store fallback, no daemon listening"), std::string::npos) << said;
  if (age) dest = age(dest);
  EXPECT_EQ(restore_in_place(sandbox, dest, key, &said), 0) << said;
  return said;
}

// A store that turns sync on again while the account already has a history:
// B renames a partition both hold, and A then comes back without the sync
// state that knew of it. A's older copy of the partition must not beat B's
// rename, and what A changes afterwards still reaches B.
class SyncTurnedOnAgain : public PairedPartition {
 protected:
  static constexpr char kOld[] = "Garden";
  static constexpr char kNew[] = "Orchard";


  void stop_a() {
    daemon_a->signal(SIGTERM);
    ASSERT_TRUE(daemon_a->wait(std::chrono::seconds(60)).has_value());
  }

  // B renames; both computers sync it.
  void rename_on_b(const std::string& id) {
    const nlohmann::json renamed = call_tool(sandbox_b, "partition_rename", {{"id", id}, {"display_name", kNew}});
    ASSERT_EQ(renamed.value("display_name", ""), kNew) << renamed.dump();
    sync_until(sandbox_b, [&](const nlohmann::json&) { return entries_by(b.device.id()) >= 1; });
  }

  // A's first rounds after its start: done once A owes no reseed and has
  // nothing pending; then B's round, then A's again.
  void settle(const std::string& id) {
    sync_until(sandbox_a, [&](const nlohmann::json&) {
      const nlohmann::json local = local_status(sandbox_a);
      return local.value("needs_reseed", true) == false && local.value("pending", 1) == 0;
    });
    sync_until(sandbox_b, [](const nlohmann::json&) { return true; });
    sync_until(sandbox_a, [](const nlohmann::json&) { return true; });
    EXPECT_EQ(partition_name(sandbox_a, id), kNew) << daemon_a->error_output();
    EXPECT_EQ(partition_name(sandbox_b, id), kNew) << daemon_b->error_output();
  }

  // A change made on A now reaches B.
  void a_change_reaches_b() {
    ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}}).is_object());
    sync_until(sandbox_a, [&](const nlohmann::json&) { return local_status(sandbox_a).value("pending", 1) == 0; });
    sync_until(sandbox_b, [&](const nlohmann::json&) { return holds(texts(sandbox_b), kKettle); });
    EXPECT_TRUE(holds(texts(sandbox_b), kKettle));
  }
};

TEST_F(SyncTurnedOnAgain, AStoreRestoredFromABackupTakenBeforeARenameElsewhereEndsWithTheRename) {
  const std::string id = paired_partition(kOld);
  const std::filesystem::path key = sandbox_a.root() / "keys" / "backup.key";
  const std::filesystem::path dest = sandbox_a.root() / "backups";
  std::string said;
  ASSERT_EQ(run_program(sandbox_a, "tavelquorn_backup", {"keygen", key.string()}, &said), 0) << said;
  // Taken through A's daemon, the snapshot carries which partitions sync.
  ASSERT_EQ(run_program(sandbox_a, "tavelquorn_backup",
                        {"snapshot", "--store-dir", sandbox_a.data_dir().string(), "--dest", dest.string(),
                         "--key-file", key.string()},
                        &said),
            0)
      << said;
  rename_on_b(id);
  sync_until(sandbox_a, [&](const nlohmann::json&) { return partition_name(sandbox_a, id) == kNew; });

  // A's disk is lost; A runs on what the restore wrote.
  ASSERT_NO_FATAL_FAILURE(stop_a());
  ASSERT_EQ(restore_in_place(sandbox_a, dest, key, &said), 0) << said;
  ASSERT_FALSE(std::filesystem::exists(sandbox_a.data_dir() / "sync_journal.jsonl"));
  ASSERT_FALSE(std::filesystem::exists(sandbox_a.data_dir() / "sync_meta.json"));
  daemon_a = start(sandbox_a);
  ASSERT_EQ(partition_name(sandbox_a, id), kOld) << "the backup holds the name before the rename";
  settle(id);
  a_change_reaches_b();
}

// What a backup made with A's daemon stopped and restored in place of A's
// lost disk leaves: the snapshot is the store's own (`tavelquorn_backup`
// opens the folder itself) and the restore's summary is in `said`.
class DirectBackup : public SyncTurnedOnAgain {
 protected:
  // `age`, when given, makes the snapshot one of an older TavelQuorn and
  // names the folder it now lies in.
  std::string snapshot_restore_and_start(
      const std::function<std::filesystem::path(const std::filesystem::path&)>& age = nullptr) {
    stop_a();
    const std::string said = direct_backup_restored(sandbox_a, age);
    daemon_a = start(sandbox_a);
    return said;
  }

  // The names of the partitions A keeps on this computer, as the first
  // round with sync on whose names meet `done` (any, when none is given)
  // reports them: a round's status tells what that round saw.
  std::vector<std::string> kept_on_a(const std::function<bool(const std::vector<std::string>&)>& done = nullptr) {
    std::vector<std::string> names;
    sync_until(sandbox_a, [&](const nlohmann::json& s) {
      names.clear();
      const nlohmann::json local = s.value("local", nlohmann::json::object());
      if (!local.is_object() || !local.value("enabled", false)) return false;
      for (const auto& p : local.value("kept_local", nlohmann::json::array())) names.push_back(p.value("name", ""));
      return !done || done(names);
    });
    return names;
  }
};

// The partitions A chose to keep to itself stay kept, and every other one
// syncs again: what A saves next leaves it.
TEST_F(DirectBackup, KeepsWhichPartitionsSyncAndTheRestoredComputerSendsItsNewMemories) {
  const std::string id = paired_partition(kOld);
  ASSERT_TRUE(call_tool(sandbox_a, "partition_create", {{"display_name", "Attic"}}).is_object());
  ASSERT_TRUE(call_method(sandbox_a, "tavelquorn/sync_local_only", {{"partition", "Attic"}}).is_object());
  const std::string said = snapshot_restore_and_start();
  EXPECT_NE(said.find("Which partitions sync: restored as the snapshot holds them.\n"), std::string::npos) << said;
  EXPECT_EQ(kept_on_a(), std::vector<std::string>{"Attic"}) << daemon_a->error_output();
  EXPECT_FALSE(local_status(sandbox_a).contains("note")) << local_status(sandbox_a).dump();
  rename_on_b(id);
  settle(id);
  a_change_reaches_b();
}

// A snapshot an older TavelQuorn wrote (no scope in it, and a manifest from
// before manifests were sealed): the summary and the status both say that
// nothing syncs and how to choose, and following them A syncs again.
TEST_F(DirectBackup, FromASnapshotThatDoesNotSayTheStatusTellsThatNothingSyncsUntilChosen) {
  const std::string id = paired_partition(kOld);
  const std::string said = snapshot_restore_and_start([&](const std::filesystem::path& dest) {
    // Manifests were neither sealed nor named an archive then, and this
    // computer never wrote to that folder.
    const std::filesystem::path older = sandbox_a.root() / "older-backups";
    std::filesystem::rename(dest, older);
    const std::filesystem::path manifest = older / "manifest.json";
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(tq::testing::file_text(manifest));
    doc.erase("seal");
    doc.erase("archive_id");
    for (auto& snapshot : doc["snapshots"]) snapshot.erase("sync_scope");
    std::ofstream(manifest, std::ios::trunc) << doc.dump(2);
    return older;
  });
  EXPECT_NE(said.find("Which partitions sync: this snapshot does not say (an older TavelQuorn wrote it), so once "
                      "this folder is in use nothing on this computer syncs until you choose the partitions that do: "
                      "run `tavelquorn_account local-only <partition> --off` for each one"),
            std::string::npos)
      << said;
  EXPECT_EQ(kept_on_a(), (std::vector<std::string>{"unsorted", kOld})) << daemon_a->error_output();
  const nlohmann::json local = local_status(sandbox_a);
  EXPECT_EQ(local.value("note", ""), std::string(sync::kNothingSyncsNote)) << local.dump();

  for (const auto& p : local.value("kept_local", nlohmann::json::array())) {
    ASSERT_TRUE(call_method(sandbox_a, "tavelquorn/sync_local_only",
                            {{"partition", "id:" + p.value("id", "")}, {"local_only", false}})
                    .is_object());
  }
  EXPECT_TRUE(kept_on_a([](const std::vector<std::string>& names) { return names.empty(); }).empty());
  EXPECT_FALSE(local_status(sandbox_a).contains("note")) << local_status(sandbox_a).dump();
  rename_on_b(id);
  settle(id);
  a_change_reaches_b();
}

TEST_F(SyncTurnedOnAgain, AJournalRemovedWhileStoppedDoesNotUndoARenameMadeElsewhere) {
  const std::string id = paired_partition(kOld);
  ASSERT_NO_FATAL_FAILURE(stop_a());
  ASSERT_TRUE(std::filesystem::remove(journal_of(sandbox_a)));
  rename_on_b(id);
  daemon_a = start(sandbox_a);
  EXPECT_FALSE(daemon_a->said("sync_journal")) << "a journal missing at open is sync off, without a word; "
                                               << daemon_a->error_output();
  settle(id);
  a_change_reaches_b();
}

// What else turns sync on in a running daemon before any round has: a
// partition shared (which fails here, with the service out of reach, once
// sync is on) or kept on this computer.
struct TurnOnStep {
  const char* name;
  const char* method;
  nlohmann::json params;
};

class SyncTurnedOnByAStep : public SyncTurnedOnAgain, public ::testing::WithParamInterface<TurnOnStep> {};

// A's journal goes while it is stopped and B renames; A, back and unable to
// reach the service (so no round of its own turns sync on first), takes the
// step. Once A reaches the service again, B's rename is what both end with.
TEST_P(SyncTurnedOnByAStep, DoesNotUndoARenameMadeElsewhere) {
  const std::string id = paired_partition(kOld);
  ASSERT_NO_FATAL_FAILURE(stop_a());
  const std::filesystem::path journal = journal_of(sandbox_a);
  ASSERT_TRUE(std::filesystem::remove(journal));
  rename_on_b(id);
  service.switches({{"down_devices", {a.device.id()}}});
  daemon_a = start(sandbox_a);
  ASSERT_TRUE(call_tool(sandbox_a, "partition_create", {{"display_name", "Attic"}}).is_object());
  ASSERT_FALSE(std::filesystem::exists(journal)) << "sync is still off here; " << daemon_a->error_output();
  // The share fails, the service being out of reach; sync is on by then.
  ASSERT_TRUE(method_answer(sandbox_a, GetParam().method, GetParam().params).is_object());
  ASSERT_TRUE(std::filesystem::exists(journal)) << "the step turns sync on; " << daemon_a->error_output();
  service.switches(Json::object());
  settle(id);
  a_change_reaches_b();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SyncTurnedOnByAStep,
    ::testing::Values(TurnOnStep{"Share", "tavelquorn/share_partition",
                                 {{"org", "01J00000000000000000000000"}, {"partition", "Attic"}}},
                      TurnOnStep{"KeepLocal", "tavelquorn/sync_local_only", {{"partition", "Attic"}}}),
    [](const ::testing::TestParamInfo<TurnOnStep>& info) { return info.param.name; });

TEST_F(TwoDaemons, TheStatusShowsAReseedOwedSinceTheLastRound) {
  auto daemon_a = start(sandbox_a);
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}}).is_object());
  const nlohmann::json first = one_round(sandbox_a);
  ASSERT_EQ(first["report"].value("head_seq", 0), 1) << first.dump();
  EXPECT_EQ(local_status(sandbox_a).value("needs_reseed", true), false);

  ASSERT_TRUE(std::filesystem::remove(journal_of(sandbox_a)));
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", "the sprint ends on Friday"}}).is_object());
  ASSERT_TRUE(daemon_a->said("sync journal append failed")) << daemon_a->error_output();
  EXPECT_EQ(local_status(sandbox_a).value("needs_reseed", false), true) << local_status(sandbox_a).dump();

  const nlohmann::json reseeded = one_round(sandbox_a);
  EXPECT_EQ(reseeded["report"].value("head_seq", 0), 2) << reseeded.dump();
  EXPECT_EQ(local_status(sandbox_a).value("needs_reseed", true), false) << "the round did the reseed";
}

// A service that refuses every append as a conflict and then has nothing
// to pull: each round still completes, the change stays pending, and from
// the third such round in a row the status says what is going on.
TEST_F(TwoDaemons, UploadsRefusedAsConflictsWithNothingToPullAreToldAfterThreeRounds) {
  auto daemon_a = start(sandbox_a);
  service.switches({{"sync_conflicts", 100'000}});
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}}).is_object());
  for (int round = 1; round <= 4; ++round) {
    const nlohmann::json status = one_round(sandbox_a);
    ASSERT_EQ(status.value("state", ""), "ok") << status.dump();
    EXPECT_EQ(status["report"].value("pushed_entries", -1), 0) << status.dump();
    EXPECT_GE(status["local"].value("pending", 0), 1) << status.dump();
    if (round < 3) {
      EXPECT_FALSE(status.contains("warning")) << round << ": " << status.dump();
    } else {
      EXPECT_NE(status.value("warning", "").find("refused every upload from this computer as a conflict for " +
                                                   std::to_string(round) + " rounds in a row"),
                std::string::npos)
          << round << ": " << status.dump();
    }
  }
  EXPECT_TRUE(daemon_a->said("sync: The account service refused every upload from this computer as a conflict for 3 "
                             "rounds in a row"))
      << daemon_a->error_output();
  EXPECT_FALSE(daemon_a->said("for 4 rounds in a row")) << "told once";
  EXPECT_TRUE(sync_state()["logs"][kAccount].empty());

  service.switches(Json::object());
  const nlohmann::json uploaded =
      sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  EXPECT_FALSE(uploaded.contains("warning")) << uploaded.dump();
}

// The service shows A a fork of the account's log: A's entry 2 lands there,
// B's entry 2 in the real log, and then the fork is gone. A must not go on
// as if its entry were in the log.
TEST_F(TwoDaemons, ALogWhoseEntryAtThePositionChangedIsRefused) {
  auto daemon_a = start(sandbox_a);
  auto daemon_b = start(sandbox_b);
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}}).is_object());
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });

  service.switches({{"sync_fork", a.device.id()}});
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", "the fork took this"}}).is_object());
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  ASSERT_TRUE(call_tool(sandbox_b, "remember", {{"text", "the real log took this"}}).is_object());
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 2; });
  ASSERT_EQ(entries_by(a.device.id()), 1) << "A's second entry is on the fork alone";
  service.switches(Json::object());

  nlohmann::json status = nlohmann::json::object();
  for (int attempt = 0; attempt < 150 && status.value("state", "") != "error"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = status_object(call_method(sandbox_a, "tavelquorn/sync_now"));
  }
  ASSERT_EQ(status.value("state", ""), "error") << status.dump();
  EXPECT_NE(status.value("message", "").find("The server's sync entry 2 is not the one this computer already has"),
            std::string::npos)
      << status.dump();
  EXPECT_TRUE(daemon_a->said("sync: The server's sync entry 2")) << daemon_a->error_output();
}

// Two computers brought into one account the way a person does it, through
// the account tool: A signs in and creates the vault, B signs in and shows
// its six words, A approves them, B receives the vault key. Their daemons
// then carry a memory from A to B.
// Reads the published status, without asking for a round, until it meets
// `done` or the time one round waits after another has passed.
nlohmann::json published_until(DaemonSandbox& sandbox, const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    status = call_method(sandbox, "tavelquorn/sync_status");
    if (status.is_object() && done(status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "the published status never got there; last: " << status.dump();
  return status;
}

// Whether the daemon's published round is a first sync, done and pulled.
bool synced(const nlohmann::json& s) { return s.value("state", "") == "ok" && s["report"].value("head_seq", 0) >= 1; }

class ToolPairedDaemons : public ::testing::Test {
 protected:
  static constexpr const char* kToolCode = "424242";
  static constexpr const char* kEmail = "ann@example.com";

  // One computer of the account: the tool's folders and its daemon's.
  struct Computer {
    DaemonSandbox* sandbox;
    account_tool::test::ToolComputer* tool;
  };

  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    service.switches({{"code", kToolCode}});
    for (const Computer& computer : computers()) {
      computer.sandbox->env()["TAVELQUORN_ACCOUNT_DIR"] = computer.tool->folder().string();
      computer.sandbox->env()["TAVELQUORN_API"] = service.base();
      computer.sandbox->env()["TAVELQUORN_KEYSTORE"] = "file";
    }
  }

  // Every computer of the test; a fixture with more adds its own.
  virtual std::vector<Computer> computers() { return {{&sandbox_a, &a}, {&sandbox_b, &b}}; }

  // The tool's daemon commands on each computer go to its own daemon.
  void tools_ask_their_daemons() {
    for (const Computer& computer : computers()) {
      computer.tool->use_daemon(computer.sandbox->data_dir(), computer.sandbox->runtime_base(),
                                computer.sandbox->link_program(std::filesystem::path(TQ_BIN_DIR) / "tavelquorn_account"));
    }
  }

  // `joining` signs in and shows its words, `approver` shows the same words
  // and approves them, and `joining` confirms; the words in `words`.
  void pair(account_tool::test::ToolComputer& approver, account_tool::test::ToolComputer& joining,
            std::string* words = nullptr) {
    const tq::testing::ProgramRun shown = joining.run({"sign-in", kEmail}, std::string(kToolCode) + "\nno\n");
    ASSERT_EQ(shown.exit_code, 1) << shown.out << shown.err;
    const std::vector<std::string> found = tq::testing::pattern_search(shown.out, "\n    ([a-z]+(  [a-z]+){5})\n");
    ASSERT_FALSE(found.empty()) << shown.out;
    const tq::testing::ProgramRun listed = approver.run({"devices"});
    EXPECT_NE(listed.out.find("pairing words: " + tq::testing::pattern_replace(found[1], "  ", " ") + "\n"),
              std::string::npos)
        << "the approver lists the words the new computer shows: " << listed.out << listed.err << shown.out;
    const tq::testing::ProgramRun approved = approver.run({"approve", joining.device_id()}, "yes\n");
    ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
    EXPECT_NE(approved.out.find("    " + found[1] + "\n"), std::string::npos)
        << "both screens show the same words: " << approved.out << shown.out;
    const tq::testing::ProgramRun confirmed = joining.run({"confirm"});
    ASSERT_EQ(confirmed.exit_code, 0) << confirmed.out << confirmed.err;
    ASSERT_EQ(joining.open().state.device_state, "active");
    if (words) *words = found[1];
  }

  // Wakes every computer's rounds until each holds exactly `wanted` (sorted),
  // no memory missing and none twice; whether they all did in time.
  bool all_hold(std::vector<std::string> wanted) {
    std::sort(wanted.begin(), wanted.end());
    const auto every_one = [&] {
      for (const Computer& computer : computers())
        if (texts(*computer.sandbox) != wanted) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!every_one() && std::chrono::steady_clock::now() < deadline) {
      for (const Computer& computer : computers()) (void)call_method(*computer.sandbox, "tavelquorn/sync_now");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool all = true;
    for (const Computer& computer : computers()) {
      const std::vector<std::string> held = texts(*computer.sandbox);
      EXPECT_EQ(held, wanted) << computer.tool->name();
      all = all && held == wanted;
    }
    return all;
  }

  AccountService service;
  account_tool::test::ToolComputer a{service, "desk"};
  account_tool::test::ToolComputer b{service, "laptop"};
  DaemonSandbox sandbox_a, sandbox_b;
};

TEST_F(ToolPairedDaemons, AMemoryRememberedOnAIsRecalledOnB) {
  const std::string code = kToolCode;
  ASSERT_EQ(a.run({"sign-in", "ann@example.com"}, code + "\nyes\nyes\n").exit_code, 0);
  const auto shown = b.run({"sign-in", "ann@example.com"}, code + "\nno\n");
  ASSERT_EQ(shown.exit_code, 1) << shown.out << shown.err;
  const auto approved = a.run({"approve", b.device_id()}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
  const auto received = b.run({"confirm"});
  ASSERT_EQ(received.exit_code, 0) << received.out << received.err;
  ASSERT_EQ(b.open().state.device_state, "active");

  auto daemon_a = std::make_unique<DaemonProcess>(sandbox_a);
  ASSERT_TRUE(daemon_a->wait_until_listening());
  const nlohmann::json remembered = call_tool(sandbox_a, "remember", {{"text", kKettle}});
  ASSERT_TRUE(remembered.is_object()) << remembered.dump() << daemon_a->error_output();
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });

  auto daemon_b = std::make_unique<DaemonProcess>(sandbox_b);
  ASSERT_TRUE(daemon_b->wait_until_listening());
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  const nlohmann::json recalled = call_tool(sandbox_b, "recall", {{"query", "kettle shelf"}, {"partition", "all"}});
  EXPECT_NE(recalled.dump().find(kKettle), std::string::npos) << recalled.dump() << daemon_b->error_output();
}

// Two computers made active through the account tool's commands while
// their daemons run: A creates the vault with `create-vault`, and B is made
// active by `confirm` once A approved it, or by `recover` with A's phrase.
// Each daemon's round before the step was skipped; the command starts the
// next one, so A's memory reaches B without anyone running sync-now.
struct ToolActivation {
  const char* name;
  bool by_phrase;
};

class ToolActivatedDaemons : public ToolPairedDaemons, public ::testing::WithParamInterface<ToolActivation> {
 protected:
  void SetUp() override {
    ToolPairedDaemons::SetUp();
    tools_ask_their_daemons();
  }

  // Signed in and stopped short of activation (the vault not created, the
  // words not confirmed); the daemon's round is then skipped.
  void signed_in_not_active(account_tool::test::ToolComputer& computer, DaemonSandbox& sandbox) {
    const tq::testing::ProgramRun run = computer.run({"sign-in", kEmail}, std::string(kToolCode) + "\nno\n");
    ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
    (void)call_method(sandbox, "tavelquorn/sync_now");
    published_until(sandbox, [](const nlohmann::json& s) {
      return s.value("state", "") == "idle" && s.value("reason", "") == state::kNotActiveSkipReason;
    });
  }

  // The numbered lines of the recovery phrase a command printed.
  static std::string phrase_printed(const std::string& out) {
    std::string phrase;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!tq::testing::pattern_search(line, R"(^ *[0-9]+\. [a-z])").empty()) phrase += line + "\n";
    return phrase;
  }
};

TEST_P(ToolActivatedDaemons, EachComputerSyncsOnceTheCommandThatActivatesItIsDone) {
  DaemonProcess daemon_a(sandbox_a);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(sandbox_b);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", kKettle}}).is_object()) << daemon_a.error_output();

  ASSERT_NO_FATAL_FAILURE(signed_in_not_active(a, sandbox_a));
  const tq::testing::ProgramRun created = a.run({"create-vault"}, "yes\n");
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  const std::string phrase = phrase_printed(created.out);
  ASSERT_FALSE(phrase.empty()) << created.out;
  published_until(sandbox_a, synced);

  ASSERT_NO_FATAL_FAILURE(signed_in_not_active(b, sandbox_b));
  if (GetParam().by_phrase) {
    const tq::testing::ProgramRun recovered = b.run({"recover"}, phrase + "\n");
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
  } else {
    const tq::testing::ProgramRun approved = a.run({"approve", b.device_id()}, "yes\n");
    ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
    const tq::testing::ProgramRun confirmed = b.run({"confirm"});
    ASSERT_EQ(confirmed.exit_code, 0) << confirmed.out << confirmed.err;
  }
  published_until(sandbox_b, synced);
  EXPECT_TRUE(holds(texts(sandbox_b), kKettle)) << daemon_b.error_output();
}

INSTANTIATE_TEST_SUITE_P(Steps, ToolActivatedDaemons,
                         ::testing::Values(ToolActivation{"Confirm", false}, ToolActivation{"Recover", true}),
                         [](const ::testing::TestParamInfo<ToolActivation>& info) { return info.param.name; });

// A computer removed by the other one, as a person sees it and brings it
// back by the way it is told: its sync-now shows the round after the
// removal, it signs out removing the device and signs in again keeping its
// old vault key, the other approves it, and from then on both daemons sync
// both ways, the memory made on it while it was removed included.
class ToolRejoinedDaemons : public ToolPairedDaemons {
 protected:
  void SetUp() override {
    ToolPairedDaemons::SetUp();
    tools_ask_their_daemons();
  }

};

TEST_F(ToolRejoinedDaemons, ARemovedComputerThatSignsInAgainSyncsBothWaysOnceApproved) {
  DaemonProcess daemon_a(sandbox_a);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(sandbox_b);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_EQ(a.run({"sign-in", kEmail}, std::string(kToolCode) + "\nyes\nyes\n").exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_TRUE(call_tool(sandbox_b, "remember", {{"text", kKettle}}).is_object()) << daemon_b.error_output();
  sync_until(sandbox_b, [](const nlohmann::json& s) { return s["report"].value("pushed_ops", 0) >= 1; });
  // A has seen B's entries before it removes B, as the service asks.
  sync_until(sandbox_a, [](const nlohmann::json& s) { return s["report"].value("applied_ops", 0) >= 1; });

  const tq::testing::ProgramRun removed = a.run({"remove", b.device_id()});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  // The round sync-now asked for is the one it shows: the removal, not the
  // last round that went well.
  const tq::testing::ProgramRun told = b.run({"sync-now"});
  EXPECT_EQ(told.exit_code, 0) << told.err;
  EXPECT_EQ(told.err, "");
  EXPECT_EQ(told.out.find("\"state\": \"ok\""), std::string::npos) << told.out;
  EXPECT_NE(told.out.find("This computer was removed from the account."), std::string::npos) << told.out;

  const std::string while_removed = "the spare key is under the blue pot";
  ASSERT_TRUE(call_tool(sandbox_b, "remember", {{"text", while_removed}}).is_object()) << daemon_b.error_output();
  const std::string on_a = "the boiler is serviced every march";
  ASSERT_TRUE(call_tool(sandbox_a, "remember", {{"text", on_a}}).is_object()) << daemon_a.error_output();

  const tq::testing::ProgramRun left = b.run({"sign-out", "--remove-device"});
  ASSERT_EQ(left.exit_code, 0) << left.out << left.err;
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  EXPECT_EQ(b.run({"status"}).out.find("(pending)"), std::string::npos) << b.run({"status"}).out;

  // Each computer's rounds, woken on both, until both hold all three.
  EXPECT_TRUE(all_hold({kKettle, while_removed, on_a})) << daemon_a.error_output() << daemon_b.error_output();
}

// Three computers of one account, each with its own daemon, taken through
// what a person does with them: A removes C while B is off; C follows its
// own advice (sign out removing the device, sign in again) and is approved
// on B, which did not remove it and has not yet taken the removal's
// rotated key, with the words both screens show; later B's disk is lost and a
// backup taken with its daemon stopped is restored in its place. After
// each step every memory made on any of them, C's made while it was
// removed included, is on all three, once.
class ToolThreeDaemons : public ToolPairedDaemons {
 protected:
  void SetUp() override {
    ToolPairedDaemons::SetUp();
    tools_ask_their_daemons();
  }

  std::vector<Computer> computers() override { return {{&sandbox_a, &a}, {&sandbox_b, &b}, {&sandbox_c, &c}}; }

  std::unique_ptr<DaemonProcess> start(DaemonSandbox& sandbox) {
    auto daemon = std::make_unique<DaemonProcess>(sandbox);
    EXPECT_TRUE(daemon->wait_until_listening());
    return daemon;
  }

  // Remembers `text` on the computer's daemon and adds it to `made`.
  void remember(DaemonSandbox& sandbox, const std::string& text) {
    ASSERT_TRUE(call_tool(sandbox, "remember", {{"text", text}}).is_object()) << text;
    made.push_back(text);
  }

  // Every daemon's stderr, for a failure's message.
  std::string daemons_said() const {
    std::string all;
    for (const auto& [name, daemon] : {std::pair{"A", &daemon_a}, std::pair{"B", &daemon_b}, std::pair{"C", &daemon_c}})
      if (*daemon) all += std::string("--- ") + name + "\n" + (*daemon)->error_output();
    return all;
  }

  account_tool::test::ToolComputer c{service, "tower"};
  DaemonSandbox sandbox_c;
  std::unique_ptr<DaemonProcess> daemon_a, daemon_b, daemon_c;
  std::vector<std::string> made;
};

TEST_F(ToolThreeDaemons, ARemovalARejoinApprovedElsewhereAndADirectBackupLeaveAllThreeInStep) {
  daemon_a = start(sandbox_a);
  daemon_b = start(sandbox_b);
  daemon_c = start(sandbox_c);
  ASSERT_EQ(a.run({"sign-in", kEmail}, std::string(kToolCode) + "\nyes\nyes\n").exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_NO_FATAL_FAILURE(pair(a, c));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_a, "the kettle lives on the second shelf"));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_b, "the sprint ends on friday"));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_c, "the boiler is serviced every march"));
  ASSERT_TRUE(all_hold(made)) << daemons_said();

  // A removes C while B's daemon is off, so B holds only the key before the
  // removal's rotation when it approves C, which comes back the way it is
  // told.
  daemon_b->signal(SIGTERM);
  ASSERT_TRUE(daemon_b->wait(std::chrono::seconds(60)).has_value());
  const std::string removed_id = c.device_id();
  const tq::testing::ProgramRun removed = a.run({"remove", removed_id});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  const int32_t rotated = a.open().state.vault_key_version;
  ASSERT_LT(b.open().state.vault_key_version, rotated);
  const tq::testing::ProgramRun told = c.run({"sync-now"});
  EXPECT_NE(told.out.find("This computer was removed from the account."), std::string::npos) << told.out << told.err;
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_c, "the spare key is under the blue pot"));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_a, "the bins go out on tuesday night"));
  const tq::testing::ProgramRun left = c.run({"sign-out", "--remove-device"});
  ASSERT_EQ(left.exit_code, 0) << left.out << left.err;
  ASSERT_NO_FATAL_FAILURE(pair(b, c));
  EXPECT_NE(c.device_id(), removed_id);
  const tq::testing::ProgramRun status = c.run({"status"});
  EXPECT_NE(status.out.find("(active)\nVault     key version " + std::to_string(rotated) + "\n"), std::string::npos)
      << status.out;

  daemon_b = start(sandbox_b);
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_b, "the router password is on the fridge"));
  for (account_tool::test::ToolComputer* computer : {&a, &b, &c}) {
    const tq::testing::ProgramRun listed = computer->run({"devices"});
    EXPECT_EQ(listed.exit_code, 0) << computer->name() << ": " << listed.err;
    EXPECT_EQ(tq::testing::pattern_search_all(listed.out, "active    linux").size(), 3u)
        << computer->name() << ": " << listed.out;
  }
  ASSERT_TRUE(all_hold(made)) << daemons_said();

  // B's disk is lost; a backup taken with its daemon stopped takes its place.
  daemon_b->signal(SIGTERM);
  ASSERT_TRUE(daemon_b->wait(std::chrono::seconds(60)).has_value());
  daemon_b.reset();
  const std::string said = direct_backup_restored(sandbox_b);
  EXPECT_NE(said.find("Which partitions sync: restored as the snapshot holds them.\n"), std::string::npos) << said;
  daemon_b = start(sandbox_b);
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_b, "the restored laptop still syncs"));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_a, "the piano is tuned in june"));
  ASSERT_NO_FATAL_FAILURE(remember(sandbox_c, "the tower keeps the photos"));
  EXPECT_TRUE(all_hold(made)) << daemons_said();
}

// The Account page's operations from beside a daemon: run with these
// three variables set, this test program answers each message (one per
// line) with the page's operations on that account folder, writes one
// answer per line to the answers file and exits before any test runs (from
// the test environment's set-up, once every part of the program is ready).
inline constexpr char kPageFolder[] = "TQ_SYNC_TEST_PAGE_FOLDER";
inline constexpr char kPageMessages[] = "TQ_SYNC_TEST_PAGE_MESSAGES";
inline constexpr char kPageAnswers[] = "TQ_SYNC_TEST_PAGE_ANSWERS";

class PageHelper : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(kPageFolder);
    const char* messages = std::getenv(kPageMessages);
    const char* answers = std::getenv(kPageAnswers);
    if (!folder || !messages || !answers) return;
    account_pages::AccountPageOps ops;
    std::ofstream out(answers);
    const std::string text = messages;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end == start) continue;
      out << ops.handle(folder, text.substr(start, end - start)).dump() << "\n" << std::flush;
    }
    std::_Exit(0);
  }
};
const auto* const kPageHelper = ::testing::AddGlobalTestEnvironment(new PageHelper);

// Two computers made active through the Account page's own operations while
// their daemons run: A signs in and creates the vault, B signs in and
// recovers with A's phrase. Each daemon's round before the activation was
// skipped; the step that activates a computer starts its next round, so A's
// memory reaches B without anyone asking for a sync.
class PageActivatedDaemons : public ::testing::Test {
 protected:
  static constexpr const char* kPageCode = "424242";

  struct PageComputer {
    explicit PageComputer(std::string computer_name) : name(std::move(computer_name)) {}

    std::string name;
    tq::testing::TempDir folder{"tq-page-account"};
    DaemonSandbox sandbox;

    // The page messages, answered in order by one run of the page helper
    // from beside the daemon (the daemon answers only the installation's
    // own programs); one answer each, null for none.
    std::vector<nlohmann::ordered_json> send(const std::vector<nlohmann::ordered_json>& messages) {
      static int runs = 0;
      const std::filesystem::path out = sandbox.root() / ("page-" + std::to_string(++runs) + ".out");
      std::string joined;
      for (const auto& m : messages) joined += m.dump() + "\n";
      platform::SpawnOptions options;
      options.program = sandbox.link_program(std::filesystem::read_symlink("/proc/self/exe"), "tq_page_helper");
      std::vector<std::string> env = sandbox.env_list();
      env.push_back("COMPUTERNAME=" + name);
      env.push_back(std::string(kPageFolder) + "=" + folder.path().string());
      env.push_back(std::string(kPageMessages) + "=" + joined);
      env.push_back(std::string(kPageAnswers) + "=" + out.string());
      options.env = std::move(env);
      options.stdin_redirect = platform::StdioRedirect::null();
      options.stdout_redirect = platform::StdioRedirect::to_file(sandbox.root() / "page-helper.stdout");
      std::vector<nlohmann::ordered_json> answers;
      auto child = platform::spawn_process(options);
      EXPECT_TRUE(child.ok());
      if (!child.ok()) return answers;
      EXPECT_TRUE(child.value().wait_for(std::chrono::seconds(180)).ok());
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);)
        answers.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
      answers.resize(messages.size());
      return answers;
    }
    nlohmann::ordered_json ask(const nlohmann::ordered_json& message) {
      return send(std::vector<nlohmann::ordered_json>{message})[0];
    }
  };

  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    service.switches({{"code", kPageCode}});
    for (PageComputer* c : {&a, &b}) {
      c->sandbox.env()["TAVELQUORN_ACCOUNT_DIR"] = c->folder.path().string();
      c->sandbox.env()["TAVELQUORN_API"] = service.base();
      c->sandbox.env()["TAVELQUORN_KEYSTORE"] = "file";
    }
  }

  // Signs in by the e-mailed code; the daemon's round that the sign-in
  // asked for is then skipped for want of a vault key.
  nlohmann::ordered_json sign_in(PageComputer& c) {
    // One run: the e-mailed sign-in started lives in the page's process.
    const std::vector<nlohmann::ordered_json> answers = c.send(
        std::vector<nlohmann::ordered_json>{{{"op", "start"}, {"email", kEmail}}, {{"op", "complete"}, {"code", kPageCode}}});
    EXPECT_EQ(answers[0]["stage"], "code") << answers[0].dump();
    const nlohmann::ordered_json answer = answers[1];
    published_until(c.sandbox, [](const nlohmann::json& s) {
      return s.value("state", "") == "idle" && s.value("reason", "") == state::kNotActiveSkipReason;
    });
    return answer;
  }

  // A signs in as the account's first computer and creates the vault.
  void a_creates_the_vault() {
    ASSERT_EQ(sign_in(a)["stage"], "first_device");
    ASSERT_EQ(a.ask({{"op", "create_vault"}})["stage"], "recovery");
    ASSERT_EQ(a.ask({{"op", "recovery_saved"}})["stage"], "active");
  }

  // B signs in, confirms the words it shows, and A approves them.
  void b_is_approved() {
    const nlohmann::ordered_json pending = sign_in(b);
    ASSERT_EQ(pending["stage"], "pending") << pending.dump();
    ASSERT_EQ(b.ask({{"op", "confirm_pairing"}})["confirmed"], true);
    const std::string b_id = account::Account::open(b.folder.path()).value().state.device_id.value();
    const nlohmann::ordered_json approved = a.ask({{"op", "approve"}, {"id", b_id}, {"words", pending["words"]}});
    ASSERT_EQ(approved.value("message", ""), "Approved. That computer now holds the vault key.") << approved.dump();
  }

  static constexpr const char* kEmail = "ann@example.com";
  AccountService service;
  PageComputer a{"desk"}, b{"laptop"};
};

TEST_F(PageActivatedDaemons, EachComputerSyncsOnceTheStepThatActivatesItIsDone) {
  DaemonProcess daemon_a(a.sandbox);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(b.sandbox);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_TRUE(call_tool(a.sandbox, "remember", {{"text", kKettle}}).is_object()) << daemon_a.error_output();

  ASSERT_EQ(sign_in(a)["stage"], "first_device");
  const nlohmann::ordered_json recovery = a.ask({{"op", "create_vault"}});
  ASSERT_EQ(recovery["stage"], "recovery") << recovery.dump();
  std::string phrase;
  for (const auto& word : recovery["words"]) phrase += word.get<std::string>() + " ";
  ASSERT_EQ(a.ask({{"op", "recovery_saved"}})["stage"], "active");
  published_until(a.sandbox, synced);

  ASSERT_EQ(sign_in(b)["stage"], "pending");
  const nlohmann::ordered_json recovered = b.ask({{"op", "recover"}, {"phrase", phrase}});
  ASSERT_EQ(recovered["stage"], "active") << recovered.dump();
  published_until(b.sandbox, synced);
  EXPECT_TRUE(holds(texts(b.sandbox), kKettle)) << daemon_b.error_output();
}

// B becomes active when its page next looks and finds the vault key A's
// approval left for it; its daemon had skipped its last round. The details
// the page then asks for show B's first sync, not that skip.
TEST_F(PageActivatedDaemons, TheSyncCardOfAComputerJustApprovedShowsItsFirstSync) {
  DaemonProcess daemon_a(a.sandbox);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(b.sandbox);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_NO_FATAL_FAILURE(a_creates_the_vault());

  ASSERT_NO_FATAL_FAILURE(b_is_approved());

  ASSERT_EQ(b.ask({{"op", "state"}})["stage"], "active");
  const nlohmann::ordered_json details = b.ask({{"op", "details"}});
  EXPECT_EQ(details["sync"].value("state", ""), "ok")
      << "the Sync card agrees with the device card: " << details["sync"].dump();
}

// What the Account page in a real WebKitGTK view shows once it has drawn
// the answers in order: {"view": its whole text, "cards": each card's text
// by its heading}; null (the test skipped) where no display opens.
nlohmann::json page_shows(const std::vector<nlohmann::ordered_json>& answers, const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "page-answers.json";
  std::ofstream(file) << nlohmann::ordered_json(answers).dump();
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "HOME=" + folder.string(), "TZ=UTC", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "PYTHONDONTWRITEBYTECODE=1", std::string("PYTHONPATH=") + TQ_PAGES_SOURCE_DIR};
  const tq::testing::ProgramRun run = tq::testing::run_program(
      "/usr/bin/xvfb-run",
      {"-a", "dbus-run-session", "--", TQ_DEBIAN_PYTHON, std::string(TQ_PAGES_SOURCE_DIR) + "/account_answers_shown.py",
       std::string(TQ_PAGES_BUILD_DIR) + "/account_page.html", file.string()},
      1u << 22, env);
  if (run.exit_code == 77) return nullptr;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const size_t at = run.out.rfind("SHOWN ");
  if (at == std::string::npos) return nlohmann::json::object();
  const size_t end = run.out.find('\n', at);
  return nlohmann::json::parse(run.out.substr(at + 6, end == std::string::npos ? end : end - at - 6), nullptr, false);
}

// The service fails (503) once A is active: "Sync now" answers with the
// failed round and its reason in words, and a look at the account that
// cannot list the computers says so and keeps no empty list in their place;
// the page shows the failed round and keeps the computer and the backups
// it showed, saying the refresh failed.
TEST_F(PageActivatedDaemons, ASyncNowWhileTheServiceFailsShowsTheFailedRoundAndKeepsTheComputers) {
  DaemonProcess daemon_a(a.sandbox);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  ASSERT_EQ(sign_in(a)["stage"], "first_device");
  ASSERT_EQ(a.ask({{"op", "create_vault"}})["stage"], "recovery");
  ASSERT_EQ(a.ask({{"op", "recovery_saved"}})["stage"], "active");
  published_until(a.sandbox, [](const nlohmann::json& s) { return s.value("state", "") == "ok"; });
  const std::string a_id = account::Account::open(a.folder.path()).value().state.device_id.value();
  const std::vector<nlohmann::ordered_json> before = a.send({{{"op", "state"}}, {{"op", "details"}}});
  ASSERT_EQ(before[1]["sync"].value("state", ""), "ok") << before[1].dump();

  service.switches({{"code", kPageCode}, {"down_devices", {a_id}}});
  const std::vector<nlohmann::ordered_json> answers = a.send({{{"op", "sync_now"}}, {{"op", "state"}}});
  const std::string unavailable =
      "The TavelQuorn service is unavailable right now. Try again in a few minutes. (HTTP 503)";
  const nlohmann::ordered_json& synced_now = answers[0];
  ASSERT_EQ(synced_now.value("stage", ""), "details") << synced_now.dump();
  EXPECT_EQ(synced_now["sync"].value("state", ""), "error") << synced_now["sync"].dump();
  EXPECT_EQ(synced_now["sync"].value("message", ""), unavailable) << daemon_a.error_output();
  EXPECT_EQ(synced_now.value("message", ""), "Sync failed: " + unavailable);
  EXPECT_EQ(synced_now["snapshots"].value("error", ""), unavailable);

  const nlohmann::ordered_json& looked = answers[1];
  ASSERT_EQ(looked.value("stage", ""), "active") << looked.dump();
  EXPECT_TRUE(looked["devices"].is_null()) << looked.dump();
  EXPECT_EQ(looked.value("devices_error", ""), unavailable) << looked.dump();

  const nlohmann::json shown = page_shows({before[0], before[1], synced_now, looked}, a.sandbox.root());
  if (shown.is_null()) GTEST_SKIP() << "no display for the page's view";
  const nlohmann::json& cards = shown["cards"];
  ASSERT_TRUE(cards.contains("desk")) << "the computer stays on the page: " << shown.dump();
  const std::string sync = cards.value("Sync", "");
  EXPECT_NE(sync.find("Last sync failed: " + unavailable), std::string::npos) << sync;
  EXPECT_EQ(sync.find("Up to date"), std::string::npos) << sync;
  EXPECT_NE(cards.value("Backups", "").find("Couldn't refresh this: " + unavailable), std::string::npos)
      << cards.value("Backups", "");
  EXPECT_NE(shown.value("view", "").find("Couldn't refresh the list of computers: " + unavailable),
            std::string::npos)
      << shown.value("view", "");
}

// A computer that removed itself leaves the vault key to be rotated by the
// next round of another. A new computer that signed in and confirmed its
// words just before that round is told its words changed, and shows the
// words of the key the approving computer now shows.
TEST_F(PageActivatedDaemons, PairingAcrossARotationShowsTheSameWordsOnBothComputers) {
  DaemonProcess daemon_a(a.sandbox);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(b.sandbox);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_NO_FATAL_FAILURE(a_creates_the_vault());

  account_tool::test::ToolComputer d(service, "old-d");
  const tq::testing::ProgramRun shown = d.run({"sign-in", kEmail}, std::string(kPageCode) + "\nno\n");
  ASSERT_EQ(shown.exit_code, 1) << shown.out << shown.err;
  const std::vector<std::string> d_words =
      tq::testing::pattern_search(shown.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(d_words.empty()) << shown.out;
  nlohmann::ordered_json words_of_d = nlohmann::ordered_json::array();
  for (const std::vector<std::string>& w : tq::testing::pattern_search_all(d_words[1], "[a-z]+"))
    words_of_d.push_back(w[0]);
  const nlohmann::ordered_json approved_d = a.ask({{"op", "approve"}, {"id", d.device_id()}, {"words", words_of_d}});
  ASSERT_EQ(approved_d.value("message", ""), "Approved. That computer now holds the vault key.") << approved_d.dump();
  ASSERT_EQ(d.run({"confirm"}).exit_code, 0);
  ASSERT_EQ(d.run({"sign-out", "--remove-device"}).exit_code, 0);

  const nlohmann::ordered_json pending = sign_in(b);
  ASSERT_EQ(pending["stage"], "pending") << pending.dump();
  ASSERT_EQ(b.ask({{"op", "confirm_pairing"}})["confirmed"], true);

  // A's next round uploads and, the removal being unrotated, rotates first.
  ASSERT_TRUE(call_tool(a.sandbox, "remember", {{"text", kKettle}}).is_object()) << daemon_a.error_output();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (account::Account::open(a.folder.path()).value().state.vault_key_version < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    (void)call_method(a.sandbox, "tavelquorn/sync_now");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(account::Account::open(a.folder.path()).value().state.vault_key_version, 2) << daemon_a.error_output();

  const std::string b_id = account::Account::open(b.folder.path()).value().state.device_id.value();
  const nlohmann::ordered_json listed = a.ask({{"op", "state"}});
  nlohmann::ordered_json on_a = nullptr;
  for (const auto& device : listed["devices"]) {
    if (device["id"] == b_id) on_a = device["pairing_words"];
  }
  ASSERT_TRUE(on_a.is_array()) << "A lists B with its words: " << listed.dump();
  const nlohmann::ordered_json again = b.ask({{"op", "state"}});
  EXPECT_EQ(again["stage"], "pending");
  EXPECT_EQ(again["words"], on_a) << "both screens show the same words";
  EXPECT_NE(again["words"], pending["words"]);
  EXPECT_EQ(again["confirmed"], false);
  EXPECT_EQ(again["note"], std::string(account_pages::kPairingWordsChanged));

  ASSERT_EQ(b.ask({{"op", "confirm_pairing"}})["confirmed"], true);
  const nlohmann::ordered_json approved = a.ask({{"op", "approve"}, {"id", b_id}, {"words", on_a}});
  ASSERT_EQ(approved.value("message", ""), "Approved. That computer now holds the vault key.") << approved.dump();
  EXPECT_EQ(b.ask({{"op", "state"}})["stage"], "active");
  sync_until(b.sandbox, synced);
  EXPECT_TRUE(holds(texts(b.sandbox), kKettle)) << daemon_b.error_output();
}

// The Account page's road back for a computer the other removed: "Add this
// computer back" forgets the device here, the sign-in after it keeps the
// old vault key, the other computer approves the words, and the page's next
// look finds the approved key and makes this computer active.
TEST_F(PageActivatedDaemons, ARemovedComputerAddedBackByItsPageIsActiveOnceApproved) {
  DaemonProcess daemon_a(a.sandbox);
  ASSERT_TRUE(daemon_a.wait_until_listening());
  DaemonProcess daemon_b(b.sandbox);
  ASSERT_TRUE(daemon_b.wait_until_listening());
  ASSERT_NO_FATAL_FAILURE(a_creates_the_vault());
  ASSERT_NO_FATAL_FAILURE(b_is_approved());
  ASSERT_EQ(b.ask({{"op", "state"}})["stage"], "active");

  const std::string old_id = account::Account::open(b.folder.path()).value().state.device_id.value();
  const nlohmann::ordered_json removed = a.ask({{"op", "remove"}, {"id", old_id}});
  ASSERT_EQ(removed["stage"], "active") << removed.dump();
  ASSERT_EQ(removed["vault_version"], 2) << removed.dump();
  ASSERT_EQ(b.ask({{"op", "state"}})["stage"], "removed");
  ASSERT_EQ(b.ask({{"op", "forget_device"}})["stage"], "signed_out");
  ASSERT_NO_FATAL_FAILURE(b_is_approved());
  const nlohmann::ordered_json back = b.ask({{"op", "state"}});
  EXPECT_EQ(back["stage"], "active") << back.dump();
  EXPECT_EQ(back["vault_version"], 2) << back.dump();
  ASSERT_TRUE(call_tool(a.sandbox, "remember", {{"text", kKettle}}).is_object()) << daemon_a.error_output();
  sync_until(a.sandbox, [](const nlohmann::json& s) { return s["report"].value("pushed_ops", 0) >= 1; });
  sync_until(b.sandbox, [](const nlohmann::json& s) { return s["report"].value("head_seq", 0) >= 1; });
  EXPECT_TRUE(holds(texts(b.sandbox), kKettle)) << daemon_b.error_output();
}
}  // namespace
}  // namespace tq::sync_client::testing
