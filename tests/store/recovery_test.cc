// Recovery at open: a store cut at every byte offset reopens to exactly its
// committed groups; torn spans are copied aside before they are cut; every
// shape that is not a crash-torn tail is refused without touching anything;
// checkpoints and interrupted compactions are resolved.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "base/crc32c.h"
#include "store/checkpoint.h"
#include "store/coding.h"
#include "store/compaction_intent.h"
#include "store/file_names.h"
#include "store/recovery.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"
#include "store/write_log.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;
using testing::open_writer;
using testing::TempDir;
using testing::text_body;
using testing::try_reopen;
using Kind = EngineError::Kind;

// Builds store directories on disk, by the real writer or byte by byte, then opens them and checks
// which keys survive and which files change. Helpers make write groups, wrap them in segments and
// take directory snapshots; most tests then damage something and reopen through try_reopen. A
// reopen may cut, copy or delete files, so a second open in the same directory sees the repaired
// store. Refusals must leave the directory as it was. The last tests cover the intent files that
// mark a compaction in progress.
std::set<uint64_t> keys_of(const KeyIndex& index) {
  std::set<uint64_t> keys;
  for (const auto& [key, entry] : index.entries()) {
    uint64_t n = 0;
    // Reads the last eight key bytes, highest first, back into the number given to key_n.
    for (int i = 8; i < 16; ++i) n = (n << 8) | key.bytes[static_cast<size_t>(i)];
    keys.insert(n);
  }
  return keys;
}

