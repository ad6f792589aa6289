// ping, usage, diagnostics and the secret tools: the answers about the
// daemon and this computer rather than about memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "account/user_key_names.h"
#include "engine/store_test_peer.h"
#include "common/scoped_env.h"
#include "engine_maintenance/maintenance_test_util.h"
#include "handlers/status/diagnostics_tool.h"
#include "handlers/status/folder_counts.h"
#include "handlers/status/ping_tool.h"
#include "handlers/secrets/secret_tools.h"
#include "handlers/status/sqlite_usage_log.h"
#include "handlers/status/usage_tool.h"
#include "platform/file_lock.h"
#include "handler_harness.h"
#include "records/relay_status.h"
#include "state/connector_registry_json.h"
#include "store/torn_copies.h"
#include "state/user_keys.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

using StatusTools = HandlerHarness;
using account::clean_request_text;
using account::validate_key_name;
using tq::testing::ScopedEnv;
using namespace std::chrono_literals;

// Calls the status and secret handlers directly, without a client, on the harness's store or on
// one the test opens itself. The usual pattern is to bring the store, its connectors.json or the
// account folder into some state, make a call context and compare the typed answer; code_of takes
// the machine-readable code out of a refusal, or an empty text if there is none. Reports need the
// store, so a test releases its guard before asking for one, except where being busy is the point.
// Folder counting is tested with injected scan and clock functions.
std::string code_of(const mcp::RpcError& error) { return error.data ? (*error.data).value("error_code", "") : ""; }

TEST_F(StatusTools, PingLearnsTheDegradedStatusOnlyWhenTheStoreIsFree) {
  {
    engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::compaction());
    CallContext c = call();
    auto busy = ping({}, c);
    EXPECT_TRUE(busy.value().alive);
    // Ping answers at once while the store is held and leaves the field out: not known yet, which
    // differs from false.
    EXPECT_FALSE(busy.value().degraded.has_value());
  }
  CallContext c = call();
  EXPECT_EQ(ping({}, c).value().degraded, false);
  // Learned once: a later ping answers it even while the store is held.
  engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::compaction());
  EXPECT_EQ(ping({}, c).value().degraded, false);
}

TEST_F(StatusTools, UsageChecksItsRangesAndRefusesRemoteCalls) {
  struct Case {
    uint32_t days;
    uint64_t sessions;
    std::string message;
  };
  // Days run from 1 to 90 and sessions from 0 to 50. The rows sit one step outside, and 0 sessions
  // is a valid request, used in the next test.
  for (const Case& k : std::vector<Case>{{0, 10, "days must be between 1 and 90, got 0"},
                                         {91, 10, "days must be between 1 and 90, got 91"},
                                         {7, 51, "sessions must be between 0 and 50, got 51"}}) {
    CallContext c = call();
    auto refused = usage(catalogue::UsageParams{k.days, k.sessions}, c);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, k.message);
    EXPECT_EQ(code_of(refused.error()), "invalid_params");
  }
  // The default parameters are in range, so the refusal comes from the call being remote.
  make_remote();
  CallContext c = call();
  auto remote = usage(catalogue::UsageParams{}, c);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(code_of(remote.error()), "relay_scope");
  // One day is 86,400,000 ms. At time 1000 the start would lie below zero and is held at 0, as the
  // unsigned value would otherwise wrap; at 86,400,001 it is 1.
  EXPECT_EQ(usage_window_start(1000, 1), 0u);
  EXPECT_EQ(usage_window_start(86'400'001, 1), 1u);
}

