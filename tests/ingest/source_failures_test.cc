/*
 * Checks the decisions taken around ingesting one source file: whether to read, skip or rechunk
 * it, whether an error is worth retrying, and how long to wait before trying again. The decision
 * tests compare a real file in a temporary folder with a hand-built stored record. The failure
 * book tests feed error texts to one book and read back what it remembers. Their calls build on
 * each other, since the book counts failures per file, so reordering them changes the expected
 * results. Time in the book comes from a fixture variable that the tests advance by hand.
 */
#include "ingest/source_failures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <utime.h>

#include "ingest_fixture.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::write_file;

// Builds the entry from the root and relative path without looking at the disk, so a test can also
// describe a file that does not exist. The relative path doubles as the source URI, which is the
// name the failure book reports.
sources::SourceEntry entry_for(const fs::path& root, const std::string& relative) {
  return sources::SourceEntry{std::nullopt, relative, root / relative, root};
}

// Sets a file's modification time to whole seconds plus nanoseconds.
void set_mtime(const fs::path& path, int64_t secs, int64_t nanos) {
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The creation time goes only into the generated key, so the time at which a record was written is
// set through the key and not through a field of the state. The stamp has the form content-vN,
// such as x-v7.
engine::SourceState stored_state(uint64_t created_ms, std::optional<__int128> mtime_ns, uint64_t size,
                                 std::string stamp, std::string status = "complete") {
  engine::SourceState s;
  s.key = ObjectKey::generate_at(created_ms);
  s.state.content_hash = std::move(stamp);
  s.state.ingest_status = std::move(status);
  s.state.mtime_ns = mtime_ns;
  s.state.size = size;
  return s;
}

// Each case changes one thing against a 5-byte file whose time is exactly 1700000000 s. The stored
// time is in nanoseconds, so that second is multiplied by 1000000000.
TEST(SourceFileActionTest, MetadataDecisions) {
  tq::testing::TempDir dir("tq-action");
  write_file(dir / "f.txt", "12345");
  const sources::SourceEntry entry = entry_for(dir.path(), "f.txt");
  const int64_t secs = 1700000000;
  const __int128 whole = static_cast<__int128>(secs) * 1000000000;
  set_mtime(dir / "f.txt", secs, 0);

  EXPECT_EQ(source_file_action(std::nullopt, entry), kReadFile);
  EXPECT_EQ(source_file_action(std::nullopt, entry_for(dir.path(), "gone.txt")), kMetadataFailed);
  engine::SourceState deleted = stored_state(secs * 1000 + 5000, whole, 5, "x-v7");
  deleted.state.user_deleted = true;
  EXPECT_EQ(source_file_action(deleted, entry), kSkipFile);
  // The same-tick guard: a record written within 2 seconds of a whole-second time.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2000, whole, 5, "x-v7"), entry), kReadFile);
  // One millisecond past the guard the matching time and size are enough to skip. At 2000 ms the
  // file is still read, so the limit itself belongs to the guard.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2001, whole, 5, "x-v7"), entry), kSkipFile);
  // Same time and size but an older version in the stamp: the content has not changed, only the
  // chunking is out of date.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2001, whole, 5, "x-v6"), entry), kRechunkFile);
  // A stamp that does not end in -v and digits has no version to compare, so it does not lead to a
  // rechunk.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2001, whole, 5, "abcdef12-mbox1"), entry), kSkipFile);
  // The stored size of 6 differs from the 5 bytes on disk, which forces a read even though the
  // times agree.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2001, whole, 6, "x-v7"), entry), kReadFile);
  // Matching metadata does not excuse a record whose last ingest failed.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000 + 2001, whole, 5, "x-v7", "failed"), entry), kReadFile);
  // A sub-second time never triggers the guard.
  set_mtime(dir / "f.txt", secs, 123);
  // The record is written 0 ms after the file's second, well inside the 2-second window, yet the
  // 123 ns part keeps the guard out of it.
  EXPECT_EQ(source_file_action(stored_state(secs * 1000, whole + 123, 5, "x-v7"), entry), kSkipFile);
}

TEST(SourceFileActionTest, VersionsAndContentDecisions) {
  EXPECT_EQ(parse_version_suffix("abc-v12"), 12u);
  EXPECT_EQ(parse_version_suffix("abc-v"), std::nullopt);
  EXPECT_EQ(parse_version_suffix("abc-v1x"), std::nullopt);
  // The last -v decides, and what follows it must be digits only, so a sign or a trailing letter
  // gives no version. The number must also fit 32 bits: 4294967296 is 2^32, one too many.
  EXPECT_EQ(parse_version_suffix("a-v3-v5"), 5u);
  EXPECT_EQ(parse_version_suffix("x-v+5"), std::nullopt);
  EXPECT_EQ(parse_version_suffix("x-v4294967296"), std::nullopt);

  engine::SyncSourceProvenance stored;
  stored.content_hash = "aaaa-v6";
  stored.ingest_status = "complete";
  EXPECT_TRUE(needs_rechunk(stored, "aaaa-v7"));
  // A different content part means the text itself changed, which rechunking alone cannot cover,
  // so the answer is no despite the older version.
  EXPECT_FALSE(needs_rechunk(stored, "bbbb-v7"));
  stored.content_hash = "aaaa-v7";
  EXPECT_FALSE(needs_rechunk(stored, "aaaa-v7"));
  EXPECT_TRUE(is_current(stored, "aaaa-v7"));

  engine::SyncSourceProvenance failed;
  failed.content_hash = "cccc-v7";
  failed.ingest_status = "failed";
  failed.error = "embedding failed: text exceeds this embedder's context window";
  // A cap failure without the marker is due for one more try, and until then the record does not
  // count as current even though its stamp matches.
  EXPECT_TRUE(cap_retry_due(failed));
  EXPECT_FALSE(is_current(failed, "cccc-v7"));
  // With the marker appended the retry counts as used: the same failed record is now current and
  // is left alone.
  failed.error = *failed.error + " " + std::string(kCapRetryMarker);
  EXPECT_FALSE(cap_retry_due(failed));
  EXPECT_TRUE(is_current(failed, "cccc-v7"));
  // The new text replaces the old one together with its marker, so the retry is due again. The
  // size cap message is treated like the context window one.
  failed.error = "size exceeds the 100-byte cap";
  EXPECT_TRUE(cap_retry_due(failed));
}

TEST(FailureClassTest, TransientPhrases) {
  // Matching ignores letter case and treats a run of spaces or a line break as one space.
  EXPECT_TRUE(classify_ingest_error("Model   Worker\nUNAVAILABLE: starting"));
  EXPECT_TRUE(classify_ingest_error("write: No space left on device (os error 28)"));
  EXPECT_FALSE(classify_ingest_error("document extraction failed: bad zip"));
  EXPECT_FALSE(classify_ingest_error("the model stopped answering on this request"));
}

// A path inside a message never decides: only the message's own words do.
TEST(FailureClassTest, PathsInTheTextDoNotCount) {
  struct Case {
    const char* text;
    bool transient;
  };
  // The first four texts hold a transient phrase only inside a path or link, spaces in folder
  // names included, so they stay permanent. The last three carry the phrase in the message's own
  // words.
  for (const Case& c : {
           Case{"document extraction failed: /home/u/timed out/report.pdf: not a PDF", false},
           Case{"reading C:\\Users\\u\\Out of memory\\a.docx: bad zip", false},
           Case{"fetching https://x.org/a b/store locked/x refused", false},
           Case{"/srv/model worker unavailable/a.txt: unsupported file type", false},
           Case{"reading /home/u/timed out/a.txt: Input/output error (os error 5)", true},
           Case{"reading /home/u/notes/a.txt: operation timed out", true},
           Case{"(Input/Output error) while reading /a/b", true},
       }) {
    EXPECT_EQ(classify_ingest_error(c.text), c.transient) << c.text;
  }
}

class FailureBookTest : public ::testing::Test {
 protected:
  // Declared before the book, whose clock reads it, so it is initialised first. Starting 1000
  // hours in keeps the clock well away from the zero time point.
  std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)};
  FailureBook book_{[this] { return now_; }};
  tq::testing::TempDir dir_{"tq-failures"};
};

