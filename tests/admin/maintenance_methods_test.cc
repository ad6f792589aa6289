// Compaction, reclaim and backup snapshots on demand, through a real
// connection to a real store; the backup key file and destination as
// outside input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "admin_fixture.h"
#include "backup/backup_key.h"
#include "backup/blob_reader.h"
#include "backup/manifest.h"
#include "common/log_capture.h"
#include "engine/store_test_peer.h"
#include "store/segment_file.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::admin::testing {
namespace {

using CompactionMethods = AdminFixture;

TEST_F(CompactionMethods, ParametersAreCheckedBeforeTheStoreIsTouched) {
  struct Case {
    Json params;
    std::string message;
  };
  // The values 0 and 721 lie just outside the allowed 1 to 720 hours. Zero retention days has a
  // message of its own because it would purge everything forgotten at once.
  for (const Case& c : std::vector<Case>{
           {Json(json_literal(R"json({"connector_retention_hours":0})json")), "connector_retention_hours is 0; use a value from 1 to 720"},
           {Json(json_literal(R"json({"connector_retention_hours":721})json")), "connector_retention_hours is 721; use a value from 1 to 720"},
           {Json(json_literal(R"json({"retention_days":0})json")),
            "retention_days is 0, which would purge every forgotten memory at once and cannot be undone; use 1 or "
            "more days, or omit it for the 30 day default"},
           {Json(json_literal(R"json({"selective":"yes"})json")), "bad compact params: invalid type: string \"yes\", expected a boolean"},
       }) {
    EXPECT_EQ(error_message(call("tavelquorn/compact", c.params)), c.message) << c.params.dump();
  }
  // The stamp callback was not reached by any of the refused compactions.
  EXPECT_TRUE(stamps.empty());
  // A number is not taken for a boolean, so 1 does not stand for true.
  EXPECT_EQ(error_message(call("tavelquorn/reclaim_forgotten", Json(json_literal(R"json({"include_memories":1})json")))),
            "bad reclaim params: invalid type: integer `1`, expected a boolean");
}

// Follows one store through a default pass, a pass with longer retention, a pass met by another
// already running, and two reclaims. The stamps add up over the whole test, so their count depends
// on the order of the calls.
TEST_F(CompactionMethods, PassesRunReportAndStampAsAsked) {
  // Capturing starts before the first pass so that its log line can be counted.
  tq::testing::LogCapture log;
  for (int i = 0; i < 20; ++i) save("memory number " + std::to_string(i));
  {
    // The guard must end with this block: the request that follows is answered by the daemon,
    // which needs the store while this thread waits.
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    ASSERT_TRUE(engine::StoreTestPeer(*guard).writer().force_roll().ok());
  }
  // A null retention counts as left out, so the 30 day default applies and the pass is stamped as
  // eligible.
  const Json compacted = call("tavelquorn/compact", Json(json_literal(R"json({"retention_days":null})json")));
  ASSERT_TRUE(compacted.contains("result")) << compacted.dump();
  const std::vector<std::string> members = {"compacted", "relocated", "codebook_refit", "has_codebook",
                                            "codebook_version"};
  // Collecting the names in the order they arrive checks their order as well as their presence.
  std::vector<std::string> keys;
  for (auto it = compacted["result"].begin(); it != compacted["result"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, members);
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_TRUE(stamps[0].eligible);
  EXPECT_TRUE(stamps[0].succeeded);
  EXPECT_EQ(log.count_containing("[tavelquorn] compaction pass: trigger=admin outcome="), 1u);

  // More than 30 days of retention is not a purge selection; 720 hours of
  // connector retention is allowed and runs the restricted pass.
  ASSERT_TRUE(call("tavelquorn/compact", Json(json_literal(R"json({"retention_days":31,"connector_retention_hours":720})json")))
                  .contains("result"));
  ASSERT_EQ(stamps.size(), 2u);
  // With 31 days asked for, one more than the default, the pass runs but is stamped as not
  // eligible.
  EXPECT_FALSE(stamps[1].eligible);

  // A pass already running: nothing to do for compact, a refusal for reclaim.
  {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    // The flag outlives the guard, so both requests below meet a store that says a pass is
    // running, without a real one having to be timed.
    engine::StoreTestPeer(*guard).compaction_running_flag() = true;
  }
  // The answer is a normal result with every member false or zero; a caller sees no error.
  EXPECT_EQ(call("tavelquorn/compact")["result"].dump(),
            R"({"compacted":false,"relocated":0,"codebook_refit":false,"has_codebook":false,"codebook_version":0})");
  {
    // The duration differs from run to run, so the fixed part is compared exactly and what follows
    // it may hold digits alone.
    const std::string line = log.taken().back();
    const std::string prefix = "[tavelquorn] compaction pass: trigger=admin outcome=nothing_to_do duration_ms=";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.find_first_not_of("0123456789", prefix.size()), std::string::npos) << line;
  }
  const std::string running = error_message(call("tavelquorn/reclaim_forgotten"));
  EXPECT_EQ(running, "A compaction is already running. next: wait for it to finish, then reclaim                  again.");
  EXPECT_EQ(running.size(), 98u);
  EXPECT_EQ(stamps.size(), 3u);  // the compact's, none for the refused reclaim
  {
    auto guard = shared->blocking_write_as(engine::HolderKind::named("test"));
    // Unless the flag is cleared, the reclaims below would be refused like the one above.
    engine::StoreTestPeer(*guard).compaction_running_flag() = false;
  }

  const Json reclaimed = call("tavelquorn/reclaim_forgotten", Json(json_literal(R"json({"include_memories":true})json")));
  ASSERT_TRUE(reclaimed.contains("result")) << reclaimed.dump();
  EXPECT_EQ(reclaimed["result"]["include_memories"], true);
  // The wording depends on include_memories: 111 characters with it and 106 without, checked by
  // length.
  EXPECT_EQ(reclaimed["result"]["message"].get<std::string>().size(), 111u);
  EXPECT_EQ(call("tavelquorn/reclaim_forgotten")["result"]["message"].get<std::string>().size(), 106u);
  // Taken after the last request, since holding the store any earlier would block the daemon. The
  // reclaim must leave the tombstone detail present in the report cache and not marked stale.
  auto guard = shared->blocking_lock();
  guard->storage_reports().with_cache([](engine::StorageReportCache& cache) {
    EXPECT_TRUE(cache.tombstone_detail.has_value());
    EXPECT_FALSE(cache.tombstone_detail_stale);
  });
}

// --- backup -----------------------------------------------------------------

class BackupMethod : public AdminFixture {
 protected:
  // The key comes from the real key generator. The destination is only named, not created, so a
  // test can tell whether a request made the folder. It lies in a temporary folder of its own
  // because one inside the store is refused.
  BackupMethod() {
    key_file = keys.path() / "backup.key";
    EXPECT_TRUE(backup::backup_keygen(key_file, store::FileSystem::real()).ok());
    dest = outside.path() / "snapshots";
  }
  // The destination and key are set last, so they win over members of the same name in extra.
  Json snapshot(const fs::path& to, const fs::path& key, Json extra = Json::object()) {
    Json params = std::move(extra);
    params["dest"] = to.string();
    params["key_file"] = key.string();
    return call("tavelquorn/backup_snapshot", params);
  }
  TempDir keys, outside;
  fs::path key_file, dest;
};

// Takes a backup through the daemon, then reads it back with the backup library directly,
// rebuilding a store from its segments before damaging one of the blobs.
TEST_F(BackupMethod, ASnapshotRestoresAndATamperedBlobIsRefused) {
  const ObjectKey key = save("the spare key is under the blue pot");
  const Json taken = snapshot(dest, key_file);
  ASSERT_TRUE(taken.contains("result")) << taken.dump();
  std::vector<std::string> members;
  for (auto it = taken["result"].begin(); it != taken["result"].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"snapshot_id", "blobs_written", "blobs_reused", "bytes_written",
                                               "pruned_snapshots", "blobs_garbage_collected",
                                               "contains_unrestorable_compaction_output"}));

  // Restore the snapshot's segments into a new folder and open it.
  auto backup_key = backup::read_backup_key(key_file);
  ASSERT_TRUE(backup_key.ok());
  auto manifest = backup::read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok()) << manifest.error().to_string();
  // The newest snapshot stands last in the manifest and must be the one the answer named.
  ASSERT_EQ(manifest->snapshots.back().id, taken["result"]["snapshot_id"]);
  auto blobs = backup::snapshot_blobs(*manifest, manifest->snapshots.back());
  ASSERT_TRUE(blobs.ok());
  TempDir restored;
  std::string first_segment_blob;
  for (const auto& [name, entry] : *blobs) {
    // Blobs of other kinds are skipped: the segments alone are enough for the store to open and
    // find the memory.
    if (entry.kind != state::BlobKind::kSegment) continue;
    auto plain = backup::read_backup_blob(dest, *backup_key, entry);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    // The file name is built from the id kept in the blob's entry, which is where open_store will
    // look for it. The stream is a temporary, so the file is written out and closed at the end of
    // the statement.
    std::ofstream(store::segment_file_path(restored.path(), entry.segment_id_or_checkpoint_id), std::ios::binary)
        .write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    // One segment blob is remembered by name for the damage done further down.
    if (first_segment_blob.empty()) first_segment_blob = name;
  }
  {
    // The same embedder is used as for the original store, and the key of the saved memory must
    // still lead to its text.
    auto reopened = engine::open_store(restored.path(), embedder, engine::default_environment());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    auto object = (*reopened)->load_object(key);
    ASSERT_TRUE(object.ok() && object->has_value());
    EXPECT_EQ((*object)->text, "the spare key is under the blue pot");
  }

  // One flipped byte in a blob: the verified read refuses it.
  const fs::path blob = dest / "blobs" / first_segment_blob;
  // Opening for both reading and writing keeps the rest of the file; a plain output stream would
  // empty it first.
  std::fstream file(blob, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(20);
  char c = 0;
  file.get(c);
  // Reading the byte moved the position to 21, so it is set back to 20. A file stream also needs a
  // seek between a read and a write.
  file.seekp(20);
  // Flipping the lowest bit changes any value, for example 0x41 to 0x40, so the blob is sure to
  // differ while its length stays the same.
  file.put(static_cast<char>(c ^ 0x01));
  // Closing writes the change to disk before the blob is read again.
  file.close();
  // The manifest entry is the one read before the damage, so the blob file is all that has
  // changed.
  auto tampered = backup::read_backup_blob(dest, *backup_key, manifest->blobs.at(first_segment_blob));
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().kind(), EngineError::Kind::Backup);
}

