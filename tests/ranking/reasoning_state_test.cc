// The reasoning state: the tier from the hardware and the settings file, the
// tier note, loading and evicting the model, the run slot, and starting
// downloads with their backoff — including one download per file when the
// tier is switched away and back while it runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "reasoning/reasoning_state.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

using models::ProvisionFailed;
using models::ProvisionIdle;
using models::ProvisionInProgress;
using models::ProvisionReady;

// Tests vary memory and cores; the platform fields are fixed so that the tier does not depend on
// the machine running them.
HardwareFacts machine(double ram_gb, uint64_t cores) {
  HardwareFacts facts;
  facts.os = "linux";
  facts.arch = "x86_64";
  facts.ram_gb = ram_gb;
  facts.usable_cores = cores;
  return facts;
}

// Waits until the status leaves InProgress (a background download ends).
models::ProvisionState settled(ReasoningState& state) {
  // Waits in two stages, each at most 1000 times 10 ms, about ten seconds. The provision function
  // sets the status before it returns, so the status can be final while the download is still
  // marked as running; a test that went on at that point could read the backoff too early.
  for (int i = 0; i < 1000 && std::holds_alternative<ProvisionInProgress>(state.status()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The path is dereferenced without a check, so this helper needs a state that has a model path.
  for (int i = 0; i < 1000 && model_download_in_flight(*state.model_path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state.status();
}

// Gives each test its own data and models folders and a loader that counts its calls. The tests
// build their state themselves, since most of what they check depends on the files, the
// environment and the hardware present at the probe.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");
    data = test::make_temp_dir("state-data");
    models_dir = data / "models";
    std::filesystem::create_directories(models_dir);
  }
  // The provision function is left unset here; tests that start downloads put in their own.
  ReasoningStateOptions options(HardwareFacts hardware) {
    ReasoningStateOptions o;
    o.data_dir = data;
    o.models_dir = models_dir;
    o.hardware = hardware;
    o.loader = [this](const std::filesystem::path&, ReasoningTier) {
      ++loads;
      return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
          std::make_unique<test::ScriptedBackend>());
    };
    return o;
  }
  // The entry is dereferenced without a check, so the tier passed in must have one in the
  // catalogue.
  std::filesystem::path catalogue_file(ReasoningTier tier) {
    return models_dir / std::string(models::catalogue_entry(tier)->file_name);
  }

  std::filesystem::path data;
  std::filesystem::path models_dir;
  // Atomic because the loader runs on whichever thread asks for the model, and some tests ask from
  // several.
  std::atomic<int> loads{0};
};

// Memory and cores must both reach a tier, and the limits are inclusive: 30.0 GB with 8 cores is
// high and 29.9 GB is not. Seven cores hold even 64 GB down to minimal, and 7.4 GB switches the
// model off however many cores there are.
TEST(HardwareTier, Thresholds) {
  EXPECT_EQ(hardware_tier(30.0, 8), ReasoningTier::High);
  EXPECT_EQ(hardware_tier(29.9, 8), ReasoningTier::Default);
  EXPECT_EQ(hardware_tier(64, 7), ReasoningTier::Minimal);
  EXPECT_EQ(hardware_tier(7.4, 16), ReasoningTier::Off);
  EXPECT_EQ(retry_delay(1), std::chrono::seconds(300));
  EXPECT_EQ(retry_delay(2), std::chrono::seconds(3600));
  EXPECT_EQ(retry_delay(3), std::chrono::seconds(21600));
  // From the third failure on the delay stays at six hours, so a large count neither grows it nor
  // overflows.
  EXPECT_EQ(retry_delay(40), std::chrono::seconds(21600));
}

// The note explains the automatic choice. Below 16 GB it adds the nominal size, at exactly 16.0 it
// does not, and a single core is written in the singular.
TEST_F(StateTest, TierNoteAndSource) {
  auto state = ReasoningState::probe(options(machine(15.5, 8)));
  EXPECT_EQ(state->tier(), ReasoningTier::Default);
  EXPECT_EQ(state->tier_source(), "auto");
  EXPECT_EQ(state->tier_note(), "15.50 GB RAM (< 16 GB nominal), 8 usable cores (auto rule)");
  EXPECT_EQ(ReasoningState::probe(options(machine(16.0, 8)))->tier_note(), "16.00 GB RAM, 8 usable cores (auto rule)");
  EXPECT_EQ(ReasoningState::probe(options(machine(2.0, 1)))->tier_note(), "2.00 GB RAM, 1 usable core (auto rule)");
  EXPECT_EQ(state->model_path(), catalogue_file(ReasoningTier::Default));
  // No file exists yet, and the probe alone starts no download, so the status is Idle.
  EXPECT_TRUE(std::holds_alternative<ProvisionIdle>(state->status()));
}

TEST_F(StateTest, SettingsFilePinsTheTier) {
  struct Case {
    std::string file;
    ReasoningTier tier;
    std::string_view source;
  };
  // The value must match exactly: a capital letter or a leading space makes it invalid, and the
  // hardware decides as it does for an empty file. This machine is in the high tier anyway, so for
  // those rows it is the source, and not the tier, that shows the setting was ignored.
  for (const Case& c : {Case{"{\"reasoning_tier\": \"minimal\"}", ReasoningTier::Minimal, "override"},
                        Case{"{\"reasoning_tier\": \"High\"}", ReasoningTier::High, "auto"},
                        Case{"{\"reasoning_tier\": \" high\"}", ReasoningTier::High, "auto"},
                        Case{"", ReasoningTier::High, "auto"},
                        Case{"{\"reasoning_tier\": \"off\"}", ReasoningTier::Off, "override"}}) {
    test::write_text(data / "reasoning_settings.json", c.file);
    auto state = ReasoningState::probe(options(machine(64, 16)));
    EXPECT_EQ(state->tier(), c.tier) << c.file;
    EXPECT_EQ(state->tier_source(), c.source) << c.file;
  }
  test::write_text(data / "reasoning_settings.json", "{\"reasoning_tier\": \"minimal\"}");
  EXPECT_EQ(ReasoningState::probe(options(machine(64, 16)))->tier_note(),
            "explicit override in reasoning_settings.json (reasoning_tier=\"minimal\")");
  std::filesystem::remove(data / "reasoning_settings.json");
}

// Applying a tier returns a change when the tier or its source changes, and a change drops the
// loaded model. Applying what already holds returns nothing and must leave the model in place.
TEST_F(StateTest, ApplyTier) {
  auto state = ReasoningState::probe(options(machine(20, 8)));  // auto tier 2
  std::filesystem::path file = catalogue_file(ReasoningTier::Default);
  // With the file in place the model can be loaded first, so that the later checks have something
  // to lose.
  test::write_text(file, "gguf");
  ASSERT_TRUE(state->model_or_error().ok());
  EXPECT_FALSE(state->apply_tier("auto").has_value());
  EXPECT_FALSE(state->apply_tier("nonsense").has_value()) << "invalid counts as auto";
  EXPECT_TRUE(state->is_model_loaded());
  auto change = state->apply_tier("default");
  ASSERT_TRUE(change.has_value()) << "auto 2 to an override of 2 is a change";
  EXPECT_EQ(change->previous, ReasoningTier::Default);
  EXPECT_EQ(change->current, ReasoningTier::Default);
  // The model is dropped although both tiers are the same, because the source changed.
  EXPECT_FALSE(state->is_model_loaded());
  // The status is worked out anew from the file of the current tier: this one exists, while the
  // minimal tier's file below does not.
  EXPECT_TRUE(std::holds_alternative<ProvisionReady>(state->status()));
  EXPECT_FALSE(state->apply_tier("default").has_value());
  change = state->apply_tier("minimal");
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(state->model_path(), catalogue_file(ReasoningTier::Minimal));
  EXPECT_TRUE(std::holds_alternative<ProvisionIdle>(state->status()));
}

TEST_F(StateTest, ModelOrError) {
  ::setenv("TAVELQUORN_REASONING_MODEL_PATH", (data / "custom.gguf").c_str(), 1);
  // The path points at a file that was never written, so the state has a path but no model.
  auto state = ReasoningState::probe(options(machine(64, 16)));
  auto missing = state->model_or_error();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ReasoningModelError::Kind::NotAvailable);
  EXPECT_EQ(missing.error().message, "no reasoning model file exists yet at " + (data / "custom.gguf").string() +
                                         " (enable reasoning mode in the tray app to auto-provision it, or set "
                                         "TAVELQUORN_REASONING_MODEL_PATH to an existing file yourself)");
  // The file is still missing; the running download alone turns the error into Provisioning, with
  // the status text as its message.
  state->provision_status().set(ProvisionInProgress{"downloading from primary (host)"});
  auto provisioning = state->model_or_error();
  ASSERT_FALSE(provisioning.ok());
  EXPECT_EQ(provisioning.error().kind, ReasoningModelError::Kind::Provisioning);
  EXPECT_EQ(provisioning.error().message, "downloading from primary (host)");
  ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");

  // Without a models folder and without the variable there is no path at all, which gives a
  // different message from a path whose file is missing.
  auto no_path = ReasoningState::probe([&] {
    auto o = options(machine(64, 16));
    o.models_dir.reset();
    return o;
  }());
  ASSERT_FALSE(no_path->model_or_error().ok());
  EXPECT_EQ(no_path->model_or_error().error().message,
            "no reasoning model is configured (TAVELQUORN_REASONING_MODEL_PATH is unset, and this server has no "
            "other reasoning model configured)");
}

