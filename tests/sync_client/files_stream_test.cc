// The account's project stream between two computers through the loopback
// service: appends chained on the position they are given, every entry
// verified before any is handed out (a rewritten row, a padded hash, a
// stream that stops short), the service's refusals, and blob downloads.
#include <gtest/gtest.h>

#include "crypto/base64url.h"
#include "sync_accounts.h"
#include "sync_frames/files_stream.h"

namespace tq::sync_client::testing {
namespace {

// The tests act as either computer by loading its identity, then append and fetch with that
// identity against one service. Positions are passed by hand from one append to the next, which
// lets a test choose a stale one.
class FilesStream : public SyncAccounts {
 protected:
  SyncIdentity identity(Computer& c) {
    account::Account account = c.open();
    auto loaded = load_sync_identity(account);
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return std::move(loaded).value();
  }

  // Returns the new entry's position, which the next append takes as its `after`. It expects
  // kAppended, so a test that wants a refusal calls post_project_entry itself.
  StreamPosition append(const SyncIdentity& id, const std::string& op, const std::string& blob,
                        std::optional<StreamPosition> after) {
    auto appended = post_project_entry(id, "ops", "key-0123", op, std::nullopt, 0, 0, crypto::bytes_of(blob), after);
    EXPECT_TRUE(appended.ok()) << appended.error().display();
    EXPECT_EQ(appended->kind, AppendOutcome::Kind::kAppended);
    return appended->appended;
  }
};

TEST_F(FilesStream, AppendsChainOnTheirPositionAndTheOtherComputerVerifiesThem) {
  const SyncIdentity at_a = identity(a);
  // A default position stands before the first entry, so this append becomes entry 1.
  const StreamPosition first = append(at_a, "index", "blob one", StreamPosition{});
  EXPECT_EQ(first.seq, 1);
  const StreamPosition second = append(at_a, "delete", "blob two", first);
  EXPECT_EQ(second.seq, 2);
  // A blob the service holds already is not put again; its entry still is.
  EXPECT_EQ(append(at_a, "index", "blob one", second).seq, 3);
  // Three entries but two puts: "blob one" was uploaded once and is named by entries 1 and 3.
  EXPECT_EQ(service.read("sync")["puts"].size(), 2u);

  const SyncIdentity at_b = identity(b);
  auto entries = fetch_project_entries(at_b);
  ASSERT_TRUE(entries.ok()) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].entry.prev_hash, crypto::Digest32{});
  // The link is checked against the position computer A was given when it appended, so both
  // computers must arrive at the same hash for entry 1.
  EXPECT_EQ((*entries)[1].entry.prev_hash, first.hash);
  EXPECT_EQ((*entries)[1].hash, second.hash);
  EXPECT_EQ((*entries)[1].entry.author, a.device.id());
  EXPECT_EQ((*entries)[1].entry.op, "delete");
  ASSERT_TRUE((*entries)[0].url);
  auto blob = download_project_blob(*(*entries)[0].url, 65536);
  ASSERT_TRUE(blob.ok()) << blob.error().display();
  // Two layers: ok() says the download worked, has_value() that the service holds the blob. The
  // `**blob` below unwraps both.
  ASSERT_TRUE(blob->has_value());
  EXPECT_EQ(crypto::text_of(**blob), "blob one");

  // The hash covers the signature: the same fields signed again differ.
  ProjectEntry resigned = (*entries)[0].entry;
  // Flips a single bit of the signature and leaves every other field alone, so a different hash
  // can only come from the signature.
  resigned.signature.back() ^= 1;
  EXPECT_NE(project_entry_hash(resigned, kAccount), (*entries)[0].hash);
}

TEST_F(FilesStream, NothingOfAStreamIsUsedWhenOneEntryFailsItsChecks) {
  const SyncIdentity at_a = identity(a);
  append(at_a, "index", "blob one", StreamPosition{});
  // One sound entry is in the stream, and each switch spoils it in one way. In the last case the
  // head claims seq 3 while the stream ends at 1, so the fetch fails although the entry itself
  // verifies.
  const struct {
    Json switches;
    std::string error;
  } cases[] = {
      {{{"files_rewrite_op", "index-x"}}, "A project entry's signature does not verify."},
      {{{"files_padded_hash", true}}, "A project entry's hash does not match what was signed."},
      {{{"files_head_seq", 3}}, "The project stream stopped short of its head. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case expects its own sentence, so the switch of the case before must no longer be in
    // force here.
    service.switches(c.switches);
    auto entries = fetch_project_entries(at_a);
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().display(), c.error);
  }
}

TEST_F(FilesStream, TheServicesRefusalsBecomeOutcomesOrSentences) {
  const SyncIdentity at_a = identity(a);
  service.switches({{"files_conflicts", 1}});
  // The stream is empty and the position is right, so the conflict comes from the switch alone. It
  // is used up by this call: the append below goes through.
  auto raced = post_project_entry(at_a, "ops", "key-0123", "index", std::nullopt, 0, 0, crypto::bytes_of("x"),
                                  StreamPosition{});
  // A lost race is a successful result with its own kind, which callers must look at before they
  // use a position.
  ASSERT_TRUE(raced.ok()) << raced.error().display();
  EXPECT_EQ(raced->kind, AppendOutcome::Kind::kConflict);

  // An append after a stale position is the same race.
  append(at_a, "index", "one", StreamPosition{});
  // The stream now ends at entry 1, but the position given is still the one before it.
  auto stale = post_project_entry(at_a, "ops", "key-0123", "index", std::nullopt, 0, 0, crypto::bytes_of("two"),
                                  StreamPosition{});
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->kind, AppendOutcome::Kind::kConflict);

  service.switches({{"files_unwritable", true}});
  auto off = post_project_entry(at_a, "ops", "key-0123", "index", std::nullopt, 0, 0, crypto::bytes_of("three"),
                                std::nullopt);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().display(),
            "Sync and backup are turned off for this account. Turn them on from the account page.");

  // A negative storage use fails the whole head instead of reaching the caller as a number.
  service.switches({{"files_head", {{"block_bytes_used", -1}}}});
  auto head = project_stream_head(at_a);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().display(), "Your storage use could not be read. Try again in a moment.");
}

TEST_F(FilesStream, DownloadsAreCappedAndAMissingBlobIsNone) {
  const SyncIdentity at_a = identity(a);
  // One byte more than the 65536 allowed in the first download. The second allows exactly 65537
  // and succeeds, so the limit itself is still permitted.
  const std::string big(65537, 'k');
  append(at_a, "index", big, StreamPosition{});
  auto entries = fetch_project_entries(at_a);
  ASSERT_TRUE(entries.ok());
  auto refused = download_project_blob(*(*entries)[0].url, 65536);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "A download is bigger than allowed.");
  auto exact = download_project_blob(*(*entries)[0].url, 65537);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)->size(), 65537u);

  std::string missing = *(*entries)[0].url;
  // "/storage/" is 9 characters long, so the replacement starts right after it and changes four
  // characters of the blob's path. The url keeps its length and its host.
  missing.replace(missing.find("/storage/") + 9, 4, "0000");
  auto none = download_project_blob(missing, 65536);
  // A blob the service does not hold is a successful answer without a value, which keeps it apart
  // from a failed download.
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  auto elsewhere = download_project_blob("http://storage.example/x", 10);
  // Only the failure is checked here, not its sentence.
  ASSERT_FALSE(elsewhere.ok());
}

}  // namespace
}  // namespace tq::sync_client::testing
