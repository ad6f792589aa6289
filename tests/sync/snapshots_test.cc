// Snapshot restore, drill and export against a signed personal log made
// here: entries signed by a device on the account's roster, batches sealed
// under the vault key, and a service stand-in that answers the snapshot
// requests with the log's bundle and serves the sealed batches.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/base64url.h"
#include "engine/store_test_peer.h"
#include "crypto/ed25519.h"
#include "sync/snapshots.h"
#include "sync/sync_pair.h"
#include "sync/sync_status.h"
#include "sync_frames/sealed_batch.h"
#include "sync_frames/sync_entry.h"

namespace tq::sync {
namespace {

using crypto::Bytes;
using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

// Entries are sealed, signed and hashed under this account id, and restores are run with the same
// one. Using a different id on either side would break the match between them.
constexpr const char* kLogAccount = "01JACCOUNTAAAAAAAAAAAAAAAA";
constexpr const char* kSnapshot = "01JSNAPSH0T000000000000000";

crypto::Digest32 digest_of(std::string_view seed) { return crypto::sha256_digest(crypto::bytes_of(seed)); }

// The account's log and the service that hands it out.
class SignedLog {
 public:
  // Eight roster entries, all at key version 3, the version of the vault key. The signing device
  // joins at position 1, so it is already a member at position 4, which append() pins its entries
  // to.
  SignedLog() {
    for (int i = 1; i <= 8; ++i) {
      keys_.roster.entry_hashes.push_back(digest_of("roster " + std::to_string(i)));
      keys_.roster.entry_key_versions.push_back(3);
    }
    account::RosterDevice d;
    d.sign_pub = device_.public_key();
    d.added_at = 1;
    keys_.roster.devices[device_id_] = d;
    keys_.vault_keys = {{vault_.version, vault_.key}};
  }

  // Appends an entry carrying the operations; returns its hash.
  crypto::Digest32 append(std::vector<SyncOp> ops, std::string kind = "ops") {
    // The batch is sealed first because the entry records the hash and size of the sealed bytes,
    // not of the operations.
    auto sealed = sync_frames::encrypt_sync_batch(vault_, kLogAccount, device_id_, std::move(ops));
    EXPECT_TRUE(sealed.ok());
    sync_frames::SyncEntry e;
    e.seq = static_cast<int64_t>(rows_.size()) + 1;
    // Each entry carries the hash of the one before it, so the order of append() calls fixes the
    // chain. The first entry takes the value-initialised last_hash_.
    e.prev_hash = last_hash_;
    e.kind = std::move(kind);
    e.blob_sha256 = crypto::sha256_hex(*sealed);
    e.bytes = static_cast<int64_t>(sealed->size());
    e.key_version = vault_.version;
    e.author = device_id_;
    e.roster_seq = 4;
    // Roster positions count from 1 and the vector from 0, so position 4 is index 3. Change both
    // together.
    e.roster_hash = keys_.roster.entry_hashes[3];
    // The signing text is built from the entry as it stands, so every field it covers has to be
    // set by now. The signature is filled in before the entry's hash is taken, and that hash
    // becomes the next entry's prev_hash.
    const auto signature = device_.sign(crypto::bytes_of(sync_frames::sync_entry_signing_text(e, kLogAccount)));
    e.signature.assign(signature.begin(), signature.end());
    last_hash_ = sync_frames::sync_entry_hash(e, kLogAccount);
    // The query string imitates a signed download link. The export test searches the manifest for
    // its "secret" to prove that links aren't written to disk. The whole url, query included, is
    // the key under which fetch finds the batch.
    const std::string url = "http://127.0.0.1:1/blob/" + std::to_string(e.seq) + "?X-Sig=secret";
    blobs_[url] = *sealed;
    // A row as the service would send it: chain hashes and the signature are base64url, while the
    // batch hash is hex. The row also claims the entry's own hash.
    rows_.push_back({{"seq", e.seq},
                     {"prev_hash", crypto::encode_base64url(e.prev_hash)},
                     {"kind", e.kind},
                     {"blob_sha256", e.blob_sha256},
                     {"bytes", e.bytes},
                     {"key_version", e.key_version},
                     {"author", e.author},
                     {"roster_seq", e.roster_seq},
                     {"roster_hash", crypto::encode_base64url(e.roster_hash)},
                     {"signature", crypto::encode_base64url(e.signature)},
                     {"hash", crypto::encode_base64url(last_hash_)},
                     {"url", url}});
    return last_hash_;
  }