// The loader waits at a gate, which holds the load open while the tier changes. The result of that
// load goes to its caller but must not become the shared model, since it was started under earlier
// settings.
TEST_F(StateTest, ChangeDuringALoadLeavesTheSlotEmpty) {
  test::write_text(catalogue_file(ReasoningTier::High), "gguf");
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  auto o = options(machine(64, 16));
  // Counting comes before the wait, so a count of 1 tells the test that the load has begun and is
  // held at the gate.
  o.loader = [&](const std::filesystem::path&, ReasoningTier) {
    ++loads;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return release; });
    return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
        std::make_unique<test::ScriptedBackend>());
  };
  auto state = ReasoningState::probe(o);
  ReasoningModelHandle got;
  std::thread caller([&] { got = *state->model_or_error(); });
  while (loads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The tier goes away and comes back, so it is high again when the load ends. Comparing the tier
  // before and after would miss the change; the state has to notice that changes took place.
  ASSERT_TRUE(state->apply_tier("minimal").has_value());
  ASSERT_TRUE(state->apply_tier("auto").has_value());
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  // The handle is written by the other thread, so it may be read only after the join.
  caller.join();
  EXPECT_NE(got, nullptr) << "the caller keeps what it loaded";
  EXPECT_FALSE(state->is_model_loaded()) << "a load that began before the change never fills the slot";
  // The slot was left empty, so this call loads again, which makes two loads in all.
  ASSERT_TRUE(state->model_or_error().ok());
  EXPECT_TRUE(state->is_model_loaded());
  EXPECT_EQ(loads.load(), 2);

  // The model was used a moment ago, so it has not been idle for an hour. With a limit of zero it
  // counts as idle at once, and then the second argument alone decides whether it is kept.
  EXPECT_FALSE(state->unload_if_idle(std::chrono::hours(1), false));
  EXPECT_FALSE(state->unload_if_idle(std::chrono::seconds(0), true)) << "kept loaded";
  const uint64_t epoch = state->epoch();
  EXPECT_TRUE(state->unload_if_idle(std::chrono::seconds(0), false));
  EXPECT_FALSE(state->is_model_loaded());
  // An unload raises the epoch by one, so anyone holding the earlier number can tell that the
  // model was dropped.
  EXPECT_EQ(state->epoch(), epoch + 1);
}