TEST_F(StatusTools, UsageRecordsWhenItCanAndSaysSoWhenItCannot) {
  {
    // Logging off and no log yet: an empty summary from the window's start.
    ScopedEnv off("TAVELQUORN_USAGE_LOG", " Off ");
    // The value \" Off \" switches logging off despite its spaces and capital. The block has to
    // end before the second half, which needs logging on again.
    server_.open_usage_log = sqlite_usage_log_opener();
    CallContext c = call();
    auto answer = usage(catalogue::UsageParams{90, 0}, c);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_FALSE(answer.value().recording);
    // Not recording is a degraded answer and not an error, so the caller still gets a summary with
    // zero calls.
    EXPECT_EQ(answer.value().status, catalogue::ToolStatus::kDegraded);
    EXPECT_EQ(answer.value().message,
              "this server isn't recording tool calls (TAVELQUORN_USAGE_LOG is off, or the log couldn't be opened; "
              "see the server's stderr log); `summary` covers only what was recorded earlier");
    EXPECT_EQ(answer.value().summary.total_calls, 0u);
    EXPECT_TRUE(answer.value().summary.window_start.has_value());
  }
  // A new connection with logging on records, and reads its own log.
  mcp::TavelQuornServer recording(nullptr, nullptr, false, std::chrono::steady_clock::now());
  // This server is built by hand, so it needs the store folder and the log opener set before its
  // first call.
  recording.store_dir = store_dir_;
  recording.open_usage_log = sqlite_usage_log_opener();
  CallContext c(recording, info_, services_);
  auto answer = usage(catalogue::UsageParams{}, c);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_TRUE(answer.value().recording);
  EXPECT_EQ(answer.value().status, catalogue::ToolStatus::kOk);
  EXPECT_FALSE(answer.value().message.has_value());
  // With logging on, the log file appears in the store folder.
  EXPECT_TRUE(fs::exists(store_dir_ / "usage.sqlite3"));
}

class SecretTools : public HandlerHarness {
 protected:
  // Puts the account folder below the test's own root, so requests are recorded there.
  SecretTools() { services_.account_dir = root_.path() / "account"; }
  // Returns the whole result, refusals included, and makes a fresh context per request, so a test
  // can switch to remote in between.
  mcp::RpcResult<catalogue::SecretRequestResult> ask(const std::string& name, std::string reason = "for the build") {
    CallContext c = call();
    return secret_request(catalogue::SecretRequestParams{name, std::move(reason)}, c);
  }
  catalogue::SecretListResult listed() {
    CallContext c = call();
    return secret_list({}, c).value();
  }
};

TEST_F(SecretTools, RequestsAreRecordedOncePerNameAndNeverForSavedKeys) {
  EXPECT_EQ(listed().summary, "0 saved, 0 still needed.");
  // Spaces around the name are trimmed before it is recorded, so the next request meets the same
  // entry.
  auto asked = ask("  OPENAI_API_KEY ");
  ASSERT_TRUE(asked.ok()) << asked.error().message;
  EXPECT_EQ(asked.value().name, "OPENAI_API_KEY");
  EXPECT_FALSE(asked.value().saved);
  EXPECT_EQ(asked.value().summary.rfind("Asked for OPENAI_API_KEY. Tell the person", 0), 0u);
  // Asking again for a name replaces its reason and adds no second entry.
  ASSERT_TRUE(ask("OPENAI_API_KEY", "a newer reason").ok());
  const auto index = state::user_keys::load_index_file(services_.account_dir).value();
  ASSERT_EQ(index.wanted.size(), 1u);
  EXPECT_EQ(index.wanted[0].reason, "a newer reason");
  EXPECT_EQ(index.wanted[0].asked_by, "an assistant");
  // The request has let go of the lock on the key list by the time it returns; a lock left behind
  // would block later writers.
  EXPECT_FALSE(platform::file_lock_is_held(services_.account_dir / "user-keys.lock").value());

  // The saved key is written straight into the index, starting from a copy so that the open
  // request stays in it.
  state::user_keys::Index saved = index;
  saved.saved.push_back({"GITHUB_TOKEN", 1, false});
  ASSERT_TRUE(state::user_keys::save_index_file(services_.account_dir, saved).ok());
  auto already = ask("GITHUB_TOKEN");
  ASSERT_TRUE(already.ok());
  // For a saved key the answer says so and no request is added, as the needed list below still
  // shows one name.
  EXPECT_TRUE(already.value().saved);
  EXPECT_EQ(already.value().summary.rfind("GITHUB_TOKEN is already saved on this computer.", 0), 0u);
  EXPECT_EQ(listed().saved, std::vector<std::string>{"GITHUB_TOKEN"});
  EXPECT_EQ(listed().needed, std::vector<std::string>{"OPENAI_API_KEY"});
  EXPECT_EQ(listed().summary, "1 saved, 1 still needed.");
}

