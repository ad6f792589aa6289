// Loading, recovering and saving "sync_meta.json" and "sync_scope.json".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/sync_meta.h"
#include "sync/journal_file.h"
#include "sync/sync_fixture.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"

namespace tq::sync {
namespace {

using namespace testing;

// Exercises the sync state of a store folder through real files in a temporary directory. A test
// writes the journal, meta or scope file by hand, opens the state, and checks both its fields in
// memory and what lands on disk. Time comes from a clock the test sets, so recorded times and the
// names of set-aside files are predictable. A sync_journal.open marker left behind makes the next
// open owe a reseed, so tests that reopen a folder either close the state or remove the marker
// first.
class SyncStateFiles : public ::testing::Test {
 protected:
  fs::path at(const char* name) const { return dir_.path() / name; }
  // Null comes back both for a failed open, which is also reported here, and for a successful open
  // that finds sync off, so callers assert the pointer before using it.
  std::unique_ptr<JournalSyncState> open() {
    auto opened = open_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  // The id and kind go in unescaped, so they must be plain JSON-safe text. Kind "o" lines feed
  // key_t and kind "p" lines feed partition_t.
  static std::string line(uint64_t s, const char* k, const std::string& id, uint64_t t) {
    return "{\"s\":" + std::to_string(s) + ",\"k\":\"" + k + "\",\"id\":\"" + id + "\",\"t\":" + std::to_string(t) +
           "}\n";
  }

  TempDir dir_;
  ManualClock clock_;
};

constexpr const char* kKeyA = "01HZZZZZZZZZZZZZZZZZZZZZZA";
constexpr const char* kPartP = "01HPPPPPPPPPPPPPPPPPPPPPPP";

TEST_F(SyncStateFiles, ADamagedMetaFileIsMovedAsideNotOverwritten) {
  store::FileSystem& files = store::FileSystem::real();
  auto missing = load_sync_meta_file(dir_.path(), 1000, files);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->outcome, SyncMetaFile::Outcome::kMissing);
  EXPECT_EQ(missing->message, "tavelquorn: sync_meta.json is missing; starting sync state over");

  // An empty file counts as damaged, not missing: the parser's end-of-input error ends up in the
  // message.
  write_text(at("sync_meta.json"), "");
  // Occupies the name the move would pick at time 1000, so the damaged file has to go to 1001 and
  // this one must keep its text.
  write_text(at("sync_meta.json.corrupt-1000"), "older");
  auto damaged = load_sync_meta_file(dir_.path(), 1000, files);
  ASSERT_TRUE(damaged.ok());
  EXPECT_EQ(damaged->outcome, SyncMetaFile::Outcome::kDamaged);
  EXPECT_EQ(damaged->moved_to, at("sync_meta.json.corrupt-1001"));
  EXPECT_EQ(damaged->message, "tavelquorn: sync_meta.json is damaged (EOF while parsing a value at line 1 column 0); "
                              "moved it to " +
                                  damaged->moved_to.string() + " and starting sync state over");
  EXPECT_FALSE(fs::exists(at("sync_meta.json")));
  EXPECT_EQ(read_text(at("sync_meta.json.corrupt-1000")), "older");