// Both callers must end up with the same handle from one load, whether the second arrives during
// the load or after it.
TEST_F(StateTest, TwoCallersAtOnceLoadOnce) {
  test::write_text(catalogue_file(ReasoningTier::High), "gguf");
  auto o = options(machine(64, 16));
  o.loader = [&](const std::filesystem::path&, ReasoningTier) {
    ++loads;
    // Keeps the load open long enough for the second thread to arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Result<std::unique_ptr<models::CompletionBackend>, models::CompletionError>(
        std::make_unique<test::ScriptedBackend>());
  };
  auto state = ReasoningState::probe(o);
  ReasoningModelHandle first, second;
  std::thread a([&] { first = *state->model_or_error(); });
  std::thread b([&] { second = *state->model_or_error(); });
  a.join();
  b.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(first, second);
}

// Only one holder has the run slot at a time, and releasing its guard frees it. Cancelling reaches
// the current job through its flag.
TEST_F(StateTest, RunSlotAndJobs) {
  auto state = ReasoningState::probe(options(machine(64, 16)));
  auto guard = state->try_acquire();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(state->try_acquire().has_value());
  guard.reset();
  EXPECT_TRUE(state->try_acquire().has_value());
  auto job = state->new_job();
  EXPECT_FALSE(job->cancel->load());
  state->cancel_job();
  EXPECT_TRUE(job->cancel->load());
  // A new job gets a flag of its own, so a cancel meant for the job before does not stop it.
  auto next = state->new_job();
  EXPECT_FALSE(next->cancel->load());
}

