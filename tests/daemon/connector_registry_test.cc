/*
 * Checks the connector registry, the connectors.json file of a store folder, which several
 * processes may change. An update takes .connectors.lock, reads the file afresh, changes it, saves
 * it if something matched, and leaves the caller's own list (`mine`) equal to the file, which is
 * why many checks compare the two. Contention is real: a forked child holds the lock while a
 * thread of the test waits for it. The later tests cover binding a connector to a partition
 * without keeping the store held, and the helpers that interpret one entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/temp_dir.h"
#include "daemon/pending_partition.h"
#include "local_state/connector_registry.h"
#include "daemon_test_util.h"
#include "engine/engine_test_util.h"
#include "engine/shared_store.h"
#include "platform/file_lock.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using testing::write_text;

// The partition id and the pending partition stay unset, so an entry starts out unbound.
ConnectorEntry entry(std::string id, std::string root, std::optional<std::string> kind = std::nullopt) {
  ConnectorEntry e;
  e.connector_id = std::move(id);
  e.root = std::move(root);
  e.kind = std::move(kind);
  return e;
}

// Tests write this text straight to connectors.json, which bypasses the lock and so works even
// while another process holds it.
std::string registry_text(const ConnectorList& entries) { return state::write_connector_registry_json(entries).value(); }

// A child process that holds .connectors.lock until it is told to let go
// (by writing one byte to it), having said that it holds it.
class RegistryLockHolder {
 public:
  explicit RegistryLockHolder(const fs::path& store) {
    // One pipe for each direction: the child reports on `ready` and waits on `release`.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child keeps the lock for as long as it blocks on the second pipe. It leaves by _exit,
      // which skips the cleanup it inherited from the test process; the end of the process drops
      // the lock.
      auto lock = platform::lock_file_waiting(store / ".connectors.lock");
      char byte = lock.ok() ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    // If the child dies before it reports, the read meets end of file, because the parent has
    // closed its own copy of the write end, and held_ stays false. A byte of 0 means that taking
    // the lock failed.
    held_ = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
  }
  ~RegistryLockHolder() { let_go(); }
  bool held() const { return held_; }
  // May be called twice, since the destructor calls it as well; the descriptor set to -1 marks the
  // work as done. Waiting for the child means the lock is free when this returns.
  void let_go() {
    if (release_fd_ < 0) return;
    // The byte is needed: the child inherited a copy of this write end, so closing the parent's
    // copy would not end its read.
    char byte = 1;
    (void)!::write(release_fd_, &byte, 1);
    ::close(release_fd_);
    release_fd_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

class ConnectorRegistry : public ::testing::Test {
 protected:
  tq::testing::TempDir store_{"tq-registry"};
};

TEST_F(ConnectorRegistry, LoadingWithoutAFile) {
  // A missing file counts as an empty registry, and loading does not create it; a missing folder
  // is an error.
  EXPECT_TRUE(load_connector_registry(store_.path(), store::FileSystem::real())->empty());
  EXPECT_FALSE(fs::exists(store_ / "connectors.json"));

  auto missing = load_connector_registry(store_ / "nowhere", store::FileSystem::real());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            EngineError::config((store_ / "nowhere").string() + " does not exist (check the store directory path)")
                .to_string());

  // A locked update creates the folder and the lock file, and finds nothing.
  ConnectorList mine;
  auto updated = set_connector_pending_partition(store_ / "nowhere", "c", "Work", mine);
  ASSERT_TRUE(updated.ok());
  // The call itself succeeded; false says that no connector has this id.
  EXPECT_FALSE(updated.value());
  EXPECT_TRUE(fs::exists(store_ / "nowhere" / ".connectors.lock"));
  EXPECT_FALSE(fs::exists(store_ / "nowhere" / "connectors.json"));
}

TEST_F(ConnectorRegistry, InvalidFileAndRelativeRoots) {
  // This parses as JSON but lacks the root, so the message also covers entries of the wrong shape.
  write_text(store_ / "connectors.json", R"({"connectors": [{"connector_id": "c"}]})");
  auto invalid = load_connector_registry(store_.path(), store::FileSystem::real());
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().to_string().find((store_ / "connectors.json").string() + " is not valid JSON: "),
            std::string::npos);

  write_text(store_ / "connectors.json", registry_text({entry("rel", "notes/here"), entry("abs", "/notes")}));
  testing::LogCapture capture;
  // The relative root is reported but not dropped. Comparing the whole log also shows that the
  // absolute root draws no warning.
  EXPECT_EQ(load_connector_registry(store_.path(), store::FileSystem::real())->size(), 2u);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 "[tavelquorn] connector rel has a non-absolute root (notes/here) in " +
                                 (store_ / "connectors.json").string() +
                                 "; not walking/watching it until it's added again by its full path: in the tray, "
                                 "Vaults > rel > Stop Syncing, then Vaults > Add Vault… (Vaults > Add Source for "
                                 "mail, a calendar, a chat export or another typed source)"});
}

// A partition chosen again for a bound connector (the vault given another
// partition, a typed source added again) drops the old binding, so that
// the watch pass binds it by the new name; clearing the pending name after
// a binding keeps the binding.
TEST_F(ConnectorRegistry, APartitionChosenAgainRebindsTheConnector) {
  ConnectorList mine;
  ASSERT_TRUE(upsert_source_connector(store_.path(), "mail", "/mail", "mail", "Mail", mine).ok());
  ASSERT_TRUE(upsert_vault_connector(store_.path(), "notes", "/notes", mine).ok());
  const ObjectKey bound = ObjectKey::from_bytes(std::array<uint8_t, 16>{1, 2, 3}.data());
  for (const char* id : {"mail", "notes"}) {
    // The star unwraps the result, so the assertion also requires that the connector was found.
    ASSERT_TRUE(*set_connector_partition_id(store_.path(), id, bound, mine));
    ASSERT_TRUE(*set_connector_pending_partition(store_.path(), id, std::nullopt, mine));
  }
  ASSERT_TRUE(mine.at(0).partition_id && mine.at(1).partition_id);

  // The two connectors take different routes to the same state: the typed source is added again
  // under its id, which updates the entry instead of adding one, and the vault is given a new
  // pending name.
  ASSERT_TRUE(upsert_source_connector(store_.path(), "mail", "/mail", "mail", "Old mail", mine).ok());
  ASSERT_TRUE(*set_connector_pending_partition(store_.path(), "notes", "Work", mine));
  const ConnectorList on_disk = load_connector_registry(store_.path(), store::FileSystem::real()).value();
  ASSERT_EQ(on_disk.size(), 2u);
  for (const ConnectorEntry& e : on_disk) {
    EXPECT_FALSE(e.partition_id) << e.connector_id;
    EXPECT_TRUE(e.pending_partition) << e.connector_id;
  }
  EXPECT_EQ(mine.at(0).pending_partition, "Old mail");
  EXPECT_EQ(mine.at(1).pending_partition, "Work");
}

TEST_F(ConnectorRegistry, LockedUpdates) {
  // The repeated id is deliberate: setting a partition name changes its first entry only, while
  // removal takes both.
  write_text(store_ / "connectors.json", registry_text({entry("a", "/x"), entry("b", "/y"), entry("a", "/z")}));
  // An update clears leftover temporary files of the registry, with or without an id in the
  // middle. A file that lacks either the connectors.json prefix or the .tmp ending is left alone.
  write_text(store_ / "connectors.json.tmp", "stale");
  write_text(store_ / "connectors.json.01ARZ3NDEKTSV4RRFFQ69G5FAV.tmp", "stale");
  write_text(store_ / "connectors.json.bak", "keep");
  write_text(store_ / "old.tmp", "keep");

  ConnectorList mine;
  ASSERT_TRUE(set_connector_pending_partition(store_.path(), "a", "Notes", mine).value());
  EXPECT_EQ(mine.at(0).pending_partition, "Notes");
  EXPECT_FALSE(mine.at(2).pending_partition);  // only the first of a repeated id
  EXPECT_EQ(*load_connector_registry(store_.path(), store::FileSystem::real()), mine);
  EXPECT_FALSE(fs::exists(store_ / "connectors.json.tmp"));
  EXPECT_FALSE(fs::exists(store_ / "connectors.json.01ARZ3NDEKTSV4RRFFQ69G5FAV.tmp"));
  EXPECT_TRUE(fs::exists(store_ / "connectors.json.bak"));
  EXPECT_TRUE(fs::exists(store_ / "old.tmp"));

  const ObjectKey partition = *ObjectKey::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(set_connector_partition_id(store_.path(), "b", partition, mine).value());
  EXPECT_EQ(partition_key(mine.at(1)), partition);

  // Not found: nothing rewritten, but the caller's copy catches up with the file.
  write_text(store_ / "connectors.json", registry_text({entry("other", "/o")}));
  // An unchanged write time is the evidence that an update without a match does not rewrite the
  // file.
  const auto before = fs::last_write_time(store_ / "connectors.json");
  EXPECT_FALSE(set_connector_partition_id(store_.path(), "a", partition, mine).value());
  EXPECT_FALSE(retain_connectors_and_save(store_.path(), "a", mine).value());
  EXPECT_EQ(fs::last_write_time(store_ / "connectors.json"), before);
  EXPECT_EQ(mine, (ConnectorList{entry("other", "/o")}));

  write_text(store_ / "connectors.json", registry_text({entry("a", "/x"), entry("b", "/y"), entry("a", "/z")}));
  // The id names what goes, not what stays: a, b, a becomes b. The answer is true only when
  // something was removed.
  EXPECT_TRUE(retain_connectors_and_save(store_.path(), "a", mine).value());
  EXPECT_EQ(*load_connector_registry(store_.path(), store::FileSystem::real()), (ConnectorList{entry("b", "/y")}));
}

TEST_F(ConnectorRegistry, SaveRefusesARootThatIsNotText) {
  write_text(store_ / "connectors.json", registry_text({entry("a", "/x")}));
  // The byte 0xff cannot occur in UTF-8 text, so this root has no JSON form. The save fails before
  // it touches the file, and the earlier entry is still there.
  auto refused = save_connector_registry({entry("bad", "/x\xff")}, store_.path(), store::FileSystem::real());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("failed to serialize registry: path contains invalid UTF-8 characters"),
            std::string::npos);
  EXPECT_EQ(load_connector_registry(store_.path(), store::FileSystem::real())->at(0).connector_id, "a");
}

// Two processes change the registry at the same moment: the second waits
// for the first to let go of the lock, then builds on what it wrote.
TEST_F(ConnectorRegistry, ASecondProcessWaitsAndKeepsTheFirstOnesChange) {
  write_text(store_ / "connectors.json", registry_text({entry("a", "/x"), entry("b", "/y")}));
  RegistryLockHolder holder(store_.path());
  ASSERT_TRUE(holder.held());

  std::atomic<bool> done{false};
  ConnectorList mine;
  std::thread updater([&] {
    (void)set_connector_pending_partition(store_.path(), "a", "Mine", mine);
    done = true;
  });
  // Gives the updater time to reach the lock. A slow thread cannot fail the next check, because
  // `done` would still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());  // still waiting for the lock

  // What the other process writes under its lock is what the waiter reads.
  write_text(store_ / "connectors.json", registry_text({entry("a", "/x"), entry("b", "/y"), entry("c", "/new")}));
  holder.let_go();
  // The updater writes `mine`, so it may be read only after the join.
  updater.join();
  // Three entries show that the updater read the file after getting the lock; a copy read before
  // the wait would have lost "c".
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine.at(0).pending_partition, "Mine");
  EXPECT_EQ(*load_connector_registry(store_.path(), store::FileSystem::real()), mine);
}

// Binding a connector to its partition never waits for the registry lock
// with the store held: other store work goes on while another program keeps
// the registry busy.
TEST_F(ConnectorRegistry, BindingDoesNotHoldTheStoreWhileWaitingForTheRegistry) {
  const fs::path store_dir = store_ / "store";
  engine::SharedStore shared(engine::testing::open_or_die(store_dir));
  write_text(store_dir / "connectors.json", registry_text({entry("notes", "/notes")}));
  RegistryLockHolder holder(store_dir);
  ASSERT_TRUE(holder.held());

  std::atomic<bool> done{false};
  ConnectorList mine;
  // The starting value is only a placeholder; the thread replaces it, and it is read after the
  // join.
  EngineResult<bool> bound = false;
  std::thread binder([&] {
    bound = bind_pending_partition(shared, store_dir, "notes", "Notes", mine);
    done = true;
  });
  // The partition is made at once; the binder then waits for the registry.
  bool partition_made = false;
  // Polls for about two seconds at 10 ms a round. The try-lock does not block when the binder has
  // the store, and the guard ends with each round, so the binder can get in.
  for (int i = 0; i < 200 && !partition_made; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine::StoreWriteGuard guard = shared.try_lock_store();
    if (guard) partition_made = guard->partitions().find_by_name("Notes").value().has_value();
  }
  EXPECT_TRUE(partition_made);
  // The partition exists but the call has not returned, so the binder is now at the registry step,
  // where the store must be free.
  EXPECT_FALSE(done.load());
  {
    engine::StoreWriteGuard guard = shared.try_lock_store();
    EXPECT_TRUE(guard) << "the store stayed held while the registry lock was awaited";
  }
  holder.let_go();
  binder.join();
  ASSERT_TRUE(bound.ok()) << bound.error().to_string();
  EXPECT_TRUE(bound.value());
  const ConnectorEntry& notes = mine.at(0);
  // A finished binding clears the pending name and records the id of the partition that was made
  // under it.
  EXPECT_FALSE(notes.pending_partition);
  engine::StoreReadGuard guard = shared.blocking_lock();
  EXPECT_EQ(partition_key(notes), guard->partitions().find_by_name("Notes").value()->id);
}

TEST(ConnectorEntryHelpers, PartitionKeysRootsAndWalkSettings) {
  ConnectorEntry e = entry("c", "/notes");
  EXPECT_FALSE(partition_key(e));
  // The 32 hex digits, in either case, give 16 bytes: the first pair 01 becomes 0x01 and the last
  // pair ef becomes 0xef.
  e.partition_id = "0123456789ABCDEF0123456789abcdef";
  ASSERT_TRUE(partition_key(e));
  EXPECT_EQ(partition_key(e)->bytes[0], 0x01);
  EXPECT_EQ(partition_key(e)->bytes[15], 0xef);
  // ObjectKey::parse takes this 26-character form in LockedUpdates, but a partition id in an entry
  // is read as hex only.
  e.partition_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_FALSE(partition_key(e));

  EXPECT_TRUE(root_is_absolute(e));
  EXPECT_FALSE(root_is_absolute(entry("c", "notes")));

  tq::testing::TempDir dir("tq-walkable");
  write_text(dir / "export.json", "{}");
  // A folder can be walked without a kind, while a single file needs a kind that reads files: the
  // same export.json is refused as mail or with no kind.
  EXPECT_TRUE(root_is_walkable(entry("f", dir.path().string())));
  EXPECT_TRUE(root_is_walkable(entry("g", (dir / "export.json").string(), "grok-export")));
  EXPECT_FALSE(root_is_walkable(entry("m", (dir / "export.json").string(), "mail")));
  EXPECT_FALSE(root_is_walkable(entry("x", (dir / "export.json").string())));
  EXPECT_FALSE(root_is_walkable(entry("y", (dir / "missing").string())));

  // Only roots strictly below the connector's own count as nested. An equal root does not, and
  // neither does /notesarchive, which shares leading characters with /notes but not a whole path
  // component.
  const ConnectorList registry = {entry("notes", "/notes"), entry("mail", "/notes/mail", "mail"),
                                  entry("self", "/notes", "mail"), entry("near", "/notesarchive", "mail")};
  EXPECT_EQ(walk_settings_for(registry, registry[0]).nested_connector_roots, std::vector<fs::path>{"/notes/mail"});
  EXPECT_TRUE(walk_settings_for(registry, registry[1]).nested_connector_roots.empty());
}

}  // namespace
}  // namespace tq::daemon