  // The bundle of entries from `first` (1-based) to the last.
  Json bundle(size_t first = 1) const {
    Json entries = Json::array();
    for (size_t i = first - 1; i < rows_.size(); ++i) entries.push_back(rows_[i]);
    return {{"entries", entries}, {"head_seq", static_cast<int64_t>(rows_.size())}};
  }

  // The callbacks hold a pointer to this log and read its fields when called, so a test can change
  // answer, drill_due or walk between calls. The log must outlive every service made from it.
  SnapshotService service() {
    SnapshotService s;
    s.call = [this](std::string_view method, std::string_view path, const Json* body) -> Result<Json, AccountError> {
      // Each request is recorded before it is answered, as method, path and compact body, so tests
      // can check what was sent even when the operation then fails.
      calls.push_back(std::string(method) + " " + std::string(path) + (body ? " " + body->dump() : ""));
      if (path == "/v1/snapshots/drill-due") return drill_due;
      if (path.ends_with("/restore") || path == "/v1/snapshots/export") return answer;
      // Other requests, such as the drill's report, get an empty object. Tests check them through
      // the recorded calls.
      return Json::object();
    };
    s.fetch = [this](std::string_view url, int64_t) -> Result<Bytes, AccountError> {
      auto found = blobs_.find(std::string(url));
      if (found == blobs_.end()) return make_err(AccountError::message("no such blob"));
      return found->second;
    };
    s.refresh_keys = [this]() -> Result<RestoreKeys, AccountError> {
      RestoreKeys copy{keys_.roster, {}};
      for (const auto& [version, key] : keys_.vault_keys) copy.vault_keys.emplace(version, key);
      return copy;
    };
    s.verify_log = [this](const RestoreKeys&, int64_t) -> Result<sync_frames::VerifiedHistory, AccountError> {
      // With walk left unset the log check fails, which is the default for every test here. A test
      // that needs a verified history has to set one.
      if (!walk) return make_err(AccountError::message("the walk failed"));
      return *walk;
    };
    return s;
  }

  Json answer;
  Json drill_due = Json::object();
  std::optional<sync_frames::VerifiedHistory> walk;
  std::vector<std::string> calls;

 private:
  account::VaultKey vault_{crypto::random_secret32(), 3};
  crypto::Ed25519SigningKey device_{crypto::random_secret32()};
  // Derived from device_, so it must be declared after it: members are initialised in declaration
  // order.
  std::string device_id_ = crypto::sha256_hex(device_.public_key());
  RestoreKeys keys_;
  crypto::Digest32 last_hash_{};
  std::vector<Json> rows_;
  std::map<std::string, Bytes> blobs_;
};

// The alphabet leaves out I, L, O and U, which is why kSnapshot spells its name with a zero. The
// refused values cover lower case, 25 and 27 characters, three of the excluded letters, path
// characters and the empty string.
TEST(SnapshotIds, AreTwentySixSymbolsOfUpperCaseCrockfordBase32) {
  EXPECT_TRUE(is_snapshot_id(kSnapshot));
  EXPECT_TRUE(is_snapshot_id("0123456789ABCDEFGHJKMNPQRS"));
  // "export" isn't a snapshot id by this check, so the restore that accepts that word has to treat
  // it separately.
  for (const char* refused : {"export", "01jsnapsh0t000000000000000", "01JSNAPSH0T00000000000000", "01JSNAPSH0T0000000000000000",
                              "01JSNAPSH0T00000000000000L", "01JSNAPSH0T00000000000000O", "01JSNAPSH0T00000000000000U",
                              "01JSNAPSH0T0000000000000/.", ""})
    EXPECT_FALSE(is_snapshot_id(refused)) << refused;
}

// The pair's local store supplies real operations, log_ signs them into a log, and restores write
// to folders under scratch_, apart from the store they came from.
class Snapshots : public testing::SyncPair {
 protected:
  Result<state::RestoreReport, AccountError> restore(std::string_view id, const fs::path& target) {
    return restore_snapshot_with(log_.service(), kLogAccount, embedder_, id, target);
  }
  // Only names the path. The folder doesn't exist until a restore, an export or the test itself
  // creates it, which matters because a folder with anything in it is refused.
  fs::path target() const { return scratch_.path() / "restored"; }
  std::unique_ptr<engine::Store> open_restored() { return open(target()); }