// The bytes of one write group made by hand: members with the given keys and
// LSN, then (optionally) its commit record.
std::vector<uint8_t> group_bytes(uint64_t lsn, std::vector<uint64_t> keys, bool with_commit = true) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> trailers;
  for (uint64_t k : keys) {
    auto r = Record{record_type::kMemory, lsn, lsn, key_n(k), text_body("m" + std::to_string(k))}.encode();
    // Collects the 4-byte CRC that ends each member. The commit record stores a CRC over these
    // trailers in member order, which ties it to exactly these members.
    trailers.insert(trailers.end(), r.end() - 4, r.end());
    out.insert(out.end(), r.begin(), r.end());
  }
  if (with_commit) {
    auto c = Record{record_type::kCommit, lsn, lsn, ObjectKey{},
                    CommitBody{static_cast<uint32_t>(keys.size()), base::crc32c(trailers.data(), trailers.size())}}
                 .encode();
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// The header takes 41 bytes and the body follows it, so a byte at position p of the body lies at
// file offset 41 + p. The tests below rely on this when they work out where a cut must fall.
fs::path make_segment(const fs::path& dir, uint64_t id, const std::vector<uint8_t>& body,
                      SegmentKind kind = SegmentKind::kForeground) {
  SegmentHeader h;
  h.embedding_model_id = testing::model_id();
  h.embedding_dim = 8;
  h.segment_id = id;
  h.kind = kind;
  EXPECT_TRUE(create_segment_file(dir, h, store::FileSystem::real()).ok());
  fs::path p = segment_file_path(dir, id);
  testing::append_bytes(p, body);
  return p;
}

std::map<std::string, std::vector<uint8_t>> snapshot_dir(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  // Subdirectories are skipped; names and full contents are kept, so comparing two snapshots shows
  // added, removed and changed files alike.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = testing::file_bytes(e.path());
  return files;
}

// Checks the kind, part of the message, the directory at its start, and that no file changed. A
// failed ASSERT here leaves only this helper, so the calling test goes on after it.
void expect_refused_untouched(const fs::path& dir, const std::string& message_part) {
  auto before = snapshot_dir(dir);
  auto r = try_reopen(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::RecoveryRequired);
  EXPECT_NE(r.error().message().find(message_part), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(r.error().message().starts_with(dir.string())) << r.error().to_string();
  EXPECT_EQ(snapshot_dir(dir), before);
}

// A small store written by the real writer, with groups spanning a segment
// roll-over, cut at every byte of its log as if writing had stopped there.
TEST(RecoveryTest, CutAtEveryByteReopensToExactlyTheCommittedGroups) {
  TempDir original;
  struct GroupInfo {
    std::vector<uint64_t> keys;
    uint64_t end = 0;  // log position just after the commit record
  };
  std::vector<GroupInfo> groups = {{{1}}, {{2, 3}}, {{4, 5, 6}}, {{7}}, {{8, 9}}};
  // The texts "k1" to "k9" have equal length, so this one size holds for the nine members.
  const size_t member = Record{record_type::kMemory, 1, 1, key_n(1), text_body("k1")}.encode().size();
  {
    // The limit leaves room for the 41-byte header and four members. Nine members and five commit
    // records cannot fit in one such segment, so the writer has to roll over.
    Writer w = open_writer(original.path(), 41 + 4 * member);
    for (auto& g : groups) {
      GroupBuilder b;
      for (uint64_t k : g.keys) b.add(record_type::kMemory, key_n(k), text_body("k" + std::to_string(k)));
      ASSERT_TRUE(w.commit(std::move(b)).ok());
    }
  }
  // The log as one byte stream, segment after segment.
  auto ids = *list_segment_files(original.path(), store::FileSystem::real());
  ASSERT_GE(ids.size(), 2u);
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint64_t> starts;
  uint64_t total = 0;
  for (uint64_t id : ids) {
    segments.push_back(testing::file_bytes(segment_file_path(original.path(), id)));
    // Start of this segment in the joined stream; a file offset plus this value is a stream
    // position that can be compared with a cut.
    starts.push_back(total);
    total += segments.back().size();
  }
  // Where each group's commit record ends in that stream.
  {
    auto scan = iter_segment_records(original.path(), {}, store::FileSystem::real());
    size_t g = 0;
    for (const auto& r : scan->records) {
      if (r.record.record_type != record_type::kCommit) continue;
      size_t seg = static_cast<size_t>(std::find(ids.begin(), ids.end(), r.segment_id) - ids.begin());
      // Commit records come in the order the groups were written, so the g-th commit found closes
      // groups[g].
      groups[g++].end = starts[seg] + r.offset + r.bytes.size();
    }
    ASSERT_EQ(g, groups.size());
  }

  TempDir work;
  for (uint64_t cut = 0; cut <= total; ++cut) {
    // Each cut starts from an empty directory, because the reopen below repairs the files it
    // finds.
    fs::remove_all(work.path());
    fs::create_directories(work.path());
    for (size_t s = 0; s < ids.size(); ++s) {
      // The first segment is written even at cut 0, as an empty file. For later ones the break
      // also keeps cut - starts[s] below from wrapping around. A cut exactly at a segment's start
      // leaves that segment out.
      if (starts[s] >= cut && s > 0) break;  // writing stopped before this segment existed
      uint64_t keep = std::min<uint64_t>(segments[s].size(), cut - starts[s]);
      testing::write_bytes(segment_file_path(work.path(), ids[s]),
                           std::vector<uint8_t>(segments[s].begin(), segments[s].begin() + static_cast<ptrdiff_t>(keep)));
    }
    std::set<uint64_t> expected;
    uint64_t expected_lsn = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      // A group counts once its commit record is whole: with end equal to cut it is kept, and one
      // byte less loses the entire group.
      if (groups[g].end > cut) continue;
      expected.insert(groups[g].keys.begin(), groups[g].keys.end());
      // The fresh store gives its first group LSN 1, so group index g has LSN g + 1.
      expected_lsn = g + 1;
    }
    auto r = try_reopen(work.path());
    ASSERT_TRUE(r.ok()) << "cut " << cut << ": " << r.error().to_string();
    ASSERT_EQ(keys_of(r->key_index), expected) << "cut " << cut;
    EXPECT_EQ(r->highest_lsn, expected_lsn) << "cut " << cut;
    // A plain cut leaves at most one partial record at the end and no complete record behind it,
    // so there is nothing to report as lost.
    EXPECT_TRUE(r->losses.empty()) << "cut " << cut;

    // The repaired log scans cleanly, and a second open agrees.
    auto again = try_reopen(work.path());
    ASSERT_TRUE(again.ok()) << "cut " << cut;
    EXPECT_FALSE(again->scan_stop.has_value()) << "cut " << cut;
    EXPECT_EQ(keys_of(again->key_index), expected) << "cut " << cut;
  }
}

TEST(RecoveryTest, NewGroupsAfterARepairAreKept) {
  TempDir dir;
  make_segment(dir.path(), 1, [] {
    auto b = group_bytes(1, {1});
    auto torn = group_bytes(2, {2});
    // Thirty bytes reach into the key field of the member, so group 2 has neither a whole record
    // nor a commit.
    b.insert(b.end(), torn.begin(), torn.begin() + 30);
    return b;
  }());
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok());
  {
    // Passing on highest_lsn keeps the new writer from numbering below what recovery found. It
    // opens segment 2 and does not append to the repaired segment 1.
    Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, r->highest_lsn);
    EXPECT_EQ(w.active_segment_id(), 2u);
    ASSERT_TRUE(w.append_one(record_type::kMemory, key_n(3), text_body("after")).ok());
  }
  auto again = try_reopen(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(keys_of(again->key_index), (std::set<uint64_t>{1, 3}));
}

TEST(RecoveryTest, MembersWithoutACommitAreAnIncompleteGroup) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto orphan = group_bytes(2, {2, 3}, /*with_commit=*/false);
  body.insert(body.end(), orphan.begin(), orphan.end());
  make_segment(dir.path(), 1, body);
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok());
  // The orphan members are whole records, so the scan reaches the end without stopping. What keeps
  // keys 2 and 3 out of the index is the absence of their commit record.
  EXPECT_FALSE(r->scan_stop.has_value());
  EXPECT_EQ(r->complete_groups, 1u);
  EXPECT_EQ(r->incomplete_groups, 1u);
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1}));
  // The orphans stay on disk; the next writer starts after them and never
  // reuses their LSN.
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, r->highest_lsn);
  EXPECT_EQ(w.active_segment_id(), 2u);
  // LSN 2 stands in the orphan records although its group never committed, so the next number is
  // 3.
  EXPECT_EQ(w.next_lsn(), 3u);
}