TEST_F(SecretTools, RefusalsLeaveTheListAsItWas) {
  // Twenty open requests fill the list. A new name is then refused, while KEY_3, already on it,
  // can still be refreshed.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask("KEY_" + std::to_string(i)).ok());
  auto over = ask("KEY_TWENTY_ONE");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(code_of(over.error()), "key_request_refused");
  EXPECT_EQ(over.error().code, -32602);
  EXPECT_EQ(over.error().message.rfind("Too many keys are already being waited for.", 0), 0u);
  EXPECT_TRUE(ask("KEY_3", "refreshed").ok());
  EXPECT_EQ(listed().needed.size(), 20u);

  // The name has the right form but is an environment variable the dynamic linker reads, so it is
  // refused for its meaning.
  auto settings = ask("LD_PRELOAD");
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().message,
            "LD_PRELOAD is a name programs use for their own settings, so it can't be a key. Pick another name.");
  EXPECT_EQ(*validate_key_name("lower"),
            "That isn't a key name. Use capitals, digits and underscores, starting with a letter, like "
            "OPENAI_API_KEY.");
  // A letter and a digit are enough, and no value returned means the name is valid.
  EXPECT_FALSE(validate_key_name("A1").has_value());
  // The zero-width space and the control character are dropped and the ends trimmed. The literal
  // is split because \\x01c would be read as one hex escape.
  EXPECT_EQ(clean_request_text("  a\u200bb\x01" "c  ", 200), "abc");
  EXPECT_EQ(clean_request_text("abcdef", 3), "abc");

  make_remote();
  auto remote = ask("ANOTHER_KEY");
  ASSERT_FALSE(remote.ok());
  // A remote call gets -32600, invalid request, where a refused name gets -32602, invalid params:
  // the caller is wrong here, not the argument.
  EXPECT_EQ(remote.error().code, -32600);
  // Compares the whole data object, so an added field fails the test too.
  EXPECT_EQ(*remote.error().data, (Json(json_literal(R"json({"error_code":"keys_local_only"})json"))));
  EXPECT_EQ(remote.error().message, "secret_request is only available to an app on the same computer as TavelQuorn.");
}

TEST_F(StatusTools, DiagnosticsOfAFreshStoreAndOfAnUnreadableRegistry) {
  {
    CallContext c = call();
    auto fresh = diagnostics({}, c);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    const catalogue::DiagnosticsResult& r = fresh.value();
    EXPECT_EQ(r.live_count, 0u);
    // An empty store is a normal state: the explanation goes into the note, while status stays ok
    // and message stays absent.
    EXPECT_EQ(r.status, catalogue::ToolStatus::kOk);
    EXPECT_FALSE(r.message.has_value());
    EXPECT_EQ(r.note->rfind("this store is empty: 0 memories and 0 connector(s) registered. If memories", 0), 0u);
    EXPECT_EQ(r.search_mode, "exact");
    EXPECT_EQ(r.embedding_model_id.size(), 32u);
    EXPECT_FALSE(r.degraded);
    EXPECT_EQ(r.chunker_version, 7u);
  }
  // The stream is a temporary and closes at the end of the statement, so the broken text is on
  // disk before the report reads it.
  std::ofstream(store_dir_ / "connectors.json") << "{not json";
  CallContext c = call();
  auto broken = diagnostics({}, c);
  ASSERT_TRUE(broken.ok());
  // The call still succeeds. The empty connector list alone would look like none registered, so
  // status, message and note have to say it is unknown.
  EXPECT_EQ(broken.value().status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(broken.value().message,
            "connectors.json couldn't be read, so `connectors` below is unknown, not empty; see the server's stderr "
            "log for detail");
  EXPECT_TRUE(broken.value().connectors.empty());
  EXPECT_NE(broken.value().note->find("an unknown number of connectors (see `message`)"), std::string::npos);
}

TEST_F(StatusTools, DiagnosticsWaitsForTheStoreOnlyUntilTheReadDeadline) {
  // The guard below is held to the end of the test, so this deadline is what ends the wait.
  server_.read_deadline_ms = 50;
  engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::named("forget"));
  CallContext c = call();
  auto busy = diagnostics({}, c);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(code_of(busy.error()), "store_busy");
  // The name given to the guard comes back in the error, so a client can tell what it is waiting
  // for.
  EXPECT_EQ((*busy.error().data)["holder"], "forget");
}