TEST_F(StateTest, ProvisioningStartsAndBacksOff) {
  std::atomic<int> runs{0};
  // Read on the download thread without a lock, so it is changed only after settled has seen the
  // previous download end.
  bool succeed = false;
  auto o = options(machine(64, 16));
  o.provision = [&](ReasoningTier, const std::filesystem::path& path, models::ProvisionStatus& status) {
    ++runs;
    if (succeed) {
      test::write_text(path, "gguf");
      status.set(ProvisionReady{});
    } else {
      status.set(ProvisionFailed{"every configured source failed to download or verify (); will retry"});
    }
  };
  auto state = ReasoningState::probe(o);
  // With the second argument false nothing may start, even though the file is missing.
  EXPECT_FALSE(start_reasoning_provisioning(state, false));
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(start_reasoning_provisioning(state, true));
  EXPECT_TRUE(std::holds_alternative<ProvisionFailed>(settled(*state)));
  EXPECT_EQ(state->retry_backoff().failed_attempts, 1u);
  EXPECT_FALSE(start_reasoning_provisioning(state, true)) << "the backoff has not passed";
  EXPECT_EQ(runs.load(), 1);

  // Two more failures.
  state->record_provisioning_outcome();
  state->record_provisioning_outcome();
  const RetryBackoff backoff = state->retry_backoff();
  EXPECT_EQ(backoff.failed_attempts, 3u);
  ASSERT_TRUE(backoff.next_retry.has_value());
  // The third delay is six hours; comparing with five leaves room for the time the test itself
  // takes.
  EXPECT_GT(*backoff.next_retry - std::chrono::steady_clock::now(), std::chrono::hours(5));

  // A tier change clears the backoff; a success leaves the file Ready.
  ASSERT_TRUE(state->apply_tier("minimal").has_value());
  ASSERT_TRUE(state->apply_tier("auto").has_value());
  succeed = true;
  // Two leftovers, one from another tier and one with a retired name, are placed so that the
  // successful download has something to clear away.
  test::write_text(catalogue_file(ReasoningTier::Minimal), "other tier");
  test::write_text(models_dir / "granite-3.3-8b-instruct-Q4_K_M.gguf", "retired");
  ASSERT_TRUE(start_reasoning_provisioning(state, true));
  EXPECT_TRUE(std::holds_alternative<ProvisionReady>(settled(*state)));
  EXPECT_EQ(state->retry_backoff().failed_attempts, 0u);
  EXPECT_FALSE(std::filesystem::exists(catalogue_file(ReasoningTier::Minimal))) << "other tiers' files removed";
  EXPECT_FALSE(std::filesystem::exists(models_dir / "granite-3.3-8b-instruct-Q4_K_M.gguf"));
  // The backoff is clear now, so the refusal comes from the file being there.
  EXPECT_FALSE(start_reasoning_provisioning(state, true)) << "present: nothing to do";
}