TEST_F(FailureBookTest, WorkerUnavailableIsRetriedSilentlyAndPermanentIsRecorded) {
  write_file(dir_ / "a.md", "x");
  const sources::SourceEntry entry = entry_for(dir_.path(), "a.md");
  // An empty result means retry later without recording anything; a returned text is the error to
  // record for the file. An unavailable worker adds no entry to the book either.
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s1", "embedding failed: Model Worker Unavailable (cool-down)"),
            std::nullopt);
  EXPECT_EQ(book_.size(), 0u);
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s1", "stopped answering on this request"),
            std::string("stopped answering on this request"));
  EXPECT_EQ(book_.size(), 0u);
  // Spaced oddly it is still transient: never recorded, only counted.
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s1", "model  worker\nunavailable"), std::nullopt);
}

TEST_F(FailureBookTest, StalledWorkerGivesUpOnTheThirdPass) {
  write_file(dir_ / "a.md", "x");
  const sources::SourceEntry entry = entry_for(dir_.path(), "a.md");
  // Holds both the unavailable phrase, which alone is retried silently, and the stopped answering
  // phrase, which brings in the limit of three passes.
  const std::string stalled = "model worker unavailable: the worker stopped answering on this request";
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s1", stalled), std::nullopt);
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s1", stalled), std::nullopt);
  // A new stamp starts the count again.
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s2", stalled), std::nullopt);
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s2", stalled), std::nullopt);
  // This is the fifth failure of the file but the third with stamp s2, which shows that the two
  // under s1 no longer count. The returned text replaces the original error.
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s2", stalled),
            "the model worker stopped answering while embedding this file, 3 passes in a row; not retried until the "
            "file changes");
  EXPECT_EQ(book_.size(), 0u);
}

