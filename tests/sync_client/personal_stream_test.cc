// The personal sync stream between two computers of one account through the
// loopback service: a batch uploaded by one is pulled, verified and opened
// by the other; the race of two appends at one position; where a pull
// starts when the service's history is missing or behind; the storage
// upload's headers and failures; and when a base is due.
#include <gtest/gtest.h>

#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "account/sync_seen.h"
#include "sync_accounts.h"
#include "sync_client/personal_stream.h"
#include "sync_frames/sealed_batch.h"
#include "workers/worker_pool.h"

namespace tq::sync_client::testing {
namespace {

using account::Account;

class PersonalStream : public SyncAccounts {
 protected:
  // Pushes the ops from computer c at position p and moves p to the new head.
  void push(Computer& c, sync::SyncPosition& p, std::vector<records::SyncOp> ops) {
    Account account = c.open();
    auto pushed = upload_sync_batches(account, p, ops_upload(std::move(ops)));
    ASSERT_TRUE(pushed.ok()) << pushed.error().display();
    ASSERT_EQ(pushed->kind, UploadOutcome::Kind::kPushed);
    p.seq = pushed->head.seq;
    p.hash = crypto::encode_base64url(pushed->head.hash);
    if (p.seq == 1) p.first_hash = p.hash;
    p.roster_seq = pushed->head.roster_seq;
  }
};

TEST_F(PersonalStream, WhatOneComputerUploadsTheOtherPullsAndOpens) {
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "the kettle is on the second shelf", 5)});
  push(a, at_a, {memory("01J00000000000000000000002", "the sprint ends on Friday", 6)});

  Account account_b = b.open();
  auto pulled = pull_sync_entries(account_b, fresh(), workers::WorkerPool::shared());
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  ASSERT_FALSE(pulled->new_history);
  ASSERT_EQ(pulled->pulled.entries.size(), 2u);
  EXPECT_EQ(pulled->pulled.entries[0].seq, 1);
  EXPECT_EQ(pulled->pulled.entries[1].seq, 2);
  EXPECT_EQ(crypto::encode_base64url(pulled->pulled.entries[1].hash), at_a.hash);
  ASSERT_EQ(pulled->pulled.entries[0].ops.size(), 1u);
  EXPECT_EQ(std::get<records::SyncOp::Create>(pulled->pulled.entries[0].ops[0].value).text,
            "the kettle is on the second shelf");

  // What the service stored is sealed: it opens only with the vault key.
  const Json state = sync_state();
  for (const auto& [sha, blob] : state["blobs"].items()) {
    const auto bytes = crypto::decode_base64url(blob.get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(crypto::text_of(*bytes).find("kettle"), std::string::npos);
    auto opened = sync_frames::decrypt_sync_batch({{1, log.vault_key(1)}}, kAccount, *bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->device, a.device.id());
  }

  // From A's own head there is nothing new.
  auto again = pull_sync_entries(account_b, at_a, workers::WorkerPool::shared());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(again->pulled.entries.empty());
}

// A round seals the batches it collected ahead side by side. One sealed
// under the current vault key goes out as it is; one sealed under another
// version (the key rotated meanwhile) is sealed again, never sent with an
// entry that names a key it was not sealed under.
TEST_F(PersonalStream, ABatchSealedAheadIsSentAsItIsOnlyUnderTheCurrentKey) {
  Account account_a = a.open();
  sync::SyncPosition at_a = fresh();
  const sync::PendingUpload first = ops_upload({memory("01J00000000000000000000001", "sealed ahead", 5)});
  const sync::PendingUpload second = ops_upload({memory("01J00000000000000000000002", "sealed again", 6)});
  const std::optional<SealingKey> key = sealing_key(account_a);
  ASSERT_TRUE(key);
  std::vector<std::optional<SealedAhead>> sealed = seal_ahead(*key, {&first, &second}, workers::WorkerPool::shared());
  ASSERT_EQ(sealed.size(), 2u);
  ASSERT_TRUE(sealed[0] && sealed[1]);
  EXPECT_EQ(sealed[0]->key_version, 1);
  const std::string ahead_sha = crypto::sha256_hex(sealed[0]->sealed);

  auto pushed = upload_sync_batches(account_a, at_a, first, std::move(sealed[0]));
  ASSERT_TRUE(pushed.ok()) << pushed.error().display();
  ASSERT_EQ(pushed->kind, UploadOutcome::Kind::kPushed);
  EXPECT_EQ(sync_state()["logs"][kAccount][0]["blob_sha256"], ahead_sha);
  at_a.seq = pushed->head.seq;
  at_a.hash = crypto::encode_base64url(pushed->head.hash);
  at_a.first_hash = at_a.hash;
  at_a.roster_seq = pushed->head.roster_seq;

  SealedAhead stale = std::move(*sealed[1]);
  stale.key_version = 2;
  const crypto::ByteView garbage = crypto::bytes_of("sealed under a key that is not current");
  stale.sealed.assign(garbage.begin(), garbage.end());
  auto resealed = upload_sync_batches(account_a, at_a, second, std::move(stale));
  ASSERT_TRUE(resealed.ok()) << resealed.error().display();
  ASSERT_EQ(resealed->kind, UploadOutcome::Kind::kPushed);

  Account account_b = b.open();
  auto pulled = pull_sync_entries(account_b, fresh(), workers::WorkerPool::shared());
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  ASSERT_EQ(pulled->pulled.entries.size(), 2u);
  ASSERT_EQ(pulled->pulled.entries[1].ops.size(), 1u);
  EXPECT_EQ(std::get<records::SyncOp::Create>(pulled->pulled.entries[1].ops[0].value).text, "sealed again");
}