// A path set by the user turns provisioning off: no download starts, and the clearing of other
// tiers' files, which follows a download, must not touch the models folder.
TEST_F(StateTest, OwnModelPathLeavesTheModelsFolderAlone) {
  const std::filesystem::path own = data / "mine.gguf";
  test::write_text(own, "gguf");
  test::write_text(catalogue_file(ReasoningTier::Minimal), "other tier");
  ::setenv("TAVELQUORN_REASONING_MODEL_PATH", own.c_str(), 1);
  auto state = ReasoningState::probe(options(machine(64, 16)));
  ::unsetenv("TAVELQUORN_REASONING_MODEL_PATH");
  EXPECT_TRUE(std::holds_alternative<ProvisionReady>(state->status()));
  EXPECT_FALSE(start_reasoning_provisioning(state, true));
  EXPECT_TRUE(std::filesystem::exists(catalogue_file(ReasoningTier::Minimal)));
}

// A tier switched away and back while its download runs must not start a
// second writer of the same partial file.
TEST_F(StateTest, OneDownloadPerFileAcrossTierSwitches) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  // Counts downloads by target file, under a lock of its own because two of them run at the same
  // time.
  std::map<std::filesystem::path, int> runs;
  std::mutex runs_mutex;
  auto o = options(machine(64, 16));
  o.provision = [&](ReasoningTier, const std::filesystem::path& path, models::ProvisionStatus& status) {
    {
      std::lock_guard lock(runs_mutex);
      ++runs[path];
    }
    // The counting lock is already released here; a download waiting at the gate with it would
    // keep the other one from being counted.
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return release; });
    status.set(ProvisionFailed{"stopped"});
  };
  auto state = ReasoningState::probe(o);
  const std::filesystem::path high = catalogue_file(ReasoningTier::High);
  const std::filesystem::path minimal = catalogue_file(ReasoningTier::Minimal);
  ASSERT_TRUE(start_reasoning_provisioning(state, true));
  ASSERT_TRUE(state->apply_tier("minimal").has_value());
  ASSERT_TRUE(start_reasoning_provisioning(state, true)) << "another file may download at the same time";
  ASSERT_TRUE(state->apply_tier("auto").has_value());
  // The high tier's download has been held at the gate since before both switches, so it is still
  // marked by its path although the tier changed twice.
  EXPECT_TRUE(model_download_in_flight(high));
  EXPECT_FALSE(start_reasoning_provisioning(state, true)) << "the first download of this file still runs";
  // The refused start still leaves the status at InProgress, so a caller sees the download that is
  // under way.
  EXPECT_TRUE(std::holds_alternative<ProvisionInProgress>(state->status()));
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  // The downloads use the gate, the counts and the lambda's other locals by reference, so both
  // must end before the test returns.
  for (int i = 0; i < 1000 && (model_download_in_flight(high) || model_download_in_flight(minimal)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(runs_mutex);
  // One run for each file: switching back joined the running download, and the minimal tier's file
  // got its own.
  EXPECT_EQ(runs[high], 1);
  EXPECT_EQ(runs[minimal], 1);
}

}  // namespace
}  // namespace tq::reasoning