  SignedLog log_;
  testing::TempDir scratch_;
};

TEST_F(Snapshots, ARestoreRebuildsTheStoreAndSyncsOnFromTheSnapshot) {
  here().partition(900, "work");
  engine::testing::MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  here().memory(1, draft);
  here().memory(2, plain_memory(2));
  const crypto::Digest32 first = log_.append(here().base());
  // Removes memory 2, which the first entry created. The first entry brings three operations (a
  // partition and two memories) and this one adds a fourth, so the report counts 4 applied and 1
  // live.
  const crypto::Digest32 second = log_.append({SyncOp{SyncOp::Tombstone{key_n(2).to_string(), 5}}});
  log_.answer = log_.bundle();

  auto report = restore(kSnapshot, target());
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->serialize().dump(),
            Json({{"snapshot_id", kSnapshot}, {"dir", target().string()}, {"entries", 2}, {"applied_ops", 4},
                  {"live_count", 1}})
                .dump());
  EXPECT_EQ(log_.calls.front(), std::string("POST /v1/snapshots/") + kSnapshot + "/restore {}");

  auto restored = open_restored();
  ASSERT_TRUE(restored);
  auto cursor = sync_cursor_copy(*restored);
  ASSERT_TRUE(cursor);
  // The restored store carries on from the log's end: sequence 2 with the second entry's hash. The
  // bundle starts at entry 1, so the first hash is known without walking the log.
  EXPECT_EQ(cursor->account_id, kLogAccount);
  EXPECT_EQ(cursor->seq, 2);
  EXPECT_EQ(cursor->hash, crypto::encode_base64url(second));
  EXPECT_EQ(cursor->first_hash, crypto::encode_base64url(first));
  EXPECT_EQ(sync_status(*restored)["pending"], 0) << "nothing restored waits for upload";
  EXPECT_EQ((*restored->partitions().meta(key_n(900)))->display_name, "work");
  // The forgotten memory is still in the index, marked as deleted, rather than missing as if it
  // had never existed.
  EXPECT_TRUE(engine::StoreTestPeer(*restored).key_index().get(key_n(2))->deleted);
}

// Four entries with the third a base. A bundle from entry 2 starts at neither the log's beginning
// nor a base and is refused, while one from entry 3 would be accepted. The altered bundles each
// change one thing, so each error has a single cause.
TEST_F(Snapshots, BundlesThatCannotBeTrustedAreRefused) {
  log_.append({});
  log_.append({});
  log_.append({}, "base");
  log_.append({});
  struct Case {
    const char* name;
    std::string id;
    Json answer;
    std::string error;
  };
  Json no_head = log_.bundle();
  no_head.erase("head_seq");
  Json head_ahead = log_.bundle();
  // The last entry is 4, so a head of 5 means the bundle stops short of the position it claims.
  head_ahead["head_seq"] = 5;
  Json broken_last = log_.bundle();
  broken_last["entries"].back().erase("signature");
  const Case cases[] = {
      {"a lower-case id", "01jsnapsh0t000000000000000", log_.bundle(), "That isn't a snapshot id."},
      {"a 25-character id", std::string(kSnapshot).substr(1), log_.bundle(), "That isn't a snapshot id."},
      {"an id with an I", "01JSNAPSH0T00000000000000I", log_.bundle(), "That isn't a snapshot id."},
      {"a path in the id", "../../v1/keys/rotate000000", log_.bundle(), "That isn't a snapshot id."},
      {"no entries", kSnapshot, Json{{"entries", Json::array()}, {"head_seq", 0}}, "That snapshot has no entries."},
      {"an unreadable last row", kSnapshot, broken_last, "The server sent a malformed bundle."},
      {"starting in the middle", kSnapshot, log_.bundle(2), "The bundle doesn't start at a base. Not restoring."},
      {"no head_seq", kSnapshot, no_head, "The bundle doesn't end at the snapshot's position. Not restoring."},
      {"a head past the last entry", kSnapshot, head_ahead,
       "The bundle doesn't end at the snapshot's position. Not restoring."},
  };
  // Every case restores into a folder of its own, so nothing left by an earlier case can cause a
  // "not empty" refusal in place of the expected error.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.answer = c.answer;
    log_.calls.clear();
    auto got = restore(c.id, scratch_.path() / std::to_string(n++));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.error);
    if (c.error == "That isn't a snapshot id.") {
      EXPECT_TRUE(log_.calls.empty()) << "the id never reaches a path";
    }
  }

  // A folder in use is refused before anything is asked.
  fs::create_directories(target());
  testing::write_text(target() / "x", "x");
  // The bundle itself is good, so the refusal can only be about the folder.
  log_.answer = log_.bundle();
  auto in_use = restore("export", target());
  ASSERT_FALSE(in_use.ok());
  EXPECT_EQ(in_use.error().display(), target().string() + " is not empty. Restore into a new folder.");
}