TEST_F(FailureBookTest, BackOffGrowsAndEndsOnChange) {
  write_file(dir_ / "a.md", "x");
  const sources::SourceEntry entry = entry_for(dir_.path(), "a.md");
  const std::string timed_out = "embedding failed: request timed out";
  // The first two failures start no wait. The third starts 900 s and the fourth doubles it to 1800
  // s.
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s", timed_out), std::nullopt);
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s", timed_out), std::nullopt);
  EXPECT_FALSE(book_.in_failure_backoff("c", entry));
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s", timed_out), std::nullopt);  // third: 900 s
  EXPECT_TRUE(book_.in_failure_backoff("c", entry));
  now_ += seconds(899);
  EXPECT_TRUE(book_.in_failure_backoff("c", entry));
  // At exactly 900 s the wait is over, so the end of the period is not part of it.
  now_ += seconds(1);
  EXPECT_FALSE(book_.in_failure_backoff("c", entry));
  EXPECT_EQ(book_.triage_file_failure("c", entry, "s", timed_out), std::nullopt);  // fourth: 1800 s
  now_ += seconds(1799);
  // One second of the 1800 is left here, so the end of the wait below comes from the changed file
  // and not from the clock.
  EXPECT_TRUE(book_.in_failure_backoff("c", entry));
  write_file(dir_ / "a.md", "changed");
  EXPECT_FALSE(book_.in_failure_backoff("c", entry));
  // The change ends the wait but not the entry: the file stays in the report with its last error
  // until it is cleared.
  EXPECT_EQ(book_.stalled_files_report("c", 10),
            (std::vector<std::pair<std::string, std::string>>{{"a.md", timed_out}}));
  book_.clear_stalled_file("c", "a.md");
  EXPECT_TRUE(book_.stalled_files_report("c", 10).empty());
}

TEST_F(FailureBookTest, OldestEntriesArePruned) {
  const sources::SourceEntry base = entry_for(dir_.path(), "x");
  // Runs one step past the maximum. The clock moves a second before each failure, so every entry
  // has its own age and the oldest ones are well defined.
  for (size_t i = 0; i <= kFailureBookMaxEntries; ++i) {
    sources::SourceEntry e = base;
    e.source_uri = "f" + std::to_string(100000 + i);
    now_ += seconds(1);
    book_.triage_file_failure("c", e, "s", "store locked");
  }
  // One entry over the maximum is still tolerated; pruning waits for the next new entry.
  EXPECT_EQ(book_.size(), kFailureBookMaxEntries + 1);
  sources::SourceEntry last = base;
  last.source_uri = "final";
  book_.triage_file_failure("c", last, "s", "store locked");
  // The maximum + 1 entries, plus the final one, less the pruned batch.
  EXPECT_EQ(book_.size(), kFailureBookMaxEntries + 2 - kFailureBookPrune);
  const auto report = book_.stalled_files_report("c", 1);
  ASSERT_EQ(report.size(), 1u);
  // Entries 0 to kFailureBookPrune - 1 are gone, so the oldest survivor has the index
  // kFailureBookPrune.
  EXPECT_EQ(report[0].first, "f" + std::to_string(100000 + kFailureBookPrune));
}

}  // namespace
}  // namespace tq::ingest