TEST_F(BackupMethod, DestinationsAndKeyFilesAreCheckedBeforeAnythingIsWritten) {
  const std::string bad_dest =
      "the backup destination must be an absolute folder path without `..` parts. next: pass the full path of the "
      "folder to back up into.";
  const std::string inside = "the backup destination is inside the store being backed up. next: pick a folder "
                             "outside the store.";
  // Of the two links, one leads to a harmless folder and is refused for being a link; the other
  // leads into the store and is refused for where it ends up.
  fs::create_directories(outside.path() / "real");
  fs::create_symlink(outside.path() / "real", outside.path() / "link");
  fs::create_symlink(store_dir.path(), outside.path() / "into-store");

  // The key files get mode 0600 so that their length is the one thing wrong with them.
  auto write_key = [&](const std::string& name, size_t bytes) {
    const fs::path p = keys.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'k');
    ::chmod(p.c_str(), 0600);
    return p;
  };
  // Lengths of 31 and 33 lie on either side of the required 32, so neither a short nor a long file
  // may pass.
  const fs::path short_key = write_key("short.key", 31);
  const fs::path long_key = write_key("long.key", 33);
  const fs::path key_link = keys.path() / "link.key";
  // The link points to a valid key, so a refusal can only come from its being a link.
  fs::create_symlink(key_file, key_link);
  // Nobody writes to this pipe, and an ordinary open for reading would wait for a writer, so the
  // key check has to refuse it without getting stuck.
  const fs::path fifo = keys.path() / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string what;
    fs::path to;
    fs::path key;
    std::string message;  // a prefix
  };
  const std::string not_a_key = " is not exactly 32 bytes; this doesn't look like a key `tavelquorn_backup keygen` produced";
  // Each row has one thing wrong: bad destinations come with a good key, bad keys with a good
  // destination. The dot-dot path would end up outside the store, yet it is refused for its form.
  for (const Case& c : std::vector<Case>{
           {"relative", "snapshots", key_file, bad_dest},
           {"dot-dot", outside.path() / "a" / ".." / "b", key_file, bad_dest},
           {"inside the store", store_dir.path() / "backup", key_file, inside},
           {"a link into the store", outside.path() / "into-store" / "backup", key_file, inside},
           {"a link as the folder", outside.path() / "link", key_file,
            "the backup destination is a symbolic link. next: pass the path of the folder itself."},
           {"31 bytes", dest, short_key, "key file " + short_key.string() + not_a_key},
           {"33 bytes", dest, long_key, "key file " + long_key.string() + not_a_key},
           {"a link to the key", dest, key_link, "failed to read key file " + key_link.string() + ": it is a symbolic link"},
           {"a fifo", dest, fifo, "failed to read key file " + fifo.string() + ": it is not a regular file"},
           {"missing", dest, keys.path() / "none.key", "failed to read key file " + (keys.path() / "none.key").string()},
       }) {
    const Json answer = snapshot(c.to, c.key);
    // The expected text may stand anywhere in the message, which leaves room for a system error
    // after the path in the missing file's case.
    EXPECT_NE(error_message(answer).find(c.message), std::string::npos) << c.what << ": " << answer.dump();
    EXPECT_EQ(error_message(answer).find(" byte(s)"), std::string::npos) << c.what;
  }
  // The rows with bad keys all named this folder, so its absence shows that the key is checked
  // before the destination is created.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(error_message(call("tavelquorn/backup_snapshot")), "backup_snapshot requires dest and key_file");
  EXPECT_EQ(error_message(call("tavelquorn/backup_snapshot", Json{{"dest", dest.string()}})),
            "bad backup_snapshot params: missing field `key_file`");

  // A key file others can read is used, with a warning.
  tq::testing::LogCapture log;
  ::chmod(key_file.c_str(), 0644);
  // Mode 0644 lets group and others read the key. The log capture began after the refused rows, so
  // the single warning belongs to this snapshot.
  EXPECT_TRUE(snapshot(dest, key_file).contains("result"));
  EXPECT_EQ(log.count_containing("can be read by other users"), 1u);
}

}  // namespace
}  // namespace tq::admin::testing