// The live breakdown's two notes: it could not be computed (no filter
// index), or its count disagrees with the key index's. Either leaves the
// breakdown out and the report degraded; with an unreadable registry too,
// both notes come, the registry's first.
TEST_F(StatusTools, DiagnosticsBreakdownNotes) {
  constexpr std::string_view kFailed =
      "the live-memory breakdown couldn't be computed, so `live_breakdown` is omitted; see the server's stderr log "
      "for detail";
  constexpr std::string_view kDisagreed =
      "the live-memory breakdown disagreed with `live_count` (an internal cache inconsistency; restarting the server "
      "rebuilds it), so `live_breakdown` is omitted";
  constexpr std::string_view kRegistry =
      "connectors.json couldn't be read, so `connectors` below is unknown, not empty; see the server's stderr log for "
      "detail";
  save("a listed note");
  // Makes a new context for each report. It returns a value, so it has to use EXPECT, as ASSERT
  // needs a void function.
  const auto report = [&] {
    CallContext c = call();
    auto r = diagnostics({}, c);
    EXPECT_TRUE(r.ok());
    return r.value();
  };
  // The starting point: with both indexes in agreement the breakdown is there, so its absence
  // below comes from the changes made.
  EXPECT_TRUE(report().live_breakdown);

  {
    // A memory the key index holds but the filter index never got.
    engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::admin());
    auto placed = engine::StoreTestPeer(*held).commit_single(
        store::record_type::kMemory, engine::testing::key_n(99),
        engine::testing::memory_body(engine::testing::plain_memory(99)));
    ASSERT_TRUE(placed.ok());
    // The key index now holds two memories and the filter index one. The count in the report stays
    // 2, as it follows the key index.
    engine::StoreTestPeer(*held).derived().filter_index->erase(engine::testing::key_n(99));
  }
  const catalogue::DiagnosticsResult disagreed = report();
  EXPECT_EQ(disagreed.live_count, 2u);
  EXPECT_FALSE(disagreed.live_breakdown);
  EXPECT_EQ(disagreed.status, catalogue::ToolStatus::kDegraded);
  EXPECT_EQ(disagreed.message, std::string(kDisagreed));

  {
    engine::HeldStoreGuard held = services_.store->blocking_write_as(engine::HolderKind::admin());
    // With no filter index at all there is nothing to compare, so the note changes from disagreed
    // to could not be computed.
    engine::StoreTestPeer(*held).derived().filter_index.reset();
  }
  std::ofstream(store_dir_ / "connectors.json") << "{not json";
  const catalogue::DiagnosticsResult failed = report();
  EXPECT_FALSE(failed.live_breakdown);
  EXPECT_EQ(failed.status, catalogue::ToolStatus::kDegraded);
  // The two notes are joined with a semicolon and a space, so neither hides the other.
  EXPECT_EQ(failed.message, std::string(kRegistry) + "; " + std::string(kFailed));
}