TEST(RecoveryTest, CommitRecordMustMatchItsMembers) {
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;  // on the commit record's bytes
  };
  // Offsets in the 50-byte commit record: origin LSN at 6, group LSN at 14, member count at 38,
  // members CRC at 42 and its own CRC at 46. The group has two members and LSN 2, so a count of 3,
  // a group LSN of 9 or an origin LSN of 1 contradicts them.
  const Case cases[] = {
      {"member count", [](auto& c) { set_u32(c.data() + 38, 3); }},
      {"members crc", [](auto& c) { c[42] ^= 1; }},
      {"group lsn", [](auto& c) { c[14] = 9; }},
      {"origin lsn below the members'", [](auto& c) { c[6] = 1; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto body = group_bytes(1, {1});
    auto second = group_bytes(2, {2, 3});
    std::vector<uint8_t> commit(second.end() - 50, second.end());
    c.edit(commit);
    // The commit record gets a valid CRC of its own again. It then reads as an intact record, and
    // the group is dropped for not matching its members and not for a damaged commit.
    set_u32(commit.data() + 46, base::crc32c(commit.data(), 46));
    second.resize(second.size() - 50);
    body.insert(body.end(), second.begin(), second.end());
    body.insert(body.end(), commit.begin(), commit.end());
    make_segment(dir.path(), 1, body);
    auto r = try_reopen(dir.path());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1})) << c.name;
    EXPECT_EQ(r->incomplete_groups, 1u) << c.name;
  }
}

TEST(RecoveryTest, TornSpanWithCompleteRecordsIsCopiedAsideThenCut) {
  TempDir dir;
  auto build = [] {
    auto body = group_bytes(1, {1});
    // The start of a record whose declared length runs past the file's end.
    auto torn = Record{record_type::kMemory, 2, 2, key_n(2), text_body(std::string(500, 't'))}.encode();
    // Twenty bytes keep the magic and the length but end inside the group LSN. The length declares
    // over 500 bytes, more than the two small records appended next can supply.
    body.insert(body.end(), torn.begin(), torn.begin() + 20);
    auto after = group_bytes(1, {3, 4}, /*with_commit=*/false);  // complete records, no group
    body.insert(body.end(), after.begin(), after.end());
    return body;
  };
  const auto body = build();
  // The tear starts right after group 1: header size plus group size.
  const uint64_t cut = 41 + group_bytes(1, {1}).size();
  make_segment(dir.path(), 7, body);
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->losses.size(), 1u);
  const RecoveryLoss& loss = r->losses[0];
  EXPECT_EQ(loss.segment_id, 7u);
  EXPECT_EQ(loss.offset, cut);
  EXPECT_EQ(loss.valid_records_discarded, 2u);
  EXPECT_EQ(loss.bytes_discarded, 41 + body.size() - cut);
  EXPECT_EQ(loss.torn_copy, dir / "00000000000000000007.tqseg.torn");
  // The copy holds the span from the tear to the old end of the file. Positions in body are 41
  // less than file offsets, hence cut - 41.
  EXPECT_EQ(testing::file_bytes(loss.torn_copy),
            std::vector<uint8_t>(body.begin() + static_cast<ptrdiff_t>(cut - 41), body.end()));
  EXPECT_EQ(fs::file_size(segment_file_path(dir.path(), 7)), cut);
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1}));
  EXPECT_NE(format_recovery_loss(loss).find("(2 complete record(s) were inside that span"), std::string::npos);

  // The same shape again puts its copy under the next free name.
  testing::append_bytes(segment_file_path(dir.path(), 7),
                        std::vector<uint8_t>(body.begin() + static_cast<ptrdiff_t>(cut - 41), body.end()));
  auto second = try_reopen(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->losses.at(0).torn_copy, dir / "00000000000000000007.tqseg.torn.1");
}

TEST(RecoveryTest, FailedTornCopyCutsNothing) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto torn = Record{record_type::kMemory, 2, 2, key_n(2), text_body(std::string(500, 't'))}.encode();
  body.insert(body.end(), torn.begin(), torn.begin() + 20);
  auto after = group_bytes(1, {3}, false);
  body.insert(body.end(), after.begin(), after.end());
  make_segment(dir.path(), 1, body);
  testing::FaultyFileSystem faulty;
  // Makes creating the .torn copy fail. The copy has to succeed before the segment is shortened,
  // so a failure at this step must leave the segment at full length.
  faulty.plan.fail_create_new_at = 0;
  auto before = snapshot_dir(dir.path());
  // Called directly, since the faulty file system has to be handed in.
  auto r = open_checkpoint_state(dir.path(), faulty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::RecoveryRequired);
  EXPECT_NE(r.error().message().find("the copy of that span to a .torn file failed"), std::string::npos);
  EXPECT_EQ(snapshot_dir(dir.path()), before);
}