  state::SyncMeta meta;
  meta.personal_acked = 7;
  meta.local_only = {"b", "a"};
  write_text(at("sync_meta.json"), state::write_sync_meta_json(meta));
  auto loaded = load_sync_meta_file(dir_.path(), 1000, files);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->outcome, SyncMetaFile::Outcome::kLoaded);
  EXPECT_EQ(loaded->meta, meta);
}

TEST_F(SyncStateFiles, NoJournalMeansSyncOffWhateverElseIsThere) {
  // A readable meta file does not turn sync on by itself; the journal's presence decides.
  write_text(at("sync_meta.json"), "{}");
  auto opened = open_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
  ASSERT_TRUE(opened.ok());
  // Sync off is a success holding a null pointer, distinct from an error, and it leaves no open
  // marker behind.
  EXPECT_EQ(*opened, nullptr);
  EXPECT_FALSE(fs::exists(at("sync_journal.open")));
}

TEST_F(SyncStateFiles, SequenceFloorComesFromTheJournalAndEveryAcknowledgement) {
  // The highest journaled sequence is 41, so the next is at least 42. In the second case a shared
  // partition acknowledged up to 100 lifts it to 101.
  write_text(at("sync_journal.jsonl"), line(40, "o", kKeyA, 7) + line(41, "o", kKeyA, 9));
  struct Case {
    const char* meta;
    uint64_t next_seq;
    bool reseed;
  } cases[] = {
      {R"({"personal_acked":7,"seq_repaired":true})", 42, false},
      {R"({"personal_acked":7,"seq_repaired":true,"shared":{"P":{"org_id":"o","acked":100}}})", 101, false},
      {R"({"personal_acked":5})", 42, true},  // the one-time repair
      {R"({"seq_repaired":false})", 42, false},
  };
  for (const Case& c : cases) {
    write_text(at("sync_meta.json"), c.meta);
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->next_seq, c.next_seq) << c.meta;
    // Only the third case owes a reseed: it has an acknowledgement of 5 and no seq_repaired. The
    // fourth is unrepaired too, but nothing was acknowledged.
    EXPECT_EQ(s->needs_reseed, c.reseed) << c.meta;
    EXPECT_TRUE(s->meta.seq_repaired) << c.meta;
    EXPECT_EQ(s->last_t, 9u);
    s->owns_open_marker = false;  // no save at close: every case starts from its own file
    // A marker left here would look like a crash to the next case's open and set needs_reseed
    // whatever its meta says.
    fs::remove(at("sync_journal.open"));
  }
}