// The diagnostics report of a store opened by the test, for a local call.
mcp::RpcResult<catalogue::DiagnosticsResult> local_diagnostics(std::unique_ptr<engine::Store> store) {
  HandlerServices services;
  mcp::TavelQuornServer server(nullptr, nullptr, false, std::chrono::steady_clock::now());
  // The folder is read before the store is moved away on the next line; afterwards the pointer
  // would be null.
  server.store_dir = store->dir();
  services.store = std::make_shared<engine::SharedStore>(std::move(store), false);
  mcp::CallInfo info;
  CallContext context(server, info, services);
  return diagnostics({}, context);
}

// Why saves are refused, when they are: the store's recorded write failure
// and its failed reopens decide the sentence; the status stays "ok".
TEST(DiagnosticsSaves, TheDegradedReasonFollowsTheWriteFailure) {
  struct Case {
    const char* name;
    bool disk_full;
    int failed_reopens;
    std::string_view reason;
  };
  // The third row is also a full disk, yet after three failed reopens the advice to restart wins
  // over the promise that saves resume on their own.
  const Case cases[] = {
      {"disk full", true, 0, "disk full: saves resume on their own once space is freed"},
      {"other write failure", false, 0, "a write failed: saves resume once the store reopens"},
      {"three failed reopens", true, 3, "a write failed and reopening the store failed: restart TavelQuorn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::TempDir dir("tq-saves");
    store::testing::FaultyFileSystem faulty;
    // The store works through a pointer to the faulty file system, which is declared first and so
    // outlives it. The store starts with two memories, and the failing write uses key 3.
    auto store = engine::testing::store_with(dir.path() / "store", {.memories = 2, .file_system = &faulty});
    ASSERT_TRUE(store);
    if (c.disk_full) {
      engine::testing::poison(*store, faulty, 3);
    } else {
      // Aims the fault at the next sync by taking the number of syncs done so far, so the commit
      // below is the one that fails.
      faulty.plan.fail_sync_at = faulty.syncs.load();
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, engine::testing::key_n(3),
                engine::testing::memory_body(engine::testing::plain_memory(3)));
      ASSERT_FALSE(engine::StoreTestPeer(*store).commit(std::move(group)).ok());
      ASSERT_TRUE(store->poisoned());
    }
    for (int attempt = 0; attempt < c.failed_reopens; ++attempt) {
      // Set again in each round, because the number of created files may have moved on since the
      // last attempt.
      faulty.plan.fail_create_new_at = faulty.creates.load();
      ASSERT_FALSE(engine::Store::reopen_after_write_failure(store).ok());
    }
    // Makes sure the failures were counted on the store itself, as the sentence depends on that
    // number.
    ASSERT_EQ(engine::StoreTestPeer(*store).reopen_attempts(), static_cast<uint32_t>(c.failed_reopens));

    auto report = local_diagnostics(std::move(store));
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report.value().degraded_reason, std::string(c.reason));
    EXPECT_EQ(report.value().status, catalogue::ToolStatus::kOk);
  }
}

// Plain folders registered in the store's connectors.json, one per id.
void register_folders(const fs::path& store_dir, const std::vector<std::string>& ids) {
  std::vector<state::ConnectorEntry> entries;
  for (const std::string& id : ids) {
    state::ConnectorEntry entry;
    entry.connector_id = id;
    // The folders lie beside the store folder, not in it, and are created so that the registered
    // paths exist.
    entry.root = (store_dir.parent_path() / id).string();
    fs::create_directories(entry.root);
    entries.push_back(std::move(entry));
  }
  // Replaces the whole registry; entries from an earlier call are not kept.
  std::ofstream(store_dir / "connectors.json") << state::write_connector_registry_json(entries).value();
}