// The start of a record whose declared length runs past the end of any
// file these tests write: a crash-torn record.
std::vector<uint8_t> torn_record_start() {
  auto torn = Record{record_type::kMemory, 2, 2, key_n(2), text_body(std::string(500, 't'))}.encode();
  // About 2 GiB. The encoded length of some 550 bytes would fit inside the files that are grown
  // past 64 MiB below, and the record would then no longer run past the end. The CRC needs no
  // renewal because only the first 20 bytes are kept.
  set_u32(torn.data() + 1, 0x7fffff00);
  torn.resize(20);
  return torn;
}

TEST(RecoveryTest, TailsTheProbesCannotProveAreRefused) {
  // More than 4,096 complete records after the tear, all within 64 MiB.
  {
    TempDir dir;
    auto body = group_bytes(1, {1});
    auto torn = torn_record_start();
    body.insert(body.end(), torn.begin(), torn.end());
    std::vector<uint64_t> keys;
    // Gives 4097 keys, one more than the candidate limit.
    for (uint64_t k = 100; k < 100 + kProbeMaxCandidates + 1; ++k) keys.push_back(k);
    auto after = group_bytes(5, keys, /*with_commit=*/false);
    body.insert(body.end(), after.begin(), after.end());
    // Makes sure that the number of records, and not the byte limit, causes the refusal.
    ASSERT_LT(body.size(), kProbeMaxBytes);
    make_segment(dir.path(), 1, body);
    expect_refused_untouched(dir.path(), "more than 67108864 bytes or 4096 candidate records follow it");
  }
  // Over 64 MiB after the tear, none of it a record.
  {
    TempDir dir;
    auto body = group_bytes(1, {1});
    auto torn = torn_record_start();
    body.insert(body.end(), torn.begin(), torn.end());
    const fs::path segment = make_segment(dir.path(), 1, body);
    const uint64_t tear = 41 + group_bytes(1, {1}).size();
    // Growing the file adds zero bytes, which hold no record. The probes start one byte after the
    // tear and read 64 MiB, so a span of 64 MiB + 2 leaves one byte unread, enough to refuse.
    // TornCopyIsCutAt64MiB uses 64 MiB + 1 and is repaired.
    fs::resize_file(segment, tear + kProbeMaxBytes + 2);
    expect_refused_untouched(dir.path(), "could not prove that nothing committed lies past that point");
  }
}

TEST(RecoveryTest, TornRecordIntactButForItsLengthIsOneLostRecord) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  const uint64_t cut = 41 + body.size();
  auto whole = Record{record_type::kMemory, 2, 2, key_n(2), text_body("saved just before the crash")}.encode();
  auto damaged = whole;
  // Only the length changes and the CRC is left alone, so the stored CRC still fits the record
  // with its true length. Recovery must count it as one complete record lost, although the
  // declared length runs 1000 bytes past its end.
  set_u32(damaged.data() + 1, static_cast<uint32_t>(whole.size() + 1000));
  body.insert(body.end(), damaged.begin(), damaged.end());
  make_segment(dir.path(), 4, body);

  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->losses.size(), 1u);
  EXPECT_EQ(r->losses[0].offset, cut);
  EXPECT_EQ(r->losses[0].valid_records_discarded, 1u);
  EXPECT_FALSE(r->losses[0].torn_copy_truncated);
  EXPECT_EQ(testing::file_bytes(r->losses[0].torn_copy), damaged);
  EXPECT_EQ(fs::file_size(segment_file_path(dir.path(), 4)), cut);
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1}));
}

TEST(RecoveryTest, TornCopyIsCutAt64MiB) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  const uint64_t cut = 41 + body.size();
  auto torn = torn_record_start();
  body.insert(body.end(), torn.begin(), torn.end());
  auto lost = group_bytes(3, {3}, /*with_commit=*/false);
  body.insert(body.end(), lost.begin(), lost.end());
  const fs::path segment = make_segment(dir.path(), 2, body);
  // One byte more than the probes read after the tear's first byte: the
  // probes see the whole span, the copy keeps its first 64 MiB.
  const uint64_t span = kProbeMaxBytes + 1;
  fs::resize_file(segment, cut + span);

  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->losses.size(), 1u);
  const RecoveryLoss& loss = r->losses[0];
  EXPECT_EQ(loss.bytes_discarded, span);
  EXPECT_EQ(loss.valid_records_discarded, 1u);
  EXPECT_TRUE(loss.torn_copy_truncated);
  // The span is one byte longer than the copy may be, so just the last byte is dropped from the
  // copy, while the cut still removes the whole span from the segment.
  EXPECT_EQ(fs::file_size(loss.torn_copy), kProbeMaxBytes);
  // Compares only the part that was written by hand; the remainder of the copy comes from the zero
  // bytes added by resize_file.
  std::vector<uint8_t> start(torn.size() + lost.size());
  std::ifstream(loss.torn_copy, std::ios::binary).read(reinterpret_cast<char*>(start.data()),
                                                       static_cast<std::streamsize>(start.size()));
  std::vector<uint8_t> expected = torn;
  expected.insert(expected.end(), lost.begin(), lost.end());
  EXPECT_EQ(start, expected);
  EXPECT_NE(format_recovery_loss(loss).find("(copy cut at 64 MiB). If a memory"), std::string::npos)
      << format_recovery_loss(loss);
  EXPECT_EQ(fs::file_size(segment), cut);
}

