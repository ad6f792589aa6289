// Entries of the personal sync log: reading rows, the signed text, every
// check of opening one entry in its order, the writer removed before its
// entry, downloading its batch from a loopback storage stand-in (statuses,
// sizes, digests, addresses, no redirects, no query in messages), and the
// walk that verifies a prefix of the log page by page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/atomic_file.h"
#include "common/loopback_service.h"
#include "common/temp_dir.h"
#include "crypto/base64url.h"
#include "crypto/ed25519.h"
#include "frame_fixture.h"
#include "platform/child_process.h"
#include "sync_frames/batch_download.h"
#include "sync_frames/sealed_batch.h"
#include "sync_frames/sync_entry_open.h"

namespace tq::sync_frames {
namespace {

using account::AccountError;
using crypto::Bytes;
using crypto::Digest32;
using Json = nlohmann::ordered_json;
using namespace testing;

// Gives distinct, repeatable digests from short labels, where a test needs a hash but not the
// thing hashed.
Digest32 digest_of(std::string_view seed) { return crypto::sha256_digest(crypto::bytes_of(seed)); }

// One account's roster of 8 entries under vault key v3, with the writing
// device added at entry 1, and the entries it signs.
struct Log {
  Keys keys;
  account::Roster roster;
  crypto::Ed25519SigningKey device{crypto::random_secret32()};
  // The device's id is the hash of its public key. Members are initialised in the order they are
  // declared, so this one has to stay below device.
  std::string device_id = crypto::sha256_hex(device.public_key());

  Log() {
    for (int i = 1; i <= 8; ++i) {
      // Entry i is stored at index i - 1, which is why the tests below look up position 4 as
      // entry_hashes[3].
      roster.entry_hashes.push_back(digest_of("roster entry " + std::to_string(i)));
      roster.entry_key_versions.push_back(i < 2 ? 2 : 3);  // v3 from entry 2 on
    }
    account::RosterDevice d;
    d.sign_pub = device.public_key();
    // The device counts from roster position 1 and isn't removed, so a test that wants it gone
    // sets removed_at itself.
    d.added_at = 1;
    roster.devices[device_id] = d;
  }