// Three folders whose counts take 2 s each on the injected clock: the first
// is counted, the second outlasts the shared 3-second budget and the third
// is skipped without a count.
TEST_F(StatusTools, DiagnosticsCountsFoldersWithinOneSharedBudget) {
  register_folders(store_dir_, {"a", "b", "c"});
  // The clock and the list are shared with the two functions given to the counter, which may
  // outlive a single call; time moves on only when a scan adds to it.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto counted = std::make_shared<std::vector<std::string>>();
  // The budget ends at 3000. Folder a finishes at 2000 and its 5 files count; b starts in time but
  // finishes at 4000, so its 5 is dropped; c is never scanned.
  services_.folder_counter = std::make_shared<FolderCounter>(
      [now, counted](const fs::path& root) -> std::optional<uint64_t> {
        counted->push_back(root.filename().string());
        *now += 2000;
        return 5;
      },
      [now] { return FolderCounter::Clock::time_point(std::chrono::milliseconds(now->load())); });
  // Without a memory the note would also speak of an empty store, and the exact comparison below
  // would fail.
  save("one memory");
  CallContext c = call();
  auto report = diagnostics({}, c);
  ASSERT_TRUE(report.ok()) << report.error().message;
  const catalogue::DiagnosticsResult& r = report.value();
  ASSERT_EQ(r.connectors.size(), 3u);
  EXPECT_EQ(r.connectors[0].cataloged, 5u);
  EXPECT_FALSE(r.connectors[1].cataloged);
  EXPECT_FALSE(r.connectors[2].cataloged);
  // Folder b was scanned although it has no count, which tells a late folder from a skipped one.
  EXPECT_EQ(*counted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.note, "file counts skipped for b, c: listing the folder took longer than 3 s");
}

// A folder that never answers (a hung network share) is counted once,
// however often the report is asked for; other folders wait their turn
// behind it and never run beside it.
TEST(FolderCounter, AHungFolderHoldsOneCountAndNothingRunsBesideIt) {
  // Holds scans back until open is set and records what ran meanwhile: starts per folder and the
  // highest number of scans at the same time.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::map<std::string, int> started;
    int running = 0;
    int most_at_once = 0;
  };
  // Shared with the scan function, because a scan can still be waiting on the gate after
  // count_before has given up on it.
  auto gate = std::make_shared<Gate>();
  FolderCounter counter(
      [gate](const fs::path& root) -> std::optional<uint64_t> {
        std::unique_lock lock(gate->mutex);
        ++gate->started[root.string()];
        gate->most_at_once = std::max(gate->most_at_once, ++gate->running);
        // Waiting releases the mutex, so a second scan could get in and raise the counters;
        // holding it would hide just what the test looks for.
        gate->changed.wait(lock, [&] { return gate->open; });
        --gate->running;
        return 3;
      },
      [] { return FolderCounter::Clock::now(); });
  // Ten requests, each given up after 10 ms. They lead to a single start, of the share, and none
  // of /home/notes.
  for (int call = 0; call < 5; ++call) {
    for (const char* root : {"/mnt/share", "/home/notes"}) {
      EXPECT_FALSE(counter.count_before(root, FolderCounter::Clock::now() + 10ms).in_time) << root;
    }
  }
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->started, (std::map<std::string, int>{{"/mnt/share", 1}}));
    // Set under the mutex, so a scan about to wait cannot miss the change.
    gate->open = true;
  }
  gate->changed.notify_all();
  // The long deadline leaves time for the hung scan to end and this one to run after it.
  const FolderCounter::Outcome later = counter.count_before("/home/notes", FolderCounter::Clock::now() + 60s);
  EXPECT_TRUE(later.in_time);
  EXPECT_EQ(later.files, 3u);
  // The counters are written by scans, so they are read under the same mutex.
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->started["/mnt/share"], 1);
  EXPECT_EQ(gate->most_at_once, 1);
}