TEST(RecoveryTest, ThousandAndOneTornCopiesRefuseAnotherAndCutNothing) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto torn = torn_record_start();
  body.insert(body.end(), torn.begin(), torn.end());
  auto after = group_bytes(1, {3}, /*with_commit=*/false);
  body.insert(body.end(), after.begin(), after.end());
  make_segment(dir.path(), 9, body);
  const std::string base = "00000000000000000009.tqseg.torn";
  testing::write_bytes(dir.path() / base, {1});
  // With the plain name above this takes 1001 names: .torn and .torn.1 to .torn.1000. No free name
  // is left, so the copy fails and the cut must not happen.
  for (int n = 1; n <= 1000; ++n) testing::write_bytes(dir.path() / (base + "." + std::to_string(n)), {1});
  expect_refused_untouched(dir.path(), "the copy of that span to a .torn file failed (");
  // The helper looks for one piece of text, so a second open checks the reason given inside the
  // parentheses. The refusal changed nothing, so it meets the same state.
  auto r = try_reopen(dir.path());
  EXPECT_NE(r.error().message().find("too many .torn copies already exist for this segment"), std::string::npos)
      << r.error().to_string();
}

TEST(RecoveryTest, DamagedLengthBeforeCommittedDataIsRefused) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto damaged = group_bytes(2, {2});
  // Group 3 behind the damaged record is complete with its commit. Cutting at the tear would
  // destroy it, so this cannot be treated as an unfinished last write.
  set_u32(damaged.data() + 1, 1000000);  // the length field now runs past the file
  body.insert(body.end(), damaged.begin(), damaged.end());
  auto later = group_bytes(3, {3});
  body.insert(body.end(), later.begin(), later.end());
  make_segment(dir.path(), 1, body);
  expect_refused_untouched(dir.path(), "validated commit group(s) follow it in the same segment (newest commit LSN 3)");
}

TEST(RecoveryTest, TornSegmentBeforeCommittedSegmentIsRefused) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto torn = group_bytes(2, {2});
  body.insert(body.end(), torn.begin(), torn.begin() + 30);
  make_segment(dir.path(), 5, body);
  // Writing went on into segment 6 and committed there, so the tear in segment 5 is not where the
  // log ended.
  make_segment(dir.path(), 6, group_bytes(3, {3}));
  expect_refused_untouched(dir.path(), "has a truncated record in segment 5 at offset");
}

TEST(RecoveryTest, TornSegmentBeforeCorruptSegmentIsRefused) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  auto torn = group_bytes(2, {2});
  body.insert(body.end(), torn.begin(), torn.begin() + 30);
  make_segment(dir.path(), 5, body);
  // These bytes follow a valid header and begin with 0x00 where a record has the magic 0xDB. That
  // is corruption and not a torn record, so recovery cannot tell what segment 6 held and must not
  // cut segment 5.
  make_segment(dir.path(), 6, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
  expect_refused_untouched(dir.path(), "has a torn record in segment 5, and segment 6 (or a later one)");
}

TEST(RecoveryTest, TornTailsAcrossSegmentsAreAllCut) {
  TempDir dir;
  // A crash during a roll-over: segment 5's last member is torn, segment 6
  // holds the rest of the group, torn too.
  auto body5 = group_bytes(1, {1});
  auto torn = group_bytes(2, {2, 3}, false);
  body5.insert(body5.end(), torn.begin(), torn.begin() + 30);
  make_segment(dir.path(), 5, body5);
  auto body6 = group_bytes(2, {3}, false);
  // Takes away the 4-byte CRC and the last byte before it.
  body6.resize(body6.size() - 5);
  make_segment(dir.path(), 6, body6);
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(fs::file_size(segment_file_path(dir.path(), 5)), 41 + group_bytes(1, {1}).size());
  // Only the header remains: the one record in segment 6 was torn, so the cut falls right behind
  // the 41 header bytes. Neither tail has a commit after it, which is why both may be cut.
  EXPECT_EQ(fs::file_size(segment_file_path(dir.path(), 6)), 41u);
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1}));
}