TEST_F(PersonalStream, TheSecondAppendAtOnePositionIsAConflictNotAnError) {
  sync::SyncPosition at_a = fresh();
  sync::SyncPosition at_b = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "first", 5)});
  Account account_b = b.open();
  auto raced = upload_sync_batches(account_b, at_b, ops_upload({memory("01J00000000000000000000003", "late", 7)}));
  ASSERT_TRUE(raced.ok()) << raced.error().display();
  EXPECT_EQ(raced->kind, UploadOutcome::Kind::kConflict);
  EXPECT_EQ(sync_state()["logs"][kAccount].size(), 1u);

  // The service's own refusal of an append at the right place is one too.
  service.switches({{"sync_conflicts", 1}});
  auto refused = upload_sync_batches(account_b, at_a, ops_upload({}));
  ASSERT_TRUE(refused.ok()) << refused.error().display();
  EXPECT_EQ(refused->kind, UploadOutcome::Kind::kConflict);
  EXPECT_EQ(sync_state()["logs"][kAccount].size(), 1u);
}

TEST_F(PersonalStream, APullRefusesOrRestartsAHistoryThatIsMissingOrBehind) {
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "one", 5)});
  push(a, at_a, {memory("01J00000000000000000000002", "two", 6)});
  Account account_a = a.open();

  // A position past the service's head in the same history is refused.
  sync::SyncPosition ahead = at_a;
  ahead.seq = 12;
  auto refused = pull_sync_entries(account_a, ahead, workers::WorkerPool::shared());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "The server's sync history ends at 2, before entry 12 which this computer already has. Not trusting it.");

  // A service that lost the account's history makes the pull start anew,
  // with one line saying so.
  service.control("sync-reset", {{"account", kAccount}});
  tq::testing::LogCapture log_lines;
  auto restarted = pull_sync_entries(account_a, at_a, workers::WorkerPool::shared());
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  EXPECT_TRUE(restarted->new_history);
  EXPECT_EQ(log_lines.count_containing("though this computer had synced through entry 2."), 1u);

  // A position at 0 that knows its history, with a seen record ahead of an
  // emptied service, also starts anew; a fresh computer that saw nothing
  // pulls an empty log.
  ASSERT_TRUE(sync::save_sync_seen(account_a, state::Seen{kAccount, 2, at_a.first_hash}).ok());
  sync::SyncPosition known = fresh();
  known.first_hash = at_a.first_hash;
  auto seen_ahead = pull_sync_entries(account_a, known, workers::WorkerPool::shared());
  ASSERT_TRUE(seen_ahead.ok());
  EXPECT_TRUE(seen_ahead->new_history);
  Account account_b = b.open();
  auto empty = pull_sync_entries(account_b, fresh(), workers::WorkerPool::shared());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->new_history);
  EXPECT_TRUE(empty->pulled.entries.empty());
}

// A service that answers every page of the log with no entries and "more"
// once kept the sync thread asking hundreds of times a second.
TEST_F(PersonalStream, AnEmptyPageThatClaimsMoreEndsThePullWithAnError) {
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "first", 5)});
  push(a, at_a, {memory("01J00000000000000000000002", "second", 6)});
  sync::SyncPosition unverified = at_a;  // a position whose history is checked from entry 1
  unverified.first_hash.clear();
  const struct {
    const char* what;
    sync::SyncPosition from;
  } cases[] = {{"a pull from the start", fresh()}, {"the check of a position's history", unverified}};
  Account account_b = b.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked_before = service.requests().size();
    service.switches({{"sync_empty_pages", 1000}});
    auto pulled = pull_sync_entries(account_b, c.from, workers::WorkerPool::shared());
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error().display(),
              "The server sent an empty page that claims more follows while sending the sync history, so this "
              "computer stopped reading it. Try again later.");
    int pages = 0;
    const Json requests = service.requests();
    for (size_t i = asked_before; i < requests.size(); ++i)
      if (requests[i]["path"].get<std::string>().rfind("/v1/sync/entries", 0) == 0) ++pages;
    EXPECT_EQ(pages, 1);
  }
}