TEST_F(SyncStateFiles, JournalTimesFoldIntoTheRecordedTimesAtLoad) {
  // The meta was saved before the last appends; only the journal has them.
  write_text(at("sync_meta.json"),
             std::string(R"({"seq_repaired":true,"key_t":{")") + kKeyA + R"(":100},"partition_t":{")" + kPartP +
                 R"(":500}})");
  // Each time ends as the larger of the two sources: the key goes from 100 to 170, while the
  // partition keeps 500 over the journal's 400.
  write_text(at("sync_journal.jsonl"),
             line(1, "o", kKeyA, 150) + line(2, "p", kPartP, 400) + line(3, "o", kKeyA, 170));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->meta.key_t.at(kKeyA), 170u);
  EXPECT_EQ(s->meta.partition_t.at(kPartP), 500u) << "a later recorded time stays";
  // Folding changed the meta, so the state has something to save before any append.
  EXPECT_TRUE(s->dirty);
  ASSERT_TRUE(save_sync_meta(*s).ok());
  auto saved = state::read_sync_meta_json(read_text(at("sync_meta.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->key_t.at(kKeyA), 170u);
  EXPECT_EQ(s->last_t, 500u) << "above every time the journal or the meta knows";
}

// The state keeps the written time map between saves; each change to a
// time after a save must still reach the next one.
TEST_F(SyncStateFiles, EverySaveWritesTheTimesChangedSinceTheLastOne) {
  write_text(at("sync_journal.jsonl"), "");
  write_text(at("sync_meta.json"), R"({"seq_repaired":true})");
  auto s = open();
  ASSERT_TRUE(s);
  const ObjectKey key = parse_sync_key(kKeyA).value();
  // Reads the time back from the file, not from s->meta, so a stale written map would show.
  // Returns 0 when the key has no recorded time.
  const auto saved_time = [&]() -> uint64_t {
    s->dirty = true;
    EXPECT_TRUE(save_sync_meta(*s).ok());
    auto saved = state::read_sync_meta_json(read_text(at("sync_meta.json")));
    EXPECT_TRUE(saved.ok());
    const auto found = saved->key_t.find(kKeyA);
    return found == saved->key_t.end() ? 0 : found->second;
  };
  EXPECT_EQ(saved_time(), 0u);
  // The steps run in order against the same state, and last_t + 1000 is worked out when its step
  // runs, not when the table is built.
  struct Step {
    const char* change;
    std::function<void()> make;
  } steps[] = {
      {"a journaled change", [&] { append_sync_journal(*s, engine::JournalKind::Memory, key); }},
      {"an applied time", [&] { record_key_time(*s, records::JournalKind::kMemory, kKeyA, s->last_t + 1000); }},
      {"a second journaled change", [&] { append_sync_journal(*s, engine::JournalKind::Memory, key); }},
  };
  for (const Step& step : steps) {
    clock_.set(*clock_.now + 5);
    step.make();
    const uint64_t recorded = s->meta.key_t.at(kKeyA);
    EXPECT_EQ(saved_time(), recorded) << step.change;
    // A second save with no change in between must write the same time again, not lose it.
    EXPECT_EQ(saved_time(), recorded) << step.change << ", saved twice";
  }
}

// A process that ends without destroying its store closes the state
// itself; the next open must not take that for a crash.
TEST_F(SyncStateFiles, AClosedStateOwesNoReseedUnlessItIsJournaledAgainOrOwedOne) {
  write_text(at("sync_journal.jsonl"), "");
  write_text(at("sync_meta.json"), R"({"seq_repaired":true})");
  auto s = open();
  ASSERT_TRUE(s);
  append_sync_journal(*s, engine::JournalKind::Memory, parse_sync_key(kKeyA).value());
  ASSERT_TRUE(close_sync_state(*s).ok());
  EXPECT_FALSE(fs::exists(at("sync_journal.open")));
  EXPECT_NE(read_text(at("sync_meta.json")).find(kKeyA), std::string::npos) << "saved at the close";
  // The reopened state is a temporary that ends with this statement, while s stays alive and
  // journals again below.
  EXPECT_FALSE(open()->needs_reseed) << "a reopen after a clean close";

  append_sync_journal(*s, engine::JournalKind::Memory, parse_sync_key(kKeyA).value());
  EXPECT_TRUE(fs::exists(at("sync_journal.open"))) << "a line after the close marks the state open again";
  s->needs_reseed = true;
  ASSERT_TRUE(close_sync_state(*s).ok());
  EXPECT_TRUE(fs::exists(at("sync_journal.open"))) << "a reseed still owed outlives the close";
  // Destroying s first means the reopen sees the folder as its destructor leaves it.
  s.reset();
  EXPECT_TRUE(open()->needs_reseed);
}

TEST_F(SyncStateFiles, ALostMetaIsRebuiltFromTheScopeFile) {
  write_text(at("sync_journal.jsonl"), "");
  // A shared entry is an array of the org id and the read-only flag.
  write_text(at("sync_scope.json"), R"({"local_only":["L"],"shared":{"P":["org",true]},"unshared":["U"]})");
  const std::string scope_before = read_text(at("sync_scope.json"));
  LogCapture log;
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(log.any_contains("tavelquorn: sync_meta.json is missing; starting sync state over"));
  // The acknowledgements went with the meta, so a reseed is owed; the scope was readable, so
  // nothing has to be forced local.
  EXPECT_TRUE(s->needs_reseed);
  EXPECT_FALSE(s->keep_local_once);
  EXPECT_EQ(s->meta.local_only, (std::set<std::string>{"L"}));
  ASSERT_TRUE(s->meta.shared.contains("P"));
  EXPECT_TRUE(s->meta.shared.at("P").read_only);
  EXPECT_EQ(s->meta.shared.at("P").org_id, "org");
  ASSERT_TRUE(fs::exists(at("sync_meta.json"))) << "the rebuilt state is written during the open";
  EXPECT_EQ(read_text(at("sync_scope.json")), scope_before);
}

TEST_F(SyncStateFiles, ADamagedMetaIsMovedAsideAndAnUnknownScopeKeepsEverythingLocal) {
  write_text(at("sync_journal.jsonl"), "");
  clock_.set(777);
  // Three unusable scopes: valid JSON that says unknown, text that does not parse, and no file at
  // all.
  const char* scopes[] = {R"({"unknown":true})", "not json", nullptr};
  for (const char* scope : scopes) {
    // Two JSON values in one file are damage, even though the first alone would parse.
    write_text(at("sync_meta.json"), "{} {}");
    if (scope) write_text(at("sync_scope.json"), scope);
    else fs::remove(at("sync_scope.json"));
    LogCapture log;
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->keep_local_once);
    EXPECT_TRUE(log.any_contains("; moved it to "));
    EXPECT_TRUE(log.any_contains("sync_scope.json is missing or damaged too"));
    s->owns_open_marker = false;
    fs::remove(at("sync_journal.open"));
  }
  // The clock stays at 777 for every pass, so the second damaged file finds that name taken and
  // moves on to 778.
  EXPECT_TRUE(fs::exists(at("sync_meta.json.corrupt-777")));
  EXPECT_TRUE(fs::exists(at("sync_meta.json.corrupt-778"))) << "a set-aside file is never overwritten";
}

TEST_F(SyncStateFiles, ASaveWritesTheScopeOnlyWhenItChanged) {
  auto fresh = new_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
  ASSERT_TRUE(fresh.ok());
  JournalSyncState& s = **fresh;
  ASSERT_TRUE(save_sync_meta(s).ok());
  ASSERT_TRUE(fs::exists(at("sync_scope.json")));
  // Deleting the file is the probe: it reappears only if a save writes the scope.
  fs::remove(at("sync_scope.json"));
  // hlc_floor belongs to the meta alone, whereas local_only below is part of the scope.
  s.meta.hlc_floor = 9;
  s.dirty = true;
  ASSERT_TRUE(save_sync_meta(s).ok());
  EXPECT_FALSE(fs::exists(at("sync_scope.json"))) << "the scope did not change";
  s.meta.local_only.insert("L");
  s.dirty = true;
  ASSERT_TRUE(save_sync_meta(s).ok());
  EXPECT_EQ(read_text(at("sync_scope.json")), R"({"local_only":["L"],"shared":{},"unshared":[]})");
}

TEST_F(SyncStateFiles, TurningSyncOnEmptiesAnOldJournalAndTakesTheScope) {
  write_text(at("sync_journal.jsonl"), line(1, "o", kKeyA, 1));
  {
    // The block ends this capture before the next begins, because the log has one sink and the
    // destructor resets it.
    LogCapture log;
    auto fresh = new_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(read_text(at("sync_journal.jsonl")), "");
    EXPECT_TRUE(log.lines().empty()) << "no scope file: nothing to say";
    EXPECT_TRUE((*fresh)->meta.seq_repaired);
  }
  // An absent scope file was silent above; one that says unknown is logged and keeps partitions
  // local.
  write_text(at("sync_scope.json"), R"({"unknown":true})");
  LogCapture log;
  auto fresh = new_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->keep_local_once);
  EXPECT_TRUE(log.any_contains("a store restored from an older backup"));
}

TEST_F(SyncStateFiles, KeepLocalOnceMakesEveryPartitionLocalAndIsConsumed) {
  write_text(at("sync_journal.jsonl"), "");
  // With neither a meta nor a scope file, the open cannot tell what was shared and sets
  // keep_local_once.
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->keep_local_once);
  ObjectKey partition;
  partition.bytes[15] = 1;
  ASSERT_TRUE(s->mark_partitions_local_only_once({partition}).ok());
  EXPECT_FALSE(s->keep_local_once);
  // One partition goes in and two ids come out: the call adds a fixed id of its own beside those
  // given.
  EXPECT_EQ(s->meta.local_only, (std::set<std::string>{"00000000000000000000000000", partition.to_string()}));
  // The test makes no save of its own, so the call itself must have written the meta.
  auto saved = state::read_sync_meta_json(read_text(at("sync_meta.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->local_only, s->meta.local_only);
}

}  // namespace
}  // namespace tq::sync