TEST(RecoveryTest, CorruptionIsRefused) {
  {
    TempDir dir;
    auto body = group_bytes(1, {1});
    auto g2 = group_bytes(2, {2});
    g2[47] ^= 1;  // a text byte: CRC failure in the newest segment
    body.insert(body.end(), g2.begin(), g2.end());
    make_segment(dir.path(), 1, body);
    expect_refused_untouched(dir.path(), "has a corrupt record in segment 1 at offset");
  }
  {
    TempDir dir;
    make_segment(dir.path(), 1, group_bytes(1, {1}));
    SegmentHeader other;
    // A header that names segment 9 is stored under the file name of segment 2. It is a whole
    // header, so the file does not count as one cut short during creation, which would be deleted.
    other.segment_id = 9;
    auto bytes = other.encode();
    testing::write_bytes(segment_file_path(dir.path(), 2), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    expect_refused_untouched(dir.path(), "has segment 2 whose header is present but fails to decode");
  }
}

TEST(RecoveryTest, CrcFailureInSealedHistoryOpensDegraded) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  const uint64_t damaged_at = 41 + body.size();
  auto g2 = group_bytes(2, {2});
  g2[47] ^= 1;  // a text byte: the CRC fails, magic and length stay
  body.insert(body.end(), g2.begin(), g2.end());
  auto g3 = group_bytes(3, {3});
  body.insert(body.end(), g3.begin(), g3.end());
  make_segment(dir.path(), 1, body);
  // This later segment makes segment 1 sealed history. The same damage in the newest segment is
  // refused in CorruptionIsRefused.
  make_segment(dir.path(), 2, group_bytes(4, {4}));
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->degraded_records.size(), 1u);
  EXPECT_EQ(r->degraded_records[0].segment_id, 1u);
  EXPECT_EQ(r->degraded_records[0].offset, damaged_at);
  // The length field is intact, so the scan can step over the damaged record and go on to group 3.
  // Key 2 is left out, as its group no longer has its only member.
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1, 3, 4}));
  EXPECT_EQ(r->highest_lsn, 4u);
}

TEST(RecoveryTest, ShortSegmentsAreRemovedWithTheirIntent) {
  TempDir dir;
  make_segment(dir.path(), 1, group_bytes(1, {1}));
  // Twenty bytes are less than the 41-byte header, as when a crash interrupts creating the
  // segment. It cannot hold a record, so it is deleted and not refused.
  testing::write_bytes(segment_file_path(dir.path(), 2), std::vector<uint8_t>(20, 7));
  ASSERT_TRUE(write_compaction_intent(dir.path(), 2, {1}, store::FileSystem::real()).ok());
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(segment_file_path(dir.path(), 2)));
  EXPECT_FALSE(fs::exists(compaction_intent_path(dir.path(), 2)));
}

TEST(RecoveryTest, ReplaysFromTheCheckpointAndDeletesRetiredSegments) {
  TempDir dir;
  {
    Writer w = open_writer(dir.path());
    ASSERT_TRUE(w.append_one(record_type::kMemory, key_n(1), text_body("a")).ok());
    ASSERT_TRUE(w.append_one(record_type::kMemory, key_n(2), text_body("b")).ok());
    auto first = try_reopen(dir.path());
    ASSERT_TRUE(first.ok());
    // The checkpoint holds the index with keys 1 and 2 and is taken before the third append, so
    // only that group is left to replay.
    ASSERT_TRUE(write_store_checkpoint(dir.path(), w, first->key_index, store::FileSystem::real()).ok());
    ASSERT_TRUE(w.append_one(record_type::kMemory, key_n(3), text_body("c")).ok());
  }
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->checkpoint_id, 1u);
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(r->complete_groups, 1u);  // only the group after the checkpoint was replayed
  EXPECT_EQ(r->highest_lsn, 3u);

  // A published compaction lists its inputs as retired; they go at open.
  make_segment(dir.path(), 40, group_bytes(9, {9}), SegmentKind::kCompactionOutput);
  make_segment(dir.path(), 41, {});  // the writer's fresh active segment
  KeyIndex index = r->key_index;
  std::vector<uint64_t> live = {40, 41};
  std::vector<uint64_t> retired = {1};
  // The replay position is segment 41 right behind its header, with LSN 3. Segment 40 counts as
  // live but lies before that position, so key 9 in it is not replayed and does not appear in the
  // keys expected below.
  ASSERT_TRUE(write_checkpoint(dir.path(), 41, 41, 3, live, retired, index, store::FileSystem::real()).ok());
  auto after = try_reopen(dir.path());
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_FALSE(fs::exists(segment_file_path(dir.path(), 1)));
  EXPECT_TRUE(fs::exists(segment_file_path(dir.path(), 40)));
  EXPECT_EQ(keys_of(after->key_index), (std::set<uint64_t>{1, 2, 3}));
}