// A pull asks again for the entry at its position: a log whose entry there
// changed is refused, even with nothing after it, and a page that held only
// that entry does not end the pull.
TEST_F(PersonalStream, APullChecksTheEntryAtItsPositionAgain) {
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "one", 5)});
  push(a, at_a, {memory("01J00000000000000000000002", "two", 6)});
  const sync::SyncPosition at_two = at_a;
  push(a, at_a, {memory("01J00000000000000000000003", "three", 7)});
  Account account_b = b.open();

  service.switches({{"sync_page", 1}});
  auto pulled = pull_sync_entries(account_b, at_two, workers::WorkerPool::shared());
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  ASSERT_EQ(pulled->pulled.entries.size(), 1u);
  EXPECT_EQ(pulled->pulled.entries[0].seq, 3);
  service.switches(Json::object());

  sync::SyncPosition elsewhere = at_a;  // entry 3 as another history had it
  elsewhere.hash = at_two.hash;
  auto refused = pull_sync_entries(account_b, elsewhere, workers::WorkerPool::shared());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "The server's sync entry 3 is not the one this computer already has there: the account's sync history "
            "was changed behind it. Not trusting it.");
}

TEST_F(PersonalStream, AHistoryThisComputerRetiredIsOlder) {
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "one", 5)});
  Account account_b = b.open();
  sync::SyncPosition retired = fresh();
  retired.retired_first = {at_a.first_hash};
  auto pulled = pull_sync_entries(account_b, retired, workers::WorkerPool::shared());
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().display(),
            "The server is offering an older sync history than this computer has seen. Not using it.");
}

TEST_F(PersonalStream, StorageGetsOnlyTheServicesTextHeadersAndItsFailuresStopTheEntry) {
  service.switches({{"sync_upload_headers", {{"x-tq-meta", "kept"}, {"Content-Length", "1"}, {"x-size", 5}}}});
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "one", 5)});
  const Json puts = sync_state()["puts"];
  ASSERT_EQ(puts.size(), 1u);
  bool kept = false;
  for (const auto& header : puts[0]["headers"]) {
    const std::string name = header[0].get<std::string>();
    EXPECT_NE(name, "x-size");
    if (name == "x-tq-meta") kept = header[1] == "kept";
    if (name == "Content-Length") {
      EXPECT_NE(header[1], "1");
    }
  }
  EXPECT_TRUE(kept);

  service.switches({{"storage_put_status", 503}});
  Account account_a = a.open();
  auto failed = upload_sync_batches(account_a, at_a, ops_upload({memory("01J00000000000000000000002", "two", 6)}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Uploading a sync batch failed: storage answered 503");
  EXPECT_EQ(failed.error().display().find("presigned0token"), std::string::npos);
  EXPECT_EQ(sync_state()["logs"][kAccount].size(), 1u);
}

TEST_F(PersonalStream, ABaseIsDueAfterTwoHundredEntriesAndAPullSkipsToIt) {
  Account account_a = a.open();
  auto due = sync_head_status(account_a);
  ASSERT_TRUE(due.ok());
  EXPECT_FALSE(*due);  // an empty log needs no base

  service.switches({{"sync_page", 2}});
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "old", 5)});
  push(a, at_a, {memory("01J00000000000000000000002", "older", 6)});
  auto base = upload_sync_batches(account_a, at_a,
                                  sync::PendingUpload{{memory("01J00000000000000000000009", "the base", 9)}, "base", 3, false});
  ASSERT_TRUE(base.ok()) << base.error().display();
  at_a.seq = base->head.seq;
  at_a.hash = crypto::encode_base64url(base->head.hash);
  push(a, at_a, {memory("01J00000000000000000000004", "after the base", 10)});

  // B starts fresh: entries 1 and 2 are verified but not downloaded, the
  // base is, and so is what follows it on the base's page.
  Account account_b = b.open();
  auto pulled = pull_sync_entries(account_b, fresh(), workers::WorkerPool::shared());
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  ASSERT_GE(pulled->pulled.entries.size(), 3u);
  EXPECT_TRUE(pulled->pulled.entries[0].ops.empty());
  EXPECT_TRUE(pulled->pulled.entries[1].ops.empty());
  ASSERT_EQ(pulled->pulled.entries[2].ops.size(), 1u);
  EXPECT_EQ(std::get<records::SyncOp::Create>(pulled->pulled.entries[2].ops[0].value).text, "the base");
}