TEST_F(Snapshots, ABundleFromALaterBaseLearnsItsFirstHashOnlyFromAMatchingWalk) {
  log_.append({});
  log_.append({});
  log_.append({}, "base");
  const crypto::Digest32 last = log_.append({});
  // Entries 3 and 4 only. The bundle can't show the hash of entry 1, so it has to come from the
  // separate walk of the log.
  log_.answer = log_.bundle(3);

  auto walk_failed = restore("export", scratch_.path() / "a");
  // A failed walk doesn't fail the restore. It leaves the first hash empty, while the cursor still
  // reaches position 4, the place in the log rather than the 2 entries received.
  ASSERT_TRUE(walk_failed.ok()) << walk_failed.error().display();
  EXPECT_EQ(log_.calls.front(), "POST /v1/snapshots/export {}");
  EXPECT_EQ(walk_failed->entries, 2u);
  auto a = open(scratch_.path() / "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(sync_cursor_copy(*a)->first_hash, "");
  EXPECT_EQ(sync_cursor_copy(*a)->seq, 4);

  // The walk's second value is the hash of the bundle's last entry, which ties the walked history
  // to this bundle. Only then is its first hash taken over.
  log_.walk = sync_frames::VerifiedHistory{"the first hash", crypto::encode_base64url(last), 1};
  ASSERT_TRUE(restore("export", scratch_.path() / "b").ok());
  auto b = open(scratch_.path() / "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(sync_cursor_copy(*b)->first_hash, "the first hash");
}

TEST_F(Snapshots, AnEmbedderFailureStopsTheRestoreInsteadOfLeavingTheMemoryOut) {
  here().memory(1, plain_memory(1));
  SyncOp::Create create = std::get<SyncOp::Create>(here().op_of(1).value);
  // A model id other than the one the memory was made with means its stored vector can't be used,
  // so the restore has to embed the text again and meets the failure set below.
  create.model_id = std::string(32, 'e');
  log_.append({SyncOp{create}});
  log_.answer = log_.bundle();
  embedder_->failures = 1;
  auto got = restore(kSnapshot, target());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(),
            "couldn't read or write the account state: restoring entry: embedding failed: the model worker stopped");
}

// The recorded calls are never cleared here, so the expected counts add up across the steps: one
// drill-due request for each of the first three drills and nothing more.
TEST_F(Snapshots, TheDrillReportsWhatItFoundAndChecksTheIdItIsGiven) {
  const fs::path account = scratch_.path() / "account";
  fs::create_directories(account);
  const auto drill = [&] { return run_snapshot_drill_with(log_.service(), kLogAccount, account, embedder_); };

  log_.drill_due = {{"snapshot_id", kSnapshot}, {"due", false}};
  auto not_due = drill();
  ASSERT_TRUE(not_due.ok());
  // Success with an empty optional means no drill was due, which callers must tell apart from a
  // drill that ran and from one that failed.
  EXPECT_FALSE(*not_due);
  EXPECT_EQ(log_.calls.size(), 1u);

  log_.drill_due = {{"snapshot_id", "../keys/rotate"}, {"due", true}};
  auto bad_id = drill();
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(log_.calls.size(), 2u) << "nothing is sent to a path the service named";

  log_.drill_due = {{"snapshot_id", "export"}, {"due", true}};
  ASSERT_FALSE(drill().ok()) << "a drill restores a stored snapshot, never the export bundle";
  EXPECT_EQ(log_.calls.size(), 3u);

  log_.drill_due = {{"snapshot_id", kSnapshot}, {"due", true}};
  log_.answer = Json{{"entries", Json::array()}, {"head_seq", 0}};
  auto empty = drill();
  // The drill returns an error, yet it still reports the snapshot to the service as not
  // restorable, so a failed drill isn't silent.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "That snapshot has no entries.");
  EXPECT_EQ(log_.calls.back(),
            std::string("POST /v1/snapshots/") + kSnapshot + R"(/drill {"restorable":false,"live_count":0})");

  here().memory(1, plain_memory(1));
  log_.append(here().base());
  log_.answer = log_.bundle();
  auto ran = drill();
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  ASSERT_TRUE(*ran);
  EXPECT_EQ((*ran)->live_count, 1u);
  EXPECT_EQ(log_.calls.back(),
            std::string("POST /v1/snapshots/") + kSnapshot + R"(/drill {"restorable":true,"live_count":1})");
  EXPECT_FALSE(fs::exists(account / "drill")) << "the scratch folder is removed";
}

TEST_F(Snapshots, AnExportCopiesTheSealedBatchesAndTheManifest) {
  log_.append({});
  log_.append({});
  Json bundle = log_.bundle();
  // An element that isn't a log entry: without a url it has no batch to fetch. It is copied into
  // the manifest but not counted, so the export reports 2.
  bundle["entries"].push_back({{"seq", 3}, {"note", "no url"}});
  log_.answer = bundle;
  auto written = export_snapshot_with(log_.service(), std::string(kLogAccount), target());
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(*written, 2u);
  for (const Json& row : bundle["entries"]) {
    if (!row.contains("blob_sha256")) continue;
    // Each batch is stored under its own hash, so hashing the file's content must give back its
    // name.
    EXPECT_EQ(crypto::sha256_hex(crypto::bytes_of(testing::read_text(target() / "blobs" /
                                                                    row["blob_sha256"].get<std::string>()))),
              row["blob_sha256"].get<std::string>());
  }
  Json manifest = Json::parse(testing::read_text(target() / "manifest.json"));
  EXPECT_EQ(manifest["account_id"], kLogAccount);
  EXPECT_FALSE(manifest["entries"][0].contains("url"));
  // "seq" was the first key in the row. Sorted keys would put "author" first, so this shows that
  // the manifest keeps the order it was given.
  EXPECT_EQ(manifest["entries"][0].begin().key(), "seq");
  EXPECT_EQ(manifest["entries"][2]["note"], "no url") << "an element without url stays as it came";
  EXPECT_EQ(testing::read_text(target() / "manifest.json").find("secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(target() / "README.txt"));

  auto again = export_snapshot_with(log_.service(), std::string(kLogAccount), target());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), target().string() + " is not empty. Export into a new folder.");

  // Batch hashes become file names in the export, and only the lower-case form is accepted. The
  // same digits in upper case are refused, in a fresh folder so that the "not empty" check plays
  // no part.
  Json upper = log_.bundle();
  std::string sha = upper["entries"][0]["blob_sha256"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["entries"][0]["blob_sha256"] = sha;
  log_.answer = upper;
  auto refused = export_snapshot_with(log_.service(), std::string(kLogAccount), scratch_.path() / "upper");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "The server sent a malformed export entry.");
}

}  // namespace
}  // namespace tq::sync