TEST(RecoveryTest, CheckpointPositionPastTheEndReplaysNewerRecordsOnly) {
  TempDir dir;
  auto body = group_bytes(1, {1});
  for (auto part : {group_bytes(2, {2}), group_bytes(3, {3})}) body.insert(body.end(), part.begin(), part.end());
  make_segment(dir.path(), 1, body);
  KeyIndex index;
  // The index holds only key 50, and leaves out keys 1 and 2 although their groups are on disk. If
  // replay took groups up to the checkpoint's LSN 2 again, those keys would turn up in the result.
  index.insert(key_n(50), IndexEntry{2, 1, 41, record_type::kMemory, false});
  std::vector<uint64_t> live = {1};
  // Position 1000000 lies far past the end of segment 1, so it cannot serve as a starting point.
  // Recovery then goes by LSN: groups 1 and 2 are covered by the checkpoint, and group 3 is added
  // to the index.
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 1000000, 2, live, {}, index, store::FileSystem::real()).ok());
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{3, 50}));
}

TEST(RecoveryTest, MissingLiveSegmentIsRefused) {
  TempDir dir;
  make_segment(dir.path(), 1, group_bytes(1, {1}));
  KeyIndex index;
  std::vector<uint64_t> live = {1, 9};
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 0, live, {}, index, store::FileSystem::real()).ok());
  // Opening without segment 9 would silently drop whatever the checkpoint says is stored there, so
  // recovery refuses.
  expect_refused_untouched(dir.path(), "has a checkpoint (id 1) whose manifest claims segment 9 is live");
}

TEST(RecoveryTest, NewerCheckpointTurnsARefusalIntoRequiresNewerEngine) {
  TempDir dir;
  make_segment(dir.path(), 1, group_bytes(1, {1}));
  KeyIndex index;
  // Segment 9 does not exist, so checkpoint 1 alone would end in RecoveryRequired, as in
  // MissingLiveSegmentIsRefused.
  std::vector<uint64_t> live = {1, 9};
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41, 0, live, {}, index, store::FileSystem::real()).ok());
  auto v2 = testing::file_bytes(checkpoint_file_path(dir.path(), 1));
  // Raises the format version and then renews the CRC, so the file reads as an intact checkpoint
  // of a newer format and not as a damaged one. A newer engine may be able to open the store, so
  // that answer takes the place of the refusal.
  v2[4] = 2;
  set_u32(v2.data() + v2.size() - 4, base::crc32c(v2.data(), v2.size() - 4));
  testing::write_bytes(checkpoint_file_path(dir.path(), 2), v2);
  auto r = try_reopen(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::RequiresNewerEngine);
  EXPECT_TRUE(r.error().message().starts_with("this store has a checkpoint written by a newer TavelQuorn"));
}

