// relay_identity.json and relay_status.json as the relay client writes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/object_key.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "records/relay_status.h"
#include "relay/relay_identity.h"
#include "relay/relay_status.h"

namespace tq::relay {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::TempDir;

// Checks the identity and status files in temporary folders by comparing their exact text, their
// permissions and what the readers make of them. The identity tests go through load_and_keep,
// often after planting a file with write_text, while the status tests drive a RelayStatus from a
// hand-set clock. Modes come from lstat, so a link is seen as a link and not as its target; a path
// that can't be examined gives 0, which is no regular file.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Removing first means a link at the path is itself replaced, not written through; a missing file
// is fine, so that error is ignored. A failed ASSERT here returns from this helper only, and the
// calling test goes on.
void write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::remove(path, ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// What the relay client does from its start to the first message from a
// remote assistant: the identity read or made, then kept.
Result<RelayIdentity, base::FileError> load_and_keep(const fs::path& data_folder) {
  // Loading has no error to report: damaged or missing files just yield a new identity. Only
  // keeping it can fail.
  RelayIdentity identity = load_or_new_relay_identity(data_folder);
  if (auto kept = keep_relay_identity(data_folder, identity); !kept.ok()) return make_err(std::move(kept).error());
  return identity;
}

// Until it is kept, a new identity is nowhere on disk: a start that never
// reaches a remote assistant leaves no file that would turn sharing on again.
TEST(RelayIdentityTest, ANewIdentityIsWrittenOnlyWhenKept) {
  TempDir dir;
  const fs::path file = dir.path() / kRelayIdentityFile;
  const RelayIdentity made = load_or_new_relay_identity(dir.path());
  EXPECT_FALSE(fs::exists(file));
  // A second load gives another identity, so an unkept one isn't remembered in the process either.
  EXPECT_NE(load_or_new_relay_identity(dir.path()), made);
  ASSERT_TRUE(keep_relay_identity(dir.path(), made).ok());
  EXPECT_EQ(file_text(file), write_relay_identity_text(made));
  EXPECT_EQ(load_or_new_relay_identity(dir.path()), made);
}

TEST(RelayIdentityTest, MadeOnceOwnerOnlyAndReused) {
  TempDir dir;
  auto first = load_and_keep(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->device_id.size(), 26u);
  EXPECT_EQ(first->device_secret.size(), 26u);
  EXPECT_TRUE(ObjectKey::parse(first->device_id));
  EXPECT_TRUE(ObjectKey::parse(first->device_secret));
  EXPECT_NE(first->device_id, first->device_secret);

  const fs::path file = dir.path() / kRelayIdentityFile;
  // The text is compared byte for byte: two-space indent, id before secret, and no line end after
  // the closing brace.
  EXPECT_EQ(file_text(file), "{\n  \"device_id\": \"" + first->device_id + "\",\n  \"device_secret\": \"" +
                                 first->device_secret + "\"\n}");
  EXPECT_TRUE(S_ISREG(mode_of(file)));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(base::temporary_path_for(file)));

  // A second start must read the kept pair back and leave the same bytes behind.
  auto second = load_and_keep(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(file_text(file), write_relay_identity_text(*first));
}

TEST(RelayIdentityTest, SecretIsNotTheIdPlusOne) {
  // Both keys come from one millisecond; a monotonic generator would make
  // the secret follow from the id the relay is shown.
  for (int i = 0; i < 20; ++i) {
    // A new folder each round forces a new pair; in a shared one the first pair would be read back
    // twenty times.
    TempDir dir;
    auto identity = load_and_keep(dir.path());
    ASSERT_TRUE(identity.ok());
    auto id = ObjectKey::parse(identity->device_id);
    ASSERT_TRUE(id);
    EXPECT_NE(id->successor_saturating().to_string(), identity->device_secret);
  }
}

TEST(RelayIdentityTest, DamagedFileIsReplacedByANewIdentity) {
  const std::string kept_secret = "01RPH5SPFUEXA8OTTUI39X0OCT";
  struct Case {
    const char* name;
    std::string text;
  };
  // Some of these don't parse, others parse but lack a usable pair. In the duplicate case the last
  // secret is well formed, so a reader that simply took the last value would wrongly accept the
  // file.
  const Case cases[] = {
      {"empty object", "{}"},
      {"not JSON", "device_id=1"},
      {"truncated", R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_se)"},
      {"secret missing", R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {"secret not text", R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_secret":7})"},
      {"array form", R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","01ARZ3NDEKTSV4RRFFQ69G5FAW"])"},
      {"duplicate secret",
       R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_secret":"A","device_secret":"01ARZ3NDEKTSV4RRFFQ69G5FAW"})"},
      {"invalid UTF-8", "{\"device_id\":\"\xff\",\"device_secret\":\"01RPH5SPFUEXA8OTTUI39X0OCT\"}"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / kRelayIdentityFile;
    write_text(file, c.text);
    auto identity = load_and_keep(dir.path());
    ASSERT_TRUE(identity.ok()) << c.name;
    // Nothing is salvaged: where one half of the planted pair is valid, it must not be paired with
    // a new other half.
    EXPECT_NE(identity->device_id, "01ARZ3NDEKTSV4RRFFQ69G5FAV") << c.name;
    EXPECT_NE(identity->device_secret, kept_secret) << c.name;
    EXPECT_EQ(file_text(file), write_relay_identity_text(*identity)) << c.name;
    EXPECT_EQ(mode_of(file) & 0777, 0600u) << c.name;
  }
}

TEST(RelayIdentityTest, OtherMembersAreIgnored) {
  TempDir dir;
  // The members also stand in the opposite order to the one the client writes, so reading can't
  // depend on position.
  write_text(dir.path() / kRelayIdentityFile,
             R"({"note":1,"device_secret":"01ARZ3NDEKTSV4RRFFQ69G5FAW","device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  auto identity = load_and_keep(dir.path());
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, (RelayIdentity{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01RPH5SPFUEXA8OTTUI39X0OCT"}));
}

TEST(RelayIdentityTest, ALinkIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  // The planted pair is well formed, so if the link were followed its id would turn up in the
  // result.
  const std::string planted = R"({"device_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","device_secret":"01ARZ3NDEKTSV4RRFFQ69G5FAW"})";
  write_text(elsewhere, planted);
  const fs::path file = dir.path() / kRelayIdentityFile;
  fs::create_symlink(elsewhere, file);

  auto identity = load_and_keep(dir.path());
  ASSERT_TRUE(identity.ok());
  EXPECT_NE(identity->device_id, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // As lstat doesn't follow links, a regular file here means the link itself was replaced.
  EXPECT_TRUE(S_ISREG(mode_of(file)));
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  EXPECT_EQ(file_text(elsewhere), planted);
}

TEST(RelayIdentityTest, WriteFailureNamesThePathNotTheSecret) {
  TempDir dir;
  // This folder is never created, and keeping an identity doesn't create it, so the write fails
  // with not found.
  const fs::path missing = dir.path() / "gone";
  auto identity = load_and_keep(missing);
  ASSERT_FALSE(identity.ok());
  EXPECT_TRUE(identity.error().not_found());
  EXPECT_NE(identity.error().path.find("gone"), std::string::npos);
}

TEST(RelayDataDirTest, CreatesMissingParentsAndGivesTheCanonicalPath) {
  TempDir dir;
  // The path doubles back through a folder that doesn't exist yet, so the result shows both that
  // parents are made and that ".." is resolved.
  auto made = relay_data_dir(dir.path() / "a" / ".." / "a" / "b");
  ASSERT_TRUE(made.ok());
  // The temporary folder may itself be reached through a link, so the expected path starts from
  // its canonical form.
  EXPECT_EQ(*made, fs::canonical(dir.path()) / "a" / "b");
  EXPECT_TRUE(fs::is_directory(*made));
}

// The function handed out reads now through this object, so a test can move time by assignment,
// and the object must outlive the RelayStatus using it.
struct FakeClock {
  uint64_t now = 1'000;
  WallClock clock() {
    return [this] { return now; };
  }
};

TEST(RelayStatusTest, StateChangesRestartSinceAndRewriteTheFile) {
  TempDir dir;
  FakeClock clock;
  RelayStatus status(dir.path(), 42, clock.clock());
  // Constructing the record writes no file; it starts with an empty state and both times at 1000.
  EXPECT_FALSE(fs::exists(dir.path() / records::kRelayStatusFile));
  EXPECT_EQ(status.snapshot(), (records::RelayStatusFile{"", std::nullopt, 42, 1'000, 1'000}));

  clock.now = 2'000;
  status.set("connecting", std::nullopt);
  const fs::path file = dir.path() / records::kRelayStatusFile;
  // With no detail the member is left out altogether, not written as null.
  EXPECT_EQ(file_text(file), R"({"state":"connecting","pid":42,"since_unix_ms":2000,"updated_unix_ms":2000})");
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(base::temporary_path_for(file)));

  clock.now = 3'000;
  status.set("retrying", "timed out");
  clock.now = 4'000;
  // Same state, new detail: since stays at 3000, when retrying began, and only the updated time
  // moves to 4000.
  status.set("retrying", "refused");
  EXPECT_EQ(records::read_relay_status(dir.path()),
            (records::RelayStatusFile{"retrying", "refused", 42, 3'000, 4'000}));

  // Idle in one state: only the check-in time moves.
  clock.now = 64'000;
  status.touch();
  EXPECT_EQ(records::read_relay_status(dir.path()),
            (records::RelayStatusFile{"retrying", "refused", 42, 3'000, 64'000}));

  clock.now = 65'000;
  // A new state restarts since at 65000 and clears the old "refused" detail.
  status.set("connected", std::nullopt);
  EXPECT_EQ(file_text(file), R"({"state":"connected","pid":42,"since_unix_ms":65000,"updated_unix_ms":65000})");
}

TEST(RelayStatusTest, LongDetailIsCutOnACharacterBoundary) {
  TempDir dir;
  FakeClock clock;
  RelayStatus status(dir.path(), 7, clock.clock());
  // 299 bytes of 'a', then two-byte characters: byte 300 is the first half of one.
  std::string detail = std::string(299, 'a');
  while (detail.size() < 500) detail += "\xc3\xa9";
  // The loop stops at 501 bytes (299 + 2 * 101). A cut at 300 would split the first two-byte
  // character, so that character goes whole and 299 bytes remain.
  status.set("waiting_for_person", detail);
  auto read = records::read_relay_status(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->detail, std::string(299, 'a'));
  // The record keeps the whole text; only the file is cut.
  EXPECT_EQ(status.snapshot().detail, detail);
}

TEST(RelayStatusTest, AFailedWriteKeepsTheNewValues) {
  TempDir dir;
  FakeClock clock;
  // The folder doesn't exist, so neither call below can write its file, yet the values in memory
  // must still move on.
  RelayStatus status(dir.path() / "gone", 7, clock.clock());
  clock.now = 5'000;
  status.set("connecting", std::nullopt);
  status.touch();
  EXPECT_EQ(status.snapshot(), (records::RelayStatusFile{"connecting", std::nullopt, 7, 5'000, 5'000}));
}

TEST(RelayStatusTest, ProcessWideCallsWaitForTheRecord) {
  TempDir dir;
  // Before the record exists nothing is written anywhere.
  set_relay_status("connecting");
  touch_relay_status();
  // Creating the record doesn't replay the earlier calls: the file is still absent until the next
  // set.
  create_relay_status(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / records::kRelayStatusFile));
  set_relay_status("connecting");
  auto read = records::read_relay_status(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "connecting");
  EXPECT_FALSE(read->detail);
}

TEST(RelayStatusTest, HeartbeatStopsWithoutWaitingOutItsInterval) {
  // A stop during the 60-second wait ends the thread at once, so the
  // client's shutdown never hangs on it.
  std::jthread heartbeat = relay_status_heartbeat();
  heartbeat.request_stop();
  // If the wait ignored the stop request, this join would block until the interval ran out.
  heartbeat.join();
  SUCCEED();
}

}  // namespace
}  // namespace tq::relay