TEST(FolderCounter, PastTheDeadlineNothingIsCountedAndAFailedScanCountsNothing) {
  int scans = 0;
  FolderCounter counter(
      [&](const fs::path&) -> std::optional<uint64_t> {
        ++scans;
        return std::nullopt;
      },
      [] { return FolderCounter::Clock::now(); });
  // The deadline has already passed, so the counter answers without starting a scan.
  EXPECT_FALSE(counter.count_before("/data", FolderCounter::Clock::now() - 1ms).in_time);
  EXPECT_EQ(scans, 0);
  const FolderCounter::Outcome failed = counter.count_before("/data", FolderCounter::Clock::now() + 60s);
  // A scan that fails in time is told apart from one that is late: in_time is true and files is
  // empty.
  EXPECT_TRUE(failed.in_time);
  EXPECT_FALSE(failed.files);
  EXPECT_EQ(scans, 1);
}

TEST(DiagnosticsParts, RelayCheckInsOlderThanThreeMinutesMeanNotRunning) {
  tq::testing::TempDir dir;
  // With no status written yet there is no diagnosis at all, rather than a not_running one.
  EXPECT_FALSE(relay_diagnosis(dir.path(), 1'000'000).has_value());
  ASSERT_TRUE(records::write_relay_status(dir.path(), {"connected", std::nullopt, 42, 5'000, 1'000'000}).ok());
  // Three minutes are 180,000 ms. Checked in at 1,000,000, the helper still counts at 1,180,000
  // and is taken as not running one millisecond later.
  const auto fresh = relay_diagnosis(dir.path(), 1'180'000);
  EXPECT_EQ(fresh->state, "connected");
  EXPECT_EQ(fresh->since_unix_ms, 5'000u);
  const auto stale = relay_diagnosis(dir.path(), 1'180'001);
  EXPECT_EQ(stale->state, "not_running");
  EXPECT_EQ(stale->detail,
            "the relay helper last checked in while connected; open the TavelQuorn menu, then Connect to ChatGPT, "
            "then Connect");
  // Once stale, the state dates from the last check-in and no longer from the time the connection
  // began, 5,000.
  EXPECT_EQ(stale->since_unix_ms, 1'000'000u);
  EXPECT_EQ(stale->updated_unix_ms, 1'000'000u);
}

// The report lists the store folder through the store's own file system,
// as every other read of the folder goes.
TEST(DiagnosticsParts, TornCopiesAreFoundThroughTheStoresFileSystem) {
  // Adds a name to the listing that has no file on disk, so the report can show it only if it asks
  // this file system and not the real folder.
  class ListsATornCopy : public store::testing::FaultyFileSystem {
   public:
    IoResult<std::vector<std::string>> list_dir(const fs::path& dir) override {
      TQ_ASSIGN_OR_RETURN(std::vector<std::string> names, FaultyFileSystem::list_dir(dir));
      names.push_back("00000000000000000004.tqseg.torn");
      return names;
    }
  } listing;
  tq::testing::TempDir dir("tq-torn");
  // The store opens through the same listing, and the extra name does not keep it from opening.
  auto store = engine::testing::store_with(dir.path() / "store", {.memories = 1, .file_system = &listing});
  ASSERT_TRUE(store);
  auto report = local_diagnostics(std::move(store));
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report.value().torn_files, std::vector<std::string>{"00000000000000000004.tqseg.torn"});
}

TEST(DiagnosticsParts, TornCopiesAreListedByNameSorted) {
  tq::testing::TempDir dir;
  // The files are made out of order to show the sorting. A number after .torn still counts as a
  // torn copy, while a plain segment file is left out.
  for (const char* name : {"00000000000000000002.tqseg.torn", "00000000000000000001.tqseg.torn.1", "x.tqseg"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  store::FileSystem& real = store::FileSystem::real();
  EXPECT_EQ(store::torn_copy_names(dir.path(), real),
            (std::vector<std::string>{"00000000000000000001.tqseg.torn.1", "00000000000000000002.tqseg.torn"}));
  // A folder that does not exist gives an empty list and not an error.
  EXPECT_TRUE(store::torn_copy_names(dir.path() / "missing", real).empty());
}

}  // namespace
}  // namespace tq::handlers::testing