TEST(RecoveryTest, InterruptedCompactionOutputs) {
  struct Case {
    std::string name;
    std::optional<std::string> intent;  // none: no intent file
    bool input_4_present;
    bool refused;
  };
  // The output may be deleted only if a readable intent names it and its inputs are all still on
  // disk, because the data then still exists in them. With input 4 gone, segment 12 may hold the
  // last copy of key 2, so the store is refused.
  const Case cases[] = {
      {"intent proves it unpublished", R"({"output_segment_id":12,"input_segment_ids":[3,4]})", true, false},
      {"an input is gone", R"({"output_segment_id":12,"input_segment_ids":[3,4]})", false, true},
      {"no intent", std::nullopt, true, true},
      {"intent for another output", R"({"output_segment_id":13,"input_segment_ids":[3,4]})", true, true},
      {"unreadable intent", "{\"output_segment_id\":12", true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_segment(dir.path(), 3, group_bytes(1, {1}));
    if (c.input_4_present) make_segment(dir.path(), 4, group_bytes(2, {2}));
    make_segment(dir.path(), 12, group_bytes(3, {1, 2}), SegmentKind::kCompactionOutput);
    // Written as raw text instead of through write_compaction_intent, so that a wrong id or a
    // cut-off JSON text can be stored.
    if (c.intent) testing::write_bytes(compaction_intent_path(dir.path(), 12), {c.intent->begin(), c.intent->end()});
    if (c.refused) {
      expect_refused_untouched(dir.path(), "has a compaction-output segment (12) on disk that no checkpoint");
    } else {
      auto r = try_reopen(dir.path());
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_FALSE(fs::exists(segment_file_path(dir.path(), 12))) << c.name;
      EXPECT_FALSE(fs::exists(compaction_intent_path(dir.path(), 12))) << c.name;
      // Both keys now come from the inputs, segments 3 and 4.
      EXPECT_EQ(keys_of(r->key_index), (std::set<uint64_t>{1, 2})) << c.name;
    }
  }
}

TEST(RecoveryTest, SweepRemovesStaleIntentsAndCheckpointTemporaries) {
  TempDir dir;
  make_segment(dir.path(), 1, group_bytes(1, {1}));
  // An output segment that the checkpoint lists as live counts as published, so it is kept without
  // needing an intent, unlike segment 12 in InterruptedCompactionOutputs.
  make_segment(dir.path(), 2, group_bytes(2, {2}), SegmentKind::kCompactionOutput);
  KeyIndex index;
  std::vector<uint64_t> live = {1, 2};
  ASSERT_TRUE(write_checkpoint(dir.path(), 1, 41 + group_bytes(1, {1}).size(), 1, live, {}, index, store::FileSystem::real()).ok());
  // None of the three is needed: segments 1 and 2 are live, and 77 has no segment at all.
  for (uint64_t id : {1, 2, 77}) ASSERT_TRUE(write_compaction_intent(dir.path(), id, {1}, store::FileSystem::real()).ok());
  testing::write_bytes(dir / "00000000000000000005.tqckpt.tmp", {1});
  testing::write_bytes(dir / "00000000000000000006.abc.tqckpt.tmp", {1});
  auto r = try_reopen(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(list_compaction_intent_ids(dir.path(), store::FileSystem::real())->empty());
  EXPECT_FALSE(fs::exists(dir / "00000000000000000005.tqckpt.tmp"));
  EXPECT_FALSE(fs::exists(dir / "00000000000000000006.abc.tqckpt.tmp"));
  EXPECT_FALSE(has_compaction_intent(dir.path(), store::FileSystem::real()));
}

TEST(CompactionIntentTest, JsonForm) {
  CompactionIntent intent{12, {3, 4}};
  EXPECT_EQ(intent.serialize(), R"({"output_segment_id":12,"input_segment_ids":[3,4]})");
  struct Case {
    std::string text;
    bool ok;
  };
  // Whitespace, key order and unknown keys with nested values are accepted. The largest id is 2^64
  // - 1, and one more is refused, not wrapped. A required key that is absent or given twice, a
  // sign, a fraction, a leading zero, a trailing comma and text after the object are refused as
  // well.
  const Case cases[] = {
      {R"({"output_segment_id":12,"input_segment_ids":[3,4]})", true},
      {R"( { "input_segment_ids" : [ 3 , 4 ] , "extra" : {"a":[1,2.5e3,null,true]}, "output_segment_id" : 12 } )",
       true},
      {R"({"output_segment_id":18446744073709551615,"input_segment_ids":[]})", true},
      {R"({"output_segment_id":18446744073709551616,"input_segment_ids":[]})", false},
      {R"({"output_segment_id":12})", false},
      {R"({"output_segment_id":12,"output_segment_id":12,"input_segment_ids":[]})", false},
      {R"({"output_segment_id":-1,"input_segment_ids":[]})", false},
      {R"({"output_segment_id":1.0,"input_segment_ids":[]})", false},
      {R"({"output_segment_id":01,"input_segment_ids":[]})", false},
      {R"({"output_segment_id":1,"input_segment_ids":[1,]})", false},
      {R"({"output_segment_id":1,"input_segment_ids":[]} x)", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = CompactionIntent::deserialize(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Picks the accepted texts that carry the ids 3 and 4; the one with the largest id parses to a
    // different intent.
    if (c.ok && c.text.find("[3") != std::string::npos) {
      EXPECT_EQ(*r, intent) << c.text;
    }
  }
}

TEST(CompactionIntentTest, FilesAndListing) {
  TempDir dir;
  EXPECT_TRUE(has_compaction_intent(dir / "missing", store::FileSystem::real()));  // cannot list: assume one is pending
  EXPECT_FALSE(has_compaction_intent(dir.path(), store::FileSystem::real()));
  ASSERT_TRUE(write_compaction_intent(dir.path(), 12, {3, 4}, store::FileSystem::real()).ok());
  // Listing goes by file name alone: the empty file named +5 counts as id 5, while a name with no
  // number before the suffix is skipped.
  testing::write_bytes(dir / "+5.compaction-intent", {});
  testing::write_bytes(dir / ".compaction-intent", {});
  EXPECT_EQ(compaction_intent_path(dir.path(), 12).filename(), "00000000000000000012.compaction-intent");
  EXPECT_EQ(*list_compaction_intent_ids(dir.path(), store::FileSystem::real()), (std::vector<uint64_t>{5, 12}));
  EXPECT_TRUE(has_compaction_intent(dir.path(), store::FileSystem::real()));
  auto read = read_compaction_intent(dir.path(), 12, store::FileSystem::real());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->input_segment_ids, (std::vector<uint64_t>{3, 4}));
  remove_compaction_intent(dir.path(), 12, store::FileSystem::real());
  // Removing an intent that is already gone must be harmless, and id 5 stays listed.
  remove_compaction_intent(dir.path(), 12, store::FileSystem::real());
  EXPECT_EQ(*list_compaction_intent_ids(dir.path(), store::FileSystem::real()), (std::vector<uint64_t>{5}));
}

}  // namespace
}  // namespace tq::store