TEST_F(PersonalStream, ABaseIsDueFromTwoHundredEntriesOrMoreBytesThanTheLastBaseWithAFloor) {
  Account account_a = a.open();
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "one", 5)});
  struct Case {
    const char* name;
    Json head;
    bool due;
  };
  const Case cases[] = {
      {"199 entries", {{"entries_since_base", 199}, {"bytes_since_base", 0}, {"base_bytes", 0}}, false},
      {"200 entries", {{"entries_since_base", 200}, {"bytes_since_base", 0}, {"base_bytes", 0}}, true},
      {"the floor's bytes", {{"entries_since_base", 1}, {"bytes_since_base", 4'194'304}, {"base_bytes", 10}}, false},
      {"past the floor", {{"entries_since_base", 1}, {"bytes_since_base", 4'194'305}, {"base_bytes", 10}}, true},
      {"the last base's bytes", {{"entries_since_base", 1}, {"bytes_since_base", 5'000'000}, {"base_bytes", 5'000'000}},
       false},
      {"past the last base", {{"entries_since_base", 1}, {"bytes_since_base", 5'000'001}, {"base_bytes", 5'000'000}},
       true},
      {"not writable", {{"entries_since_base", 200}, {"writable", false}}, false},
  };
  for (const Case& c : cases) {
    service.switches({{"sync_head", c.head}});
    auto due = sync_head_status(account_a);
    ASSERT_TRUE(due.ok()) << c.name << ": " << due.error().display();
    EXPECT_EQ(*due, c.due) << c.name;
  }

  // A base that sealed too large waits a day before it is due again.
  service.switches({{"sync_head", {{"entries_since_base", 200}}}});
  const auto now = std::chrono::steady_clock::now();
  mark_base_too_large(now - std::chrono::hours(23));
  EXPECT_FALSE(sync_head_status(account_a).value());
  mark_base_too_large(now - std::chrono::hours(25));
  EXPECT_TRUE(sync_head_status(account_a).value());
  clear_base_too_large_mark();
}

// A base whose seal passes 64 MiB (noise in its texts, some 100 MB of it)
// is given up before anything reaches the service: no blob, no entry, the
// mark set; the batch that follows takes the place the base would have had.
TEST_F(PersonalStream, ABasePastTheLimitSendsNothingAndTheNextBatchTakesItsPlace) {
  clear_base_too_large_mark();
  Account account_a = a.open();
  sync::SyncPosition at_a = fresh();
  push(a, at_a, {memory("01J00000000000000000000001", "before the base", 5)});
  const Json before = sync_state();

  std::vector<records::SyncOp> noisy;
  uint64_t x = 88172645463325252ull;
  crypto::Bytes raw(size_t{64} << 10);
  for (int n = 0; n < 1200; ++n) {
    for (uint8_t& byte : raw) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<uint8_t>(x);
    }
    char key[] = "01J00000000000000000000000";
    std::snprintf(key + 21, 6, "%05d", n);
    noisy.push_back(memory(key, crypto::encode_base64url(raw), 7));
  }
  auto base = upload_sync_batches(account_a, at_a, sync::PendingUpload{std::move(noisy), "base", 3, false},
                                  std::nullopt, &workers::WorkerPool::shared());
  ASSERT_TRUE(base.ok()) << base.error().display();
  EXPECT_EQ(base->kind, UploadOutcome::Kind::kBaseTooLarge);
  EXPECT_TRUE(base_too_large_since().has_value());
  const Json after = sync_state();
  EXPECT_EQ(after["logs"][kAccount], before["logs"][kAccount]);
  EXPECT_EQ(after["blobs"].size(), before["blobs"].size());

  push(a, at_a, {memory("01J00000000000000000000002", "after the base", 6)});
  EXPECT_EQ(at_a.seq, 2);
  Account account_b = b.open();
  auto pulled = pull_sync_entries(account_b, fresh(), workers::WorkerPool::shared());
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  ASSERT_EQ(pulled->pulled.entries.size(), 2u);
  ASSERT_EQ(pulled->pulled.entries[1].ops.size(), 1u);
  EXPECT_EQ(std::get<records::SyncOp::Create>(pulled->pulled.entries[1].ops[0].value).text, "after the base");
  clear_base_too_large_mark();
}

TEST(HeadHash, OnlyThirtyTwoBytesDecode) {
  const crypto::Digest32 zero{};
  EXPECT_EQ(decode_head_hash(""), zero);
  EXPECT_EQ(decode_head_hash("AAAA"), zero);
  crypto::Digest32 ones;
  ones.fill(0xff);
  EXPECT_EQ(decode_head_hash(crypto::encode_base64url(ones) + "="), ones);
}

}  // namespace
}  // namespace tq::sync_client::testing