  // Makes the entry that properly follows chain, signed and complete. With an empty chain that is
  // entry 1 with a previous hash of zeros. Tests change a copy of it and then decide whether to
  // sign again.
  SyncEntry entry(const EntryChain& chain, int64_t roster_seq, const Bytes& blob, std::string kind = "ops") const {
    SyncEntry e;
    e.seq = chain.seq + 1;
    e.prev_hash = chain.prev_hash;
    e.kind = std::move(kind);
    e.blob_sha256 = crypto::sha256_hex(blob);
    e.bytes = static_cast<int64_t>(blob.size());
    e.key_version = 3;
    e.author = device_id;
    e.roster_seq = roster_seq;
    // Position 0 stands for no roster entry yet; it has no hash to look up, so the hash is left as
    // zeros.
    e.roster_hash = roster_seq > 0 ? roster.entry_hashes[roster_seq - 1] : Digest32{};
    sign(e);
    return e;
  }
  // Has to come last: the signature covers the members as they are at this moment, so a later
  // change leaves it invalid. The hash a row carries is worked out separately, in row().
  void sign(SyncEntry& e) const {
    const auto signature = device.sign(crypto::bytes_of(sync_entry_signing_text(e, kAccount)));
    e.signature.assign(signature.begin(), signature.end());
  }
  // The JSON a server would send for the entry. Its hash is computed from the entry as it is now,
  // so a row made after a change agrees with its contents, and the hash check can't mask the one
  // being tested. An empty url leaves the member out.
  static Json row(const SyncEntry& e, const std::string& url = "") {
    Json r = {{"seq", e.seq},
              {"prev_hash", crypto::encode_base64url(e.prev_hash)},
              {"kind", e.kind},
              {"blob_sha256", e.blob_sha256},
              {"bytes", e.bytes},
              {"key_version", e.key_version},
              {"author", e.author},
              {"roster_seq", e.roster_seq},
              {"roster_hash", crypto::encode_base64url(e.roster_hash)},
              {"signature", crypto::encode_base64url(e.signature)},
              {"hash", crypto::encode_base64url(sync_entry_hash(e, kAccount))}};
    if (!url.empty()) r["url"] = url;
    return r;
  }
  // Opens with the real downloader plugged in, though download is false unless a test asks for it;
  // most checks need no batch.
  Result<OpenedEntry, AccountError> open(const EntryChain& chain, const SyncEntry& e, const Json& row,
                                         bool download = false) const {
    return open_sync_entry(kAccount, roster, keys.vaults(), chain, e, row, download,
                           [](std::string_view url, int64_t length) { return download_batch(url, length); });
  }
  // Tells the three outcomes apart in one text: opened, opened with its changes dropped, or the
  // error.
  std::string error_of(const EntryChain& chain, const SyncEntry& e, const Json& row, bool download = false) const {
    auto opened = open(chain, e, row, download);
    return opened.ok() ? (opened->discarded ? "(discarded)" : "(opened)") : opened.error().display();
  }
};

TEST(SyncEntries, RowsAreReadStrictly) {
  Log log;
  const SyncEntry e = log.entry({}, 4, Bytes{1, 2, 3});
  const Json row = Log::row(e);
  auto read = parse_sync_entry(row);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(sync_entry_hash(*read, kAccount), sync_entry_hash(e, kAccount));
  Json padded = row;
  // 32 bytes take 43 characters of base64url, and a writer that pads adds a single "=".
  padded["prev_hash"] = padded["prev_hash"].get<std::string>() + "=";
  ASSERT_TRUE(parse_sync_entry(padded).has_value()) << "trailing = is dropped";
  EXPECT_EQ(parse_sync_entry(padded)->prev_hash, e.prev_hash);

  // Each case spoils one member of a good row. 1 << 31 is one more than a signed 32-bit number
  // holds, 31 zero bytes are one short of a hash, and the 43 stars have the right length but
  // aren't in the alphabet.
  struct Case {
    const char* what;
    const char* member;
    Json value;  // null: removed
  } refused[] = {
      {"no seq", "seq", nullptr},
      {"a fractional seq", "seq", 1.0},
      {"seq as text", "seq", "1"},
      {"key_version past 32 bits", "key_version", int64_t{1} << 31},
      {"bytes past 64 bits", "bytes", 18446744073709551615ull},
      {"a short prev_hash", "prev_hash", crypto::encode_base64url(Bytes(31, 0))},
      {"a roster_hash not base64url", "roster_hash", std::string(43, '*')},
      {"no signature", "signature", nullptr},
      {"author not text", "author", 7},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Json bad = row;
    if (c.value.is_null()) {
      bad.erase(c.member);
    } else {
      bad[c.member] = c.value;
    }
    EXPECT_FALSE(parse_sync_entry(bad).has_value());
  }
  Json short_signature = row;
  short_signature["signature"] = crypto::encode_base64url(Bytes(63, 1));
  // The length isn't a matter for the parser; a signature of the wrong size is refused as a bad
  // one when the entry is opened.
  EXPECT_TRUE(parse_sync_entry(short_signature).has_value()) << "any signature length reads";
}

TEST(SyncEntries, TheSignedTextHoldsTheAccountAndEveryMemberInOrder) {
  Log log;
  SyncEntry e = log.entry({}, 0, Bytes{});
  // A negative count can't come from a real blob, but the text has to write whatever the member
  // holds, in plain decimal with its sign.
  e.bytes = -5;
  const std::string text = sync_entry_signing_text(e, kAccount);
  // One member to a line with no newline at the end. The 43 letters A are 32 zero bytes in
  // base64url without padding, for the previous hash and the roster hash of a first entry at
  // position 0. Any change of order or separator would invalidate existing signatures.
  const std::string expected = std::string("TQ sync 1\n") + kAccount + "\n1\n" + std::string(43, 'A') + "\nops\n" +
                               crypto::sha256_hex(Bytes{}) + "\n-5\n3\n" + log.device_id + "\n0\n" +
                               std::string(43, 'A');
  EXPECT_EQ(text, expected);
  // The account isn't a member of the entry, yet it is part of what is signed and hashed, so an
  // entry can't be moved to another account's log.
  EXPECT_NE(sync_entry_hash(e, kAccount), sync_entry_hash(e, kOtherAccount));
}

TEST(SyncEntries, EachCheckOfOpeningInItsOrder) {
  Log log;
  const Bytes blob{9, 9, 9};
  const SyncEntry first = log.entry({}, 5, blob);
  // The state after entry 1: its hash, its seq and the roster position it named. The next entry
  // has to continue all three.
  const EntryChain after_first{sync_entry_hash(first, kAccount), 1, 5};
  // Changes one thing in a good second entry and signs it again. Without the new signature, a case
  // that isn't caught by its own check would still fail, but for the wrong reason.
  auto make = [&](auto change) {
    SyncEntry e = log.entry(after_first, 5, blob);
    change(e);
    log.sign(e);
    return e;
  };
  const std::string missing = "Sync entry 2 was written against a roster history this computer doesn't have. The "
                              "server may be showing different computers different device lists.";
  struct Case {
    const char* what;
    SyncEntry entry;
    std::string expected;
  } cases[] = {
      {"the next entry", make([](SyncEntry&) {}), "(opened)"},
      {"a gap", make([](SyncEntry& e) { e.seq = 3; }),
       "Sync entry 3 doesn't continue the manifest this computer has. Not trusting the server's history."},
      {"another prev_hash", make([](SyncEntry& e) { e.prev_hash[0] ^= 1; }),
       "Sync entry 2 doesn't continue the manifest this computer has. Not trusting the server's history."},
      {"a roster hash this computer lacks", make([](SyncEntry& e) { e.roster_hash[5] ^= 1; }), missing},
      {"a roster position past the roster", make([&](SyncEntry& e) { e.roster_seq = 9; }), missing},
      {"a negative roster position", make([&](SyncEntry& e) { e.roster_seq = -1; }), missing},
      {"an older roster position", make([&](SyncEntry& e) {
         e.roster_seq = 4;
         // The hash that truly belongs to position 4, so the case passes the roster lookup and
         // fails just because entry 1 already named position 5.
         e.roster_hash = log.roster.entry_hashes[3];
       }),
       "Sync entry 2 names an older roster head than the entry before it. Not applying it."},
      {"a newer roster position", make([&](SyncEntry& e) {
         e.roster_seq = 6;
         // Moving forward on the roster is allowed, as long as the hash is the one this computer
         // has for that position.
         e.roster_hash = log.roster.entry_hashes[5];
       }),
       "(opened)"},
      {"another key version", make([](SyncEntry& e) { e.key_version = 2; }),
       "Sync entry 2 uses a vault key version the roster wasn't on. Not applying it."},
      {"a device not on the roster", make([](SyncEntry& e) { e.author = std::string(64, 'e'); }),
       "Sync entry 2 is from a device that wasn't on the roster. Not applying it."},
      {"a kind of its own", make([](SyncEntry& e) { e.kind = "snapshot"; }), "Sync entry 2 has an unknown kind."},
      {"a base", make([](SyncEntry& e) { e.kind = "base"; }), "(opened)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log.error_of(after_first, c.entry, Log::row(c.entry)), c.expected);
  }
  // Index 3 is the case with the unknown roster hash, so a new row placed before it shifts what is
  // tested here. The kind is that of something missing, as for a vault key not held yet.
  EXPECT_EQ(log.open(after_first, cases[3].entry, Log::row(cases[3].entry)).error().kind, AccountError::Kind::kMissing);

  // Entry 1 with roster position 0 passes the roster checks and fails on the key version.
  const SyncEntry zero = log.entry({}, 0, blob);
  // Position 0 has no key version on the roster, so the entry's version 3 can't agree with it.
  EXPECT_EQ(log.error_of({}, zero, Log::row(zero)),
            "Sync entry 1 uses a vault key version the roster wasn't on. Not applying it.");
  SyncEntry not_zero = log.entry({}, 5, blob);
  // The first entry must name a previous hash of zeros. One changed byte at the end is enough to
  // break that, even with a valid signature.
  not_zero.prev_hash[31] = 1;
  log.sign(not_zero);
  EXPECT_NE(log.error_of({}, not_zero, Log::row(not_zero)).find("doesn't continue"), std::string::npos);

  // The signature and the recorded hash.
  SyncEntry altered = make([](SyncEntry&) {});
  // The row is built after the change, so its hash agrees with the altered entry and the signature
  // alone is wrong.
  altered.bytes += 1;  // after signing
  EXPECT_EQ(log.error_of(after_first, altered, Log::row(altered)), "Sync entry 2 has a bad signature.");
  SyncEntry short_signature = make([](SyncEntry&) {});
  short_signature.signature.pop_back();
  EXPECT_EQ(log.error_of(after_first, short_signature, Log::row(short_signature)), "Sync entry 2 has a bad signature.");
  const SyncEntry good = make([](SyncEntry&) {});
  Json no_hash = Log::row(good);
  // The signature is valid in both cases below. A row without a hash is refused with the same
  // message as one with another hash, so leaving it out doesn't skip the check.
  no_hash.erase("hash");
  EXPECT_EQ(log.error_of(after_first, good, no_hash), "Sync entry 2 hash doesn't match its contents.");
  Json other_hash = Log::row(good);
  other_hash["hash"] = crypto::encode_base64url(digest_of("x"));
  EXPECT_EQ(log.error_of(after_first, good, other_hash), "Sync entry 2 hash doesn't match its contents.");
}

TEST(SyncEntries, AWriterOnlyCountsWhileOnTheRoster) {
  Log log;
  auto& device = log.roster.devices[log.device_id];
  // Removal takes effect at the position itself: with removed_at 7, an entry written at position 6
  // still counts and one at 7 doesn't.
  device.removed_at = 7;
  const Bytes blob{1};
  const SyncEntry at_six = log.entry({}, 6, blob);
  EXPECT_EQ(log.error_of({}, at_six, Log::row(at_six)), "(opened)");
  const SyncEntry at_seven = log.entry({}, 7, blob);
  EXPECT_EQ(log.error_of({}, at_seven, Log::row(at_seven)),
            "Sync entry 1 is from a device that wasn't on the roster. Not applying it.");

  // Removed with a sync-log cut below the entry: the entry chains on, its
  // changes are dropped, even with a kind that would be refused.
  device.sync_until = 0;
  SyncEntry late = log.entry({}, 6, blob, "snapshot");
  // A download is asked for, but the row holds no address. That this succeeds shows that nothing
  // is fetched for a discarded entry.
  auto opened = log.open({}, late, Log::row(late), true);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_TRUE(opened->discarded);
  EXPECT_TRUE(opened->ops.empty());
  // The hash is still handed back, because the next entry has to name it as its previous hash.
  EXPECT_EQ(opened->hash, sync_entry_hash(late, kAccount));
  // The cut now includes entry 1, so the usual checks apply again and the unknown kind is refused.
  device.sync_until = 1;
  EXPECT_EQ(log.error_of({}, late, Log::row(late)), "Sync entry 1 has an unknown kind.");
}

// The loopback storage stand-in, with its folder of blobs.
class Storage {
 public:
  // The address of a stored blob, presigned.
  std::string put(const std::string& name, const Bytes& bytes) const {
    // The temporary stream is closed at the end of the statement, so the blob is completely
    // written before its address is handed out.
    std::ofstream(service_.folder() / "blobs" / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                        static_cast<std::streamsize>(bytes.size()));
    // The query plays the part of a presigned address. Its value is a marker that the tests search
    // for in messages, where it must not appear.
    return service_.base() + "/blobs/" + name + "?X-Sig=s3cr3t";
  }
  const std::string& base() const { return service_.base(); }
  // A log that can't be read counts as empty, so a test should first look for a request it expects
  // before it relies on another being absent.
  std::string requests() const { return base::read_file(service_.folder() / "requests.log").value_or(""); }

 private:
  tq::testing::LoopbackService service_{"tests/sync_frames/storage.py", "the storage stand-in"};
};

TEST(SyncEntries, TheBatchIsDownloadedCheckedAndOpened) {
  Storage storage;
  Log log;
  // The batch is written under the id of the device that signs the entry; opening compares the
  // two.
  const Bytes batch = encrypt_sync_batch(log.keys.vault, kAccount, log.device_id, sample_ops()).value();
  const SyncEntry e = log.entry({}, 5, batch);
  auto opened = log.open({}, e, Log::row(e, storage.put("good", batch)), true);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->ops, sample_ops());
  // The same row opened without the download: the entry is checked in full, but its operations
  // stay empty.
  auto header_only = log.open({}, e, Log::row(e, storage.put("good", batch)), false);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(header_only->ops.empty());

  Bytes same_length = batch;
  // One changed byte keeps the length, so the size check passes and the digest has to find the
  // difference.
  same_length[100] ^= 1;
  // The batch is sealed properly but names another device than the one that signs its entry. Size
  // and digest fit, so the mismatch is found after decryption.
  const Bytes stranger = encrypt_sync_batch(log.keys.vault, kAccount, std::string(64, 'f'), {}).value();
  const SyncEntry of_stranger = log.entry({}, 5, stranger);
  struct Case {
    const char* what;
    SyncEntry entry;
    std::string url;
    std::string expected;
  } cases[] = {
      {"another blob of the same length", e, storage.put("other", same_length),
       "Sync batch 1 doesn't match its signed hash."},
      {"a shorter blob", e, storage.put("short", Bytes(batch.begin(), batch.end() - 1)),
       "A downloaded sync batch has the wrong size."},
      {"storage refuses", e, storage.base() + "/status/403?X-Sig=s3cr3t",
       "Downloading a sync batch failed: storage answered 403"},
      {"storage fails", e, storage.base() + "/status/503?X-Sig=s3cr3t",
       "Downloading a sync batch failed: storage answered 503 (network)"},
      {"a redirect", e, storage.base() + "/redirect/good?X-Sig=s3cr3t",
       "Downloading a sync batch failed: storage answered 302 (network)"},
      {"no address", e, "", "The server handed out a non-HTTPS blob URL. Not using it."},
      {"another host over http", e, "http://10.0.0.2/blobs/good", "The server handed out a non-HTTPS blob URL. Not using it."},
      {"user info before the host", e, "http://127.0.0.1:1@storage.example/blobs/good",
       "The server handed out a non-HTTPS blob URL. Not using it."},
      {"a batch of another writer", of_stranger, storage.put("stranger", stranger),
       "Sync batch 1 names a different author or key than its entry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = log.error_of({}, c.entry, Log::row(c.entry, c.url), true);
    EXPECT_EQ(got, c.expected);
    // Checked for each case, because messages may be shown or logged and the query is what grants
    // access to the blob.
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
  // Makes sure the log was read and the redirect requested; otherwise the next check would pass on
  // an empty log.
  ASSERT_NE(storage.requests().find("/redirect/good?X-Sig=s3cr3t\n"), std::string::npos);
  // The tests' own requests for stored blobs carry a query, so a line that ends right after the
  // path would come from following the redirect.
  EXPECT_EQ(storage.requests().find("/blobs/good\n"), std::string::npos) << "the redirect was followed";
  EXPECT_EQ(log.error_of({}, e, Log::row(e, "ftp://127.0.0.1/x"), true),
            "The server handed out a non-HTTPS blob URL. Not using it.");
  // The address is an accepted loopback one, but nothing is expected to listen on port 1. The
  // failure is thus one of connection, and its message must keep the query out as well.
  auto closed = download_batch("http://127.0.0.1:1/blobs/x?X-Sig=s3cr3t", 3);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, AccountError::Kind::kApi);
  EXPECT_EQ(closed.error().api.code, "network");
  EXPECT_EQ(closed.error().display().find("s3cr3t"), std::string::npos) << closed.error().display();
}

TEST(SyncEntries, APrefixOfTheLogIsVerifiedPageByPage) {
  Log log;
  std::vector<Json> rows;
  EntryChain chain;
  for (int i = 0; i < 4; ++i) {
    const SyncEntry e = log.entry(chain, 5, Bytes{static_cast<uint8_t>(i)});
    rows.push_back(Log::row(e));
    // Advances the chain from the entry just made, so the four rows link up as a server's log
    // would.
    chain = {sync_entry_hash(e, kAccount), e.seq, e.roster_seq};
  }
  // Serves the answers in the order of the calls, whatever position is asked for, and records
  // those positions. The record is shared through a pointer because the callback is copied.
  auto pages_of = [&](std::vector<Json> answers) {
    auto served = std::make_shared<std::vector<int64_t>>();
    EntryPages pages = [answers, served](int64_t after) -> Result<Json, AccountError> {
      served->push_back(after);
      // More calls than answers give an error in place of a read past the end.
      if (served->size() > answers.size()) return make_err(AccountError::message("no such page"));
      return answers[served->size() - 1];
    };
    return std::make_pair(pages, served);
  };
  const Json first = {{"entries", {rows[0], rows[1]}}, {"more", true}};
  const Json second = {{"entries", {rows[2], rows[3]}}, {"more", false}};
  auto [pages, served] = pages_of({first, second});
  // Asks for the log up to entry 3, although the second page also carries entry 4.
  auto history = verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 3, pages);
  ASSERT_TRUE(history.ok()) << history.error().display();
  // The first page is asked for after 0 and the next after 2, the last entry of the first page.
  EXPECT_EQ(*served, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(history->first_roster_seq, 5);
  EXPECT_EQ(history->first_hash, crypto::encode_base64url(crypto::decode_base64url(rows[0]["hash"].get<std::string>()).value()));
  // The hash is that of entry 3, the position asked for, and not of the last row received.
  EXPECT_EQ(history->hash, rows[2]["hash"].get<std::string>());

  const std::string short_history =
      "The server's sync history doesn't reach a position it claims to have. Not trusting it.";
  Json ends = first;
  // The log now ends at entry 2 while 3 is claimed, and the service says nothing more follows.
  ends["more"] = false;
  EXPECT_EQ(verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 3, pages_of({ends}).first).error().display(),
            short_history);
  // An answer without any members counts as a history that ends at once, not as one that was
  // verified.
  EXPECT_EQ(verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 1, pages_of({Json::object()}).first)
                .error()
                .display(),
            short_history);
  Json broken = first;
  // The first row stays good, so the walk has to refuse the page for its second row.
  broken["entries"][1].erase("signature");
  EXPECT_EQ(verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 2, pages_of({broken}).first).error().display(),
            "The server sent a malformed sync entry.");
  // A service that keeps saying more follows without sending it, or sends
  // the same page again, is not asked for ever.
  const Json empty_more = {{"entries", Json::array()}, {"more", true}};
  const Json first_only = {{"entries", {rows[0]}}, {"more", true}};
  struct Endless {
    const char* what;
    std::vector<Json> answers;  // the last one is served again and again
    const char* error;
  } endless[] = {
      {"an empty page that claims more", {empty_more},
       "The server sent an empty page that claims more follows while sending the sync history, so this computer "
       "stopped reading it. Try again later."},
      {"the same page again", {first_only, first_only, first_only}, "Sync entry 1 doesn't continue"},
      {"entries, then empty pages", {first, empty_more}, "sent an empty page that claims more follows"},
  };
  for (const Endless& c : endless) {
    // Asks for 4 entries, more than any of these services delivers, so the walk can't finish by
    // reaching its goal. c.error is just a part of the message.
    SCOPED_TRACE(c.what);
    auto served = std::make_shared<int>(0);
    const EntryPages pages = [&c, served](int64_t) -> Result<Json, AccountError> {
      // A backstop for the test itself: a walk that never gave up would end here with another
      // message and fail, not hang.
      if (++*served > 1000) return make_err(AccountError::message("still asking"));
      // Repeats the last answer once the list is used up: with two answers, calls 1, 2 and 3 get
      // the first, the second and the second again.
      return c.answers[std::min<size_t>(*served, c.answers.size()) - 1];
    };
    auto history = verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 4, pages);
    ASSERT_FALSE(history.ok());
    EXPECT_NE(history.error().display().find(c.error), std::string::npos) << history.error().display();
    // The walk has to give up at the first page that brings no progress, not after some large
    // number of tries.
    EXPECT_LE(*served, 3);
  }

  // Entry 3 follows entry 1 directly. Each row is valid by itself, so it is the link between them
  // that fails, and the message names the entry that doesn't fit.
  Json skipped = {{"entries", {rows[0], rows[2]}}, {"more", false}};
  EXPECT_NE(verify_sync_entries(kAccount, log.roster, log.keys.vaults(), 3, pages_of({skipped}).first)
                .error()
                .display()
                .find("Sync entry 3 doesn't continue"),
            std::string::npos);
}

}  // namespace
}  // namespace tq::sync_frames
