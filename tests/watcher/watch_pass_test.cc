// Watch passes over real folders into a real store: files made, changed,
// renamed and removed; what the user forgot stays forgotten; links never
// lead out of the root; a registry changed by another process, or a
// connector forgotten, while a file is embedded; a full watch table; and a
// pass killed part-way, after which every file is wholly at one version.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/text.h"
#include "common/file_contents.h"
#include "common/killed_child.h"
#include "common/run_program.h"
#include "common/unreadable_folder.h"
#include "engine/store_test_peer.h"
#include "common/temp_dir.h"
#include "ingest/connector_scan.h"
#include "ingest/file_ingest.h"
#include "ingest/watch_bookkeeping.h"
#include "local_state/connector_registry.h"
#include "engine/shared_store.h"
#include "handlers/live/walk_private_check.h"
#include "watcher/source_bookkeeping.h"
#include "watcher/watch_pass.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using testing::write_file;

// The hash embedder with a hook run on every batch it embeds.
class HookedEmbedder final : public testing::HashEmbedder {
 public:
  std::function<void()> on_embed;
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& texts) const override {
    if (on_embed) on_embed();
    return HashEmbedder::embed_documents(texts);
  }
};

daemon::ConnectorEntry connector(std::string id, const fs::path& root) {
  daemon::ConnectorEntry e;
  e.connector_id = std::move(id);
  e.root = root.string();
  return e;
}

class WatchPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_dir_);
    fs::create_directories(root_);
    fs::create_directories(outside_);
    embedder_ = std::make_shared<HookedEmbedder>();
    store_ = std::make_shared<engine::SharedStore>(engine::testing::open_or_die(store_dir_, embedder_));
    register_connectors({connector("notes", root_)});
  }

  void register_connectors(const daemon::ConnectorList& list) {
    ASSERT_TRUE(daemon::save_connector_registry(list, store_dir_, store::FileSystem::real()).ok());
  }

  WatchPassReport pass(WatchScope scope = WatchScope::full(), FileWatcher* file_watcher = nullptr) {
    PassBudget budget(std::nullopt, 8, 0);
    return pass_within(budget, scope, file_watcher);
  }
  WatchPassReport pass_within(PassBudget& budget, WatchScope scope = WatchScope::full(),
                              FileWatcher* file_watcher = nullptr) {
    PassInputs in{*store_, store_dir_, file_watcher, watched_, watch_set_, generations_, log_, embedder_, {}, status_,
                  nullptr, private_check_};
    return watch_pass(in, scope, budget);
  }

  std::set<std::string> sources(const std::string& id = "notes") {
    engine::StoreReadGuard held = store_->blocking_lock();
    return held->sources().uris(id).value();
  }
  size_t pieces(const std::string& uri) {
    engine::StoreReadGuard held = store_->blocking_lock();
    return engine::StoreTestPeer(*held).source_chunk_keys("notes", uri).value().size();
  }
  std::optional<engine::SyncSourceProvenance> state(const std::string& uri) {
    engine::StoreReadGuard held = store_->blocking_lock();
    auto s = held->sources().state("notes", uri).value();
    if (!s) return std::nullopt;
    return s->state;
  }
  // What recall finds for the words: "<source_uri>: <text>" per hit.
  std::string recalled(const std::string& words, uint64_t k = 200) {
    engine::StoreReadGuard held = store_->blocking_lock();
    const std::vector<float> query = testing::HashEmbedder::text_vector(words);
    auto hits = engine::StoreTestPeer(*held).recall_plain(words, query, k, engine::RecallFilter{});
    EXPECT_TRUE(hits.ok());
    std::string out;
    if (!hits.ok()) return out;
    for (const auto& hit : *hits)
      out += (hit.provenance ? hit.provenance->source_uri : std::string("-")) + ": " + hit.text + "\n";
    return out;
  }
  // An unencrypted private key as ssh-keygen writes it; empty when it
  // could not be made.
  std::string ssh_key() {
    const fs::path key_file = dir_.path() / "ops-key";
    const tq::testing::ProgramRun made = tq::testing::run_program(
        "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "ops", "-f", key_file.string()});
    EXPECT_TRUE(made.success) << made.err;
    return made.success ? tq::testing::file_text(key_file) : std::string();
  }
  void forget(const std::string& uri) {
    engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::watcher());
    const auto keys = engine::StoreTestPeer(*held).source_chunk_keys("notes", uri).value();
    ASSERT_FALSE(keys.empty());
    ASSERT_TRUE(held->forget_keys(keys.front(), engine::ForgetMode::Object).ok());
  }

  tq::testing::TempDir dir_{"tq-pass"};
  fs::path store_dir_ = dir_.path() / "store";
  fs::path root_ = dir_.path() / "notes";
  fs::path outside_ = dir_.path() / "outside";
  std::shared_ptr<HookedEmbedder> embedder_;
  std::shared_ptr<engine::SharedStore> store_;
  WatchedRoots watched_;
  WatchSet watch_set_;
  ConnectorGenerations generations_;
  WatchLog log_;
  ConnectorStatusTable status_;
  sources::PrivateFileCheck private_check_;
};

TEST_F(WatchPassTest, CreateModifyRenameDelete) {
  write_file(root_ / "a.md", "# Alpha\nfirst words about alpacas");
  write_file(root_ / "docs" / "b.txt", "bravo text");
  WatchPassReport report = pass();
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].synced, 3u) << "two files and the structure memory";
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md", "docs/b.txt"}));
  EXPECT_NE(recalled("alpacas").find("a.md: Alpha\n\nfirst words about alpacas"), std::string::npos) << recalled("alpacas");

  // Nothing changed: nothing is read again.
  EXPECT_EQ(pass().rows[0].synced, 0u);

  // A change reached through a targeted pass.
  write_file(root_ / "a.md", "# Alpha\nsecond words about llamas");
  report = pass(WatchScope::targeted({root_ / "a.md", outside_ / "x.md"}));
  EXPECT_EQ(report.scope, "targeted:2");
  EXPECT_EQ(report.rows[0].synced, 1u);
  EXPECT_NE(recalled("llamas").find("a.md: Alpha\n\nsecond words about llamas"), std::string::npos);
  EXPECT_EQ(recalled("alpacas").find("alpacas"), std::string::npos);

  // Renamed and removed: found by the full walk.
  fs::rename(root_ / "docs" / "b.txt", root_ / "docs" / "c.txt");
  report = pass();
  EXPECT_EQ(report.rows[0].deleted, 1u);
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md", "docs/c.txt"}));
  fs::remove(root_ / "a.md");
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"docs/c.txt"}));
  EXPECT_EQ(pieces("a.md"), 0u);

  // A targeted pass with nothing under the root says so.
  report = pass(WatchScope::targeted({outside_ / "x.md"}));
  EXPECT_EQ(report.rows[0].skip_reason, std::optional<std::string>("no changed paths under this root"));
}

// A file whose name is not UTF-8 (Latin-1 "café") is one source of the
// connector under a name that keeps its bytes: read once, changed in place,
// removed with the file (by a full walk and by a change notice) and with
// the connector, never left behind as a memory of nobody's.
TEST_F(WatchPassTest, AFileNamedInLatinOneIsOneSourceThatGoesWithItsFile) {
  const fs::path file = root_ / "caf\xe9.txt";
  const std::string uri = "caf\\x{e9}.txt";
  // Every hit that holds the word, as "<source_uri or ->: <text>".
  const auto hits_of_crema = [&] {
    std::vector<std::string> lines;
    const std::string all = recalled("crema");
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\n', start);
      const std::string line = all.substr(start, end - start);
      if (line.find("crema") != std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  };

  // A walk that finds no file at all removes nothing, so another file stays.
  write_file(root_ / "other.md", "other notes");
  write_file(file, "crema on the espresso");
  EXPECT_EQ(pass().rows[0].synced, 3u) << "the two files and the structure memory";
  EXPECT_EQ(sources(), (std::set<std::string>{uri, "other.md"}));
  EXPECT_EQ(hits_of_crema(), std::vector<std::string>{uri + ": crema on the espresso"});
  EXPECT_EQ(pass().rows[0].synced, 0u);
  EXPECT_EQ(hits_of_crema(), std::vector<std::string>{uri + ": crema on the espresso"});

  write_file(file, "crema on the ristretto");
  EXPECT_EQ(pass(WatchScope::targeted({file})).rows[0].synced, 1u);
  EXPECT_EQ(hits_of_crema(), std::vector<std::string>{uri + ": crema on the ristretto"});

  fs::remove(file);
  EXPECT_EQ(pass(WatchScope::targeted({file})).rows[0].deleted, 1u);
  EXPECT_EQ(sources(), std::set<std::string>{"other.md"});
  EXPECT_TRUE(hits_of_crema().empty());

  write_file(file, "crema on the lungo");
  pass();
  EXPECT_EQ(hits_of_crema(), std::vector<std::string>{uri + ": crema on the lungo"});
  fs::remove(file);
  EXPECT_EQ(pass().rows[0].deleted, 1u);
  EXPECT_TRUE(hits_of_crema().empty());

  write_file(file, "crema on the doppio");
  pass();
  ASSERT_EQ(hits_of_crema().size(), 1u);
  {
    engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::watcher());
    ASSERT_TRUE(held->sources().forget_connector("notes").ok());
  }
  EXPECT_TRUE(hits_of_crema().empty());
}

// One full pass meets every kind of file at once, judged against the
// connector's states read after the walk: each outcome is what the file
// alone would get, and a second pass over the same tree does nothing.
TEST_F(WatchPassTest, EachKindOfFileGetsItsOwnOutcomeInOnePass) {
  enum class Change { kNone, kTouched, kRewritten, kCreated, kDeleted, kRenamedAway, kRenamedTo, kLinkOutside,
                      kLinkInside };
  struct Row {
    std::string uri;
    Change change;
    bool stored_after;
    std::string recalled_words;  // found by recall after the pass, when stored
  };
  const std::vector<Row> table = {
      {"same.md", Change::kNone, true, "quiet heron"},
      {"touched.md", Change::kTouched, true, "patient walrus"},
      {"rewritten.md", Change::kRewritten, true, "fresh marmot"},
      {"created.md", Change::kCreated, true, "newborn otter"},
      {"deleted.md", Change::kDeleted, false, ""},
      {"old-name.md", Change::kRenamedAway, false, ""},
      {"new-name.md", Change::kRenamedTo, true, "wandering ibis"},
      {"outside-link.md", Change::kLinkOutside, false, ""},
      {"inside-link.md", Change::kLinkInside, true, "quiet heron"},
  };
  const auto words_before = [](const Row& row) {
    if (row.change == Change::kRewritten) return std::string("stale marmot");
    if (row.change == Change::kRenamedAway) return std::string("wandering ibis");
    if (row.change == Change::kLinkInside || row.change == Change::kLinkOutside) return "replaced " + row.uri;
    return row.recalled_words.empty() ? "gone " + row.uri : row.recalled_words;
  };
  write_file(outside_ / "secret.md", "outside secret");
  for (const Row& row : table)
    if (row.change != Change::kCreated && row.change != Change::kRenamedTo) write_file(root_ / row.uri, words_before(row));
  pass();
  ASSERT_EQ(sources().size(), 7u);
  const auto touched_state = state("touched.md");
  ASSERT_TRUE(touched_state && touched_state->mtime_ns);

  for (const Row& row : table) {
    const fs::path path = root_ / row.uri;
    switch (row.change) {
      case Change::kNone: break;
      case Change::kTouched:
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(7));
        break;
      case Change::kRewritten:
      case Change::kCreated: write_file(path, row.recalled_words); break;
      case Change::kDeleted: fs::remove(path); break;
      case Change::kRenamedAway: fs::rename(path, root_ / "new-name.md"); break;
      case Change::kRenamedTo: break;
      case Change::kLinkOutside:
        fs::remove(path);
        fs::create_symlink(outside_ / "secret.md", path);
        break;
      case Change::kLinkInside:
        fs::remove(path);
        fs::create_symlink(root_ / "same.md", path);
        break;
    }
  }
  WatchPassReport report = pass();
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].synced, 5u) << "rewritten, created, the new name, the inside link and the structure memory";
  EXPECT_EQ(report.rows[0].deleted, 3u) << "deleted, the old name and the outside link";
  EXPECT_EQ(report.rows[0].failed, 0u);

  std::set<std::string> expected;
  for (const Row& row : table) {
    SCOPED_TRACE(row.uri);
    if (!row.stored_after) {
      EXPECT_EQ(pieces(row.uri), 0u);
      continue;
    }
    expected.insert(row.uri);
    EXPECT_NE(recalled(row.recalled_words).find(row.uri + ": " + row.recalled_words), std::string::npos)
        << recalled(row.recalled_words);
  }
  EXPECT_EQ(sources(), expected);
  EXPECT_EQ(recalled("stale marmot").find("stale"), std::string::npos);
  EXPECT_EQ(recalled("outside secret").find("outside secret"), std::string::npos);
  // Same content under a new time: nothing read into pieces again, the
  // stored time follows the file.
  const auto touched_after = state("touched.md");
  ASSERT_TRUE(touched_after && touched_after->mtime_ns);
  EXPECT_EQ(*touched_after->mtime_ns - *touched_state->mtime_ns, __int128{7'000'000'000});
  EXPECT_EQ(touched_after->content_hash, touched_state->content_hash);

  report = pass();
  EXPECT_EQ(report.rows[0].synced, 0u);
  EXPECT_EQ(report.rows[0].deleted, 0u);
  EXPECT_EQ(sources(), expected);
}

// A folder that cannot be read makes the walk incomplete: nothing is
// removed that pass, neither the folder's files nor a file really gone,
// and once the folder reads again only the gone file is removed.
TEST_F(WatchPassTest, AnUnreadableFolderKeepsEveryStoredSource) {
  write_file(root_ / "top.md", "top words");
  write_file(root_ / "gone.md", "soon gone");
  write_file(root_ / "locked" / "inner.md", "inner words");
  pass();
  ASSERT_EQ(sources(), (std::set<std::string>{"gone.md", "locked/inner.md", "top.md"}));
  fs::remove(root_ / "gone.md");
  {
    tq::testing::UnreadableFolder locked(root_ / "locked");
    if (!locked.holds()) GTEST_SKIP() << "this machine lets the folder be read anyway";
    const WatchPassReport report = pass();
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].deleted, 0u);
    EXPECT_EQ(sources(), (std::set<std::string>{"gone.md", "locked/inner.md", "top.md"}));
  }
  const WatchPassReport report = pass();
  EXPECT_EQ(report.rows[0].deleted, 1u);
  EXPECT_EQ(sources(), (std::set<std::string>{"locked/inner.md", "top.md"}));
}

// A targeted pass removes the sources of files that the change notices
// show gone, without a walk: a file deleted, one renamed (the new name
// ingested, the old one removed), a container's members with it; a file
// evicted to its cloud placeholder keeps its content, as a walk keeps it.
TEST_F(WatchPassTest, TargetedPassesRemoveFilesThatAreGone) {
  write_file(root_ / "a.md", "alpha");
  write_file(root_ / "a.md.txt", "a name that begins alike");
  write_file(root_ / "docs" / "b.md", "bravo");
  write_file(root_ / "docs" / "c.md", "charlie");
  write_file(root_ / "cloud.md", "cloud file");
  write_file(root_ / "keep.md", "stays");
  pass();
  ASSERT_EQ(sources(), (std::set<std::string>{"a.md", "a.md.txt", "cloud.md", "docs/b.md", "docs/c.md", "keep.md"}));

  fs::remove(root_ / "a.md");
  fs::rename(root_ / "docs" / "b.md", root_ / "docs" / "b2.md");
  fs::remove(root_ / "cloud.md");
  write_file(root_ / ".cloud.md.icloud", "placeholder");
  WatchPassReport report = pass(WatchScope::targeted(
      {root_ / "a.md", root_ / "docs" / "b.md", root_ / "docs" / "b2.md", root_ / "cloud.md", root_ / "never.md"}));
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(report.rows[0].synced, 1u);
  EXPECT_EQ(report.rows[0].deleted, 2u);
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md.txt", "cloud.md", "docs/b2.md", "docs/c.md", "keep.md"}));
  EXPECT_EQ(pieces("a.md"), 0u);
  EXPECT_EQ(pieces("docs/b.md"), 0u);

  // A path whose folder is gone too is left to the walk that the folder's
  // own notice asks for.
  report = pass(WatchScope::targeted({root_ / "missing" / "x.md"}));
  EXPECT_EQ(report.rows[0].skip_reason, std::optional<std::string>("no changed paths under this root"));
  EXPECT_EQ(sources().size(), 5u);

  // What the user forgot loses its pieces and keeps its record.
  forget("keep.md");
  fs::remove(root_ / "keep.md");
  report = pass(WatchScope::targeted({root_ / "keep.md"}));
  EXPECT_EQ(report.rows[0].deleted, 0u);
  ASSERT_TRUE(state("keep.md").has_value());
  EXPECT_TRUE(state("keep.md")->user_deleted);
}

// Files named like secrets' are judged by the daemon's private check: a
// note whose name only sounds private is read; one whose name or bytes hold
// something private is left out and named in the connector's status with
// the check's words, by a full walk and by a targeted pass alike, and what
// was stored of it goes; once it holds nothing private it is read again. A
// private key under a plain name is read with the key redacted, as any
// file's secrets are.
TEST_F(WatchPassTest, NamesLikeSecretsAreJudgedByWhatTheyHold) {
  private_check_ = handlers::walk_private_check();
  const std::string key = ssh_key();
  ASSERT_FALSE(key.empty());
  const std::string santa = "# Secret Santa\nAnna draws Ben this winter; the gift budget is twenty euros.\n";
  write_file(root_ / "secret-santa.md", santa);
  write_file(root_ / "Policies" / "credentials-policy.md",
             "# Credentials policy\nEvery password is sixteen characters or more and lives in the team's password "
             "manager; deploy keys are rotated each spring.\n");
  write_file(root_ / "keys" / "deploy.key", key);
  write_file(root_ / "ops-notes.txt", "The deploy key of the harbour box:\n" + key);
  write_file(root_ / "credentials.json", R"({"user": "ben"})");
  write_file(root_ / "my-secrets.md", "# Accounts\nbank password: Tr0ub4dor&3-harbour\n");
  // Prose under a key's name: the name decided, and the status says so.
  write_file(root_ / "minutes" / "meeting.key", "# Monday\nThe key points: the harbour opens at nine.\n");

  const std::map<std::string, std::string> left_out = {
      {"credentials.json", "looks like it holds passwords or credentials"},
      {"keys/deploy.key", "looks like a private key"},
      {"minutes/meeting.key", "named like a private key"},
      {"my-secrets.md", "looks like it holds passwords or credentials"}};
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"Policies/credentials-policy.md", "ops-notes.txt", "secret-santa.md"}));
  EXPECT_EQ(status_.get("notes")->private_files, left_out);
  EXPECT_NE(recalled("Anna draws Ben").find("secret-santa.md: Secret Santa"), std::string::npos);
  const std::string notes = recalled("deploy key harbour box");
  EXPECT_NE(notes.find("ops-notes.txt: The deploy key of the harbour box:\n[redacted: private key]"), std::string::npos)
      << notes;
  for (std::string_view line : base::split_on(key, '\n')) {
    if (line.size() > 20) {
      EXPECT_EQ(notes.find(line), std::string::npos) << line;
    }
  }

  // The note gains the key: a targeted pass takes its pieces away and names it.
  write_file(root_ / "secret-santa.md", santa + key);
  pass(WatchScope::targeted({root_ / "secret-santa.md"}));
  EXPECT_EQ(pieces("secret-santa.md"), 0u);
  EXPECT_EQ(sources(), (std::set<std::string>{"Policies/credentials-policy.md", "ops-notes.txt"}));
  std::map<std::string, std::string> with_santa = left_out;
  with_santa["secret-santa.md"] = "looks like a private key";
  EXPECT_EQ(status_.get("notes")->private_files, with_santa);
  pass();
  EXPECT_EQ(status_.get("notes")->private_files, with_santa);

  // And loses it again: read once more, no longer named.
  write_file(root_ / "secret-santa.md", santa);
  pass(WatchScope::targeted({root_ / "secret-santa.md"}));
  EXPECT_NE(recalled("Anna draws Ben").find("secret-santa.md: Secret Santa"), std::string::npos);
  EXPECT_EQ(status_.get("notes")->private_files, left_out);
}

// A folder whose every file now holds a key was still walked whole, though
// its walk lists nothing: a full pass takes out what was stored of them and
// names them, in a plain folder and in a repository listed under its
// .gitignore alike.
TEST_F(WatchPassTest, AFolderWhoseEveryFileTurnsPrivateLosesWhatWasStored) {
  private_check_ = handlers::walk_private_check();
  const std::string key = ssh_key();
  ASSERT_FALSE(key.empty());
  struct Row {
    std::string id;
    bool gitignore_aware;
    std::string note;
    std::string words;
  };
  const std::vector<Row> table = {
      {"notes", false, "secret-santa.md", "# Secret Santa\nAnna draws Ben this winter.\n"},
      {"tools", true, "docs/secret-rotation.md", "# Secret rotation\nCarla rotates the harbour keys in March.\n"},
  };
  daemon::ConnectorList list;
  for (const Row& row : table) {
    daemon::ConnectorEntry entry = connector(row.id, dir_.path() / row.id);
    entry.gitignore_aware = row.gitignore_aware;
    list.push_back(entry);
    write_file(dir_.path() / row.id / row.note, row.words);
  }
  register_connectors(list);
  pass();
  for (const Row& row : table) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(sources(row.id), (std::set<std::string>{row.note}));
    EXPECT_TRUE(status_.get(row.id)->private_files.empty());
    write_file(dir_.path() / row.id / row.note, row.words + key);
  }
  pass();
  for (const Row& row : table) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(sources(row.id), std::set<std::string>{});
    EXPECT_EQ(status_.get(row.id)->private_files,
              (std::map<std::string, std::string>{{row.note, "looks like a private key"}}));
    EXPECT_EQ(recalled(row.words).find(row.note), std::string::npos);
  }
}

TEST_F(WatchPassTest, WhatTheUserForgotIsNeverIngestedAgain) {
  write_file(root_ / "a.md", "private notes");
  pass();
  forget("a.md");
  ASSERT_EQ(pieces("a.md"), 0u);

  // Changed, renamed away and back, removed and made again.
  write_file(root_ / "a.md", "private notes, changed");
  pass();
  pass(WatchScope::targeted({root_ / "a.md"}));
  fs::rename(root_ / "a.md", root_ / "tmp.md");
  pass();
  fs::rename(root_ / "tmp.md", root_ / "a.md");
  pass();
  fs::remove(root_ / "a.md");
  pass();
  write_file(root_ / "a.md", "made again");
  pass();
  EXPECT_EQ(pieces("a.md"), 0u);
  ASSERT_TRUE(state("a.md").has_value());
  EXPECT_TRUE(state("a.md")->user_deleted);

  // A failure recorded later never replaces the user's forget.
  {
    engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::watcher());
    ASSERT_TRUE(record_source_failure(*held, "notes", "a.md", "hash-v1", "could not extract").ok());
  }
  EXPECT_TRUE(state("a.md")->user_deleted);
  EXPECT_EQ(pass().rows[0].synced, 0u);
  EXPECT_EQ(pieces("a.md"), 0u);

  // A forget that lands while the file is being embedded also holds.
  write_file(root_ / "b.md", "first");
  pass();
  write_file(root_ / "b.md", "second");
  embedder_->on_embed = [&] {
    embedder_->on_embed = nullptr;
    forget("b.md");
  };
  pass(WatchScope::targeted({root_ / "b.md"}));
  EXPECT_EQ(pieces("b.md"), 0u);
  EXPECT_TRUE(state("b.md")->user_deleted);
}

TEST_F(WatchPassTest, LinksNeverLeadOutOfTheRoot) {
  write_file(outside_ / "secret.md", "outside secret");
  write_file(root_ / "a.md", "inside");
  write_file(root_ / "keep.md", "keeps the walk from being empty");
  fs::create_directory_symlink(root_, root_ / "loop");
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_symlink(outside_ / "secret.md", root_ / "link.md");
  pass();
  EXPECT_EQ(recalled("outside secret").find("outside secret"), std::string::npos);
  EXPECT_TRUE(sources().contains("a.md"));
  EXPECT_FALSE(sources().contains("out/secret.md"));

  // A file replaced by a link to a file outside: its content goes and the
  // outside file is never read, neither by a targeted pass nor by a walk.
  fs::remove(root_ / "a.md");
  fs::create_symlink(outside_ / "secret.md", root_ / "a.md");
  pass(WatchScope::targeted({root_ / "a.md"}));
  pass();
  EXPECT_EQ(pieces("a.md"), 0u);
  EXPECT_EQ(recalled("outside secret").find("outside secret"), std::string::npos);
}

TEST_F(WatchPassTest, AFolderMovedOutAndBackIn) {
  write_file(root_ / "top.md", "top");
  write_file(root_ / "sub" / "s1.md", "s1");
  write_file(root_ / "sub" / "deep" / "s2.md", "s2");
  pass();
  EXPECT_EQ(sources().size(), 3u);
  fs::rename(root_ / "sub", outside_ / "sub");
  EXPECT_EQ(pass().rows[0].deleted, 2u);
  EXPECT_EQ(sources(), std::set<std::string>{"top.md"});
  fs::rename(outside_ / "sub", root_ / "moved");
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"moved/deep/s2.md", "moved/s1.md", "top.md"}));
}

TEST_F(WatchPassTest, AConnectorMovedToAnotherPartitionTakesItsStructureAlong) {
  write_file(root_ / "a.md", "alpha");
  write_file(root_ / "docs" / "b.md", "bravo");
  ObjectKey first;
  ObjectKey second;
  {
    engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::watcher());
    first = held->partitions().create("first").value().id;
    second = held->partitions().create("second").value().id;
  }
  const std::string structure(engine::kConnectorStructureUri);
  const auto structure_partitions = [&] {
    engine::StoreReadGuard held = store_->blocking_lock();
    std::set<ObjectKey> partitions;
    const std::vector<ObjectKey> keys = engine::StoreTestPeer(*held).source_chunk_keys("notes", structure).value();
    for (const ObjectKey& key : keys) partitions.insert(held->load_object(key).value()->partition_id);
    return partitions;
  };
  const auto bind_to = [&](const ObjectKey& partition) {
    auto registry = daemon::load_connector_registry(store_dir_, store::FileSystem::real());
    ASSERT_TRUE(registry.ok());
    ASSERT_TRUE(*daemon::set_connector_partition_id(store_dir_, "notes", partition, *registry));
  };

  bind_to(first);
  EXPECT_EQ(pass().rows[0].synced, 3u);
  EXPECT_EQ(structure_partitions(), std::set<ObjectKey>{first});
  const size_t structure_pieces = pieces(structure);
  ASSERT_GT(structure_pieces, 0u);

  // The folder's file list is the same: its structure is not embedded again
  // but follows the connector into its new partition.
  bind_to(second);
  EXPECT_EQ(pass().rows[0].synced, 0u);
  EXPECT_EQ(structure_partitions(), std::set<ObjectKey>{second});
  EXPECT_EQ(pieces(structure), structure_pieces);
  EXPECT_EQ(pass().rows[0].synced, 0u);
  EXPECT_EQ(structure_partitions(), std::set<ObjectKey>{second});
}

// A connector moved to another partition takes every piece along, its
// unchanged files as well as its structure, for a folder and for a typed
// source, without reading or embedding anything again: recall in the new
// partition finds them all and recall in the old one nothing. Each is
// moved as a person moves it: the vault given another partition, the
// typed source added again with another one.
TEST_F(WatchPassTest, AConnectorMovedToAnotherPartitionTakesEveryPieceAlong) {
  write_file(root_ / "a.md", "alpha at the harbour");
  write_file(root_ / "docs" / "b.md", "bravo at the harbour");
  const fs::path cal = dir_.path() / "calendar";
  write_file(cal / "work.ics",
             "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:ev-one\nSUMMARY:Meeting at the harbour\n"
             "DTSTART:20240105T090000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  const auto bind_to = [&](const std::string& name) {
    daemon::ConnectorList registry;
    ASSERT_TRUE(*daemon::set_connector_pending_partition(store_dir_, "notes", name, registry));
    ASSERT_TRUE(daemon::upsert_source_connector(store_dir_, "cal", cal, "calendar", name, registry).ok());
  };
  const auto partition_named = [&](const std::string& name) {
    engine::StoreReadGuard held = store_->blocking_lock();
    auto found = held->partitions().find_by_name(name);
    EXPECT_TRUE(found.ok() && found->has_value()) << name;
    return found.ok() && found->has_value() ? (*found)->id : ObjectKey{};
  };
  // The partitions every piece of every source of the connector lies in.
  const auto partitions_of = [&](const std::string& id) {
    std::set<std::string> uris = sources(id);
    if (id == "notes") uris.insert(std::string(engine::kConnectorStructureUri));
    engine::StoreReadGuard held = store_->blocking_lock();
    std::set<ObjectKey> partitions;
    for (const std::string& uri : uris) {
      const std::vector<ObjectKey> keys = engine::StoreTestPeer(*held).source_chunk_keys(id, uri).value();
      EXPECT_FALSE(keys.empty()) << id << " " << uri;
      for (const ObjectKey& key : keys) partitions.insert(held->load_object(key).value()->partition_id);
    }
    return partitions;
  };
  // "<connector>:<source_uri>" of each hit for the word in the partition.
  const auto found_in = [&](const ObjectKey& partition) {
    engine::StoreReadGuard held = store_->blocking_lock();
    engine::RecallFilter filter;
    filter.partition = partition;
    auto hits = engine::StoreTestPeer(*held).recall_plain("harbour", testing::HashEmbedder::text_vector("harbour"),
                                                          200, filter);
    EXPECT_TRUE(hits.ok());
    std::set<std::string> found;
    if (!hits.ok()) return found;
    for (const auto& hit : *hits)
      if (hit.provenance && hit.text.find("harbour") != std::string::npos)
        found.insert(hit.provenance->connector_id + ":" + hit.provenance->source_uri);
    return found;
  };

  bind_to("first");
  pass();
  const ObjectKey first = partition_named("first");
  ASSERT_EQ(sources("notes"), (std::set<std::string>{"a.md", "docs/b.md"}));
  ASSERT_EQ(sources("cal").size(), 1u);
  const std::string event = "cal:" + *sources("cal").begin();
  const std::set<std::string> everything = {"notes:a.md", "notes:docs/b.md", event};
  EXPECT_EQ(partitions_of("notes"), std::set<ObjectKey>{first});
  EXPECT_EQ(partitions_of("cal"), std::set<ObjectKey>{first});
  EXPECT_EQ(found_in(first), everything);

  bind_to("second");
  size_t embedded = 0;
  embedder_->on_embed = [&] { ++embedded; };
  for (const ConnectorPassOutcome& row : pass().rows) EXPECT_EQ(row.synced, 0u) << row.connector_id;
  EXPECT_EQ(embedded, 0u);
  const ObjectKey second = partition_named("second");
  ASSERT_NE(first, second);
  EXPECT_EQ(partitions_of("notes"), std::set<ObjectKey>{second});
  EXPECT_EQ(partitions_of("cal"), std::set<ObjectKey>{second});
  EXPECT_EQ(found_in(second), everything);
  EXPECT_EQ(found_in(first), std::set<std::string>{});

  // Settled there, a pass moves nothing more.
  pass();
  EXPECT_EQ(partitions_of("notes"), std::set<ObjectKey>{second});
  EXPECT_EQ(found_in(second), everything);
}

TEST_F(WatchPassTest, ARegistryChangedByAnotherProcessEndsThePass) {
  for (int i = 0; i < 6; ++i) write_file(root_ / ("f" + std::to_string(i) + ".md"), "file " + std::to_string(i));
  // While the first file is embedded another process rewrites the registry.
  embedder_->on_embed = [&] {
    embedder_->on_embed = nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto e = connector("notes", root_);
      e.exclude_folders = {"drafts"};
      ::_exit(daemon::save_connector_registry({e}, store_dir_, store::FileSystem::real()).ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  WatchPassReport report = pass();
  EXPECT_TRUE(report.registry_changed);
  EXPECT_TRUE(report.rows.empty());
  EXPECT_EQ(sources().size(), 1u) << "the file embedded before the change is kept";
  report = pass();
  EXPECT_FALSE(report.registry_changed);
  EXPECT_EQ(sources().size(), 6u);

  // Changed while the only new file is embedded, with nothing but
  // unchanged files after it: the pass still ends without a row.
  write_file(root_ / "a-new.md", "new first file");
  embedder_->on_embed = [&] {
    embedder_->on_embed = nullptr;
    register_connectors({connector("notes", root_)});
  };
  report = pass();
  EXPECT_TRUE(report.registry_changed);
  EXPECT_TRUE(report.rows.empty());
}

TEST_F(WatchPassTest, AConnectorForgottenMidFileGetsNothingWritten) {
  write_file(root_ / "a.md", "alpha");
  // The admin side raises the generation and drops the connector while the
  // file is embedded.
  embedder_->on_embed = [&] {
    embedder_->on_embed = nullptr;
    generations_.bump("notes");
  };
  pass();
  EXPECT_TRUE(sources().empty());
  EXPECT_EQ(pass().rows[0].synced, 2u) << "the next pass does the work again";

  write_file(root_ / "b.md", "bravo");
  embedder_->on_embed = [&] {
    embedder_->on_embed = nullptr;
    register_connectors({});
  };
  pass();
  EXPECT_FALSE(sources().contains("b.md"));
}

TEST_F(WatchPassTest, WatchListFollowsTheRegistryAndAFullTableIsReported) {
  const fs::path second = dir_.path() / "second";
  fs::create_directories(second);
  // Room for one folder watch only: the store folder is not watched here.
  auto allowed = std::make_shared<std::atomic<int>>(1);
  FileWatcherOptions options;
  options.add_watch = [allowed](int fd, const char* path, uint32_t mask) {
    if (allowed->fetch_sub(1) <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return platform::FolderNotifier::system_add_watch(fd, path, mask);
  };
  testing::Notices notices;
  auto fw = make_native_watcher(notices.handlers(), options);
  ASSERT_TRUE(fw.ok());
  register_connectors({connector("notes", root_), connector("second", second), connector("rel", "relative/path")});
  write_file(second / "s.md", "second");
  WatchPassReport report = pass(WatchScope::full(), fw->get());
  EXPECT_EQ(report.unwatched, std::vector<std::string>{"second"});
  EXPECT_TRUE(watched_.contains("notes"));
  EXPECT_FALSE(watched_.contains("second"));
  EXPECT_TRUE(sources("second").contains("s.md")) << "an unwatched connector is still walked";
  ASSERT_EQ(report.rows.size(), 3u);
  {
    std::shared_lock lock(watch_set_.mutex);
    EXPECT_TRUE(watch_set_.roots.contains(root_));
  }
  EXPECT_TRUE(status_.get("rel")->root_missing);

  // Paused: unwatched, and the watch freed is used by the other.
  auto paused = connector("notes", root_);
  paused.paused = true;
  register_connectors({paused, connector("second", second)});
  allowed->store(0);
  report = pass(WatchScope::full(), fw->get());
  EXPECT_FALSE(watched_.contains("notes"));
  EXPECT_EQ(report.rows[0].skip_reason.value_or(""), "paused");
}

// A pass killed at a random point of its work, then a pass after the
// restart: every file ends wholly at the version now on disk.
TEST_F(WatchPassTest, KilledMidPassAndRestarted) {
  for (int i = 0; i < 40; ++i) write_file(root_ / ("f" + std::to_string(i) + ".md"), "old " + std::to_string(i));
  pass();
  for (int i = 0; i < 40; ++i)
    write_file(root_ / ("f" + std::to_string(i) + ".md"), "# New\nnew version of " + std::to_string(i));
  store_.reset();

  struct Message {
    uint32_t files;
  };
  const auto child = [&](int fd) {
    auto embedder = std::make_shared<HookedEmbedder>();
    uint32_t embedded = 0;
    embedder->on_embed = [&] {
      ++embedded;
      (void)!::write(fd, &embedded, sizeof embedded);
    };
    engine::SharedStore shared(engine::testing::open_or_die(store_dir_, embedder));
    WatchedRoots watched;
    WatchSet watch_set;
    ConnectorGenerations generations;
    WatchLog log;
    ConnectorStatusTable status;
    PassBudget budget(std::nullopt, 8, 0);
    PassInputs in{shared, store_dir_, nullptr, watched, watch_set, generations, log, embedder, {}, status, nullptr, {}};
    watch_pass(in, WatchScope::full(), budget);
    for (;;) ::pause();
  };
  uint32_t seen = 0;
  ASSERT_TRUE(tq::testing::run_killed_child<Message>(child, [&](const Message& m) { seen = m.files; },
                                                     tq::testing::KillPlan{12, 300, true}));
  EXPECT_GE(seen, 12u);

  store_ = std::make_shared<engine::SharedStore>(engine::testing::open_or_die(store_dir_, embedder_));
  pass();
  const std::string found = recalled("version of old new", 400);
  EXPECT_EQ(found.find(": old "), std::string::npos) << found;
  for (int i = 0; i < 40; ++i) {
    const std::string uri = "f" + std::to_string(i) + ".md";
    EXPECT_NE(found.find(uri + ": New\n\nnew version of " + std::to_string(i) + "\n"), std::string::npos) << uri;
    EXPECT_EQ(pieces(uri), 1u) << uri;
    EXPECT_EQ(state(uri)->ingest_status, "complete");
  }
}

// Folder names re-included by any connector (paused ones too) are published
// trimmed of white space and slashes; a connector that re-includes a
// skipped folder gets its files, the others still skip it.
TEST_F(WatchPassTest, IncludedFoldersArePublishedAndWalked) {
  const fs::path other = dir_.path() / "other";
  write_file(root_ / "node_modules" / "pkg" / "readme.md", "package notes");
  write_file(root_ / "top.md", "top");
  write_file(other / "node_modules" / "x.md", "other package");
  write_file(other / "o.md", "other");
  auto including = connector("notes", root_);
  including.include_folders = {"  /node_modules/ ", "\\Build\\", " /// ", "\\\\", "a/b"};
  auto paused = connector("paused", dir_.path() / "paused");
  paused.paused = true;
  paused.include_folders = {"Vendor"};
  register_connectors({including, connector("other", other), paused});
  pass();
  {
    std::shared_lock lock(watch_set_.mutex);
    EXPECT_EQ(watch_set_.include_names, (std::set<std::string>{"build", "node_modules", "vendor"}));
  }
  EXPECT_EQ(sources(), (std::set<std::string>{"node_modules/pkg/readme.md", "top.md"}));
  EXPECT_EQ(sources("other"), std::set<std::string>{"o.md"});

  // Dropped from the registry: the names are published no more.
  register_connectors({connector("notes", root_)});
  pass();
  std::shared_lock lock(watch_set_.mutex);
  EXPECT_TRUE(watch_set_.include_names.empty());
}

// A store from before first-sync markers (no "first_sync_done" folder)
// counts every registered connector as synced once, paused ones included,
// so none of them jumps the queue; once the folder exists only complete
// syncs add markers.
TEST_F(WatchPassTest, FirstSyncMarkersOfAnOlderStore) {
  const fs::path markers = store_dir_ / "first_sync_done";
  ASSERT_FALSE(fs::exists(markers));
  auto paused = connector("paused", dir_.path() / "paused");
  paused.paused = true;
  register_connectors({connector("notes", root_), paused, connector("gone", dir_.path() / "missing")});
  pass();
  for (const char* id : {"notes", "paused", "gone"}) EXPECT_TRUE(ingest::is_first_sync_done(store_dir_, id)) << id;

  auto later = connector("later", dir_.path() / "later-paused");
  later.paused = true;
  register_connectors({connector("notes", root_), later});
  pass();
  EXPECT_FALSE(ingest::is_first_sync_done(store_dir_, "later"));
}

// Connectors never synced in full go first, in registry order; the others
// follow, starting one further along for every pass that ran out of budget.
TEST_F(WatchPassTest, SyncOrderRotatesAfterBudgetPasses) {
  daemon::ConnectorList list;
  for (const char* id : {"c0", "c1", "c2", "c3"}) {
    fs::create_directories(dir_.path() / id);
    list.push_back(connector(id, dir_.path() / id));
  }
  register_connectors(list);
  pass();  // the store's first pass marks them all
  const auto order = [&](uint64_t rotation) {
    PassBudget budget(std::nullopt, 8, rotation);
    std::vector<std::string> ids;
    for (const ConnectorPassOutcome& row : pass_within(budget).rows) ids.push_back(row.connector_id);
    return ids;
  };
  EXPECT_EQ(order(0), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
  EXPECT_EQ(order(1), (std::vector<std::string>{"c1", "c2", "c3", "c0"}));
  EXPECT_EQ(order(6), (std::vector<std::string>{"c2", "c3", "c0", "c1"}));
  fs::remove(ingest::first_sync_done_path(store_dir_, "c3"));
  fs::remove(ingest::first_sync_done_path(store_dir_, "c1"));
  EXPECT_EQ(order(1), (std::vector<std::string>{"c1", "c3", "c2", "c0"}));
  EXPECT_TRUE(ingest::is_first_sync_done(store_dir_, "c3")) << "a complete sync marks it again";
}

// A repository connector lists what its .gitignore files leave; a file
// ignored later leaves the store, and turning the flag off brings it all in.
TEST_F(WatchPassTest, GitignoreAwareConnectorsSkipIgnoredFiles) {
  write_file(root_ / ".gitignore", "drafts/\nscratch*.md\n");
  write_file(root_ / "a.md", "alpha notes");
  write_file(root_ / "notes" / "b.md", "bravo notes");
  write_file(root_ / "drafts" / "d.md", "a draft");
  write_file(root_ / "scratch1.md", "scratch pad");
  auto aware = connector("notes", root_);
  aware.gitignore_aware = true;
  register_connectors({aware});
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md", "notes/b.md"}));

  write_file(root_ / ".gitignore", "drafts/\nscratch*.md\nnotes/\n");
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md"}));
  EXPECT_EQ(pieces("notes/b.md"), 0u);

  register_connectors({connector("notes", root_)});
  pass();
  EXPECT_EQ(sources(), (std::set<std::string>{"a.md", "notes/b.md", "drafts/d.md", "scratch1.md"}));
}

// A calendar connector: its members are the events of its files, read
// whole even when a targeted pass names only the changed file.
TEST_F(WatchPassTest, KindConnectorsSyncTheirMembers) {
  const auto calendar = [](std::initializer_list<std::string_view> uids) {
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\n";
    for (std::string_view uid : uids) {
      text += "BEGIN:VEVENT\nUID:" + std::string(uid) + "\nSUMMARY:Meeting " + std::string(uid) +
              "\nDTSTART:20240105T090000Z\nEND:VEVENT\n";
    }
    return text + "END:VCALENDAR\n";
  };
  const fs::path cal = dir_.path() / "calendar";
  write_file(cal / "work.ics", calendar({"ev-one", "ev-two"}));
  auto entry = connector("cal", cal);
  entry.kind = "calendar";
  register_connectors({entry});
  const auto members = [&] {
    std::set<std::string> events;
    for (const std::string& uri : sources("cal")) {
      for (std::string_view uid : {"ev-one", "ev-two", "ev-three"})
        if (uri.find(uid) != std::string::npos) events.insert(std::string(uid));
    }
    return std::make_pair(sources("cal").size(), events);
  };
  WatchPassReport report = pass();
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_FALSE(report.rows[0].skip_reason) << *report.rows[0].skip_reason;
  EXPECT_EQ(members(), std::make_pair(size_t{2}, std::set<std::string>{"ev-one", "ev-two"}));

  write_file(cal / "work.ics", calendar({"ev-one", "ev-two", "ev-three"}));
  pass(WatchScope::targeted({cal / "work.ics"}));
  EXPECT_EQ(members(), std::make_pair(size_t{3}, std::set<std::string>{"ev-one", "ev-two", "ev-three"}));

  write_file(cal / "work.ics", calendar({"ev-three"}));
  pass();
  EXPECT_EQ(members(), std::make_pair(size_t{1}, std::set<std::string>{"ev-three"}));
}

// A pass whose time budget runs out leaves the remaining changes for the
// next one and says so in its report and in the status table.
TEST_F(WatchPassTest, AnExhaustedTimeBudgetDefersTheRestOfThePass) {
  for (int i = 0; i < 4; ++i) write_file(root_ / ("f" + std::to_string(i) + ".md"), "file " + std::to_string(i));
  // Every reading of the clock moves it on by two seconds: the first file
  // uses up a one-second budget.
  auto clock = std::make_shared<PassBudget::Clock::time_point>();
  PassBudget tight(std::chrono::seconds(1), 8, 0, [clock] { return *clock += std::chrono::seconds(2); });
  WatchPassReport report = pass_within(tight);
  ASSERT_EQ(report.rows.size(), 1u);
  EXPECT_EQ(sources().size(), 1u);
  EXPECT_EQ(report.rows[0].pending, 3u);
  EXPECT_TRUE(report.rows[0].budget_exhausted);
  EXPECT_TRUE(report.budget_exhausted);
  EXPECT_EQ(status_.get("notes")->deferred_sources.size(), 3u);
  EXPECT_EQ(status_.get("notes")->budget_deferral_passes, 1u);

  report = pass();
  EXPECT_EQ(sources().size(), 4u);
  EXPECT_FALSE(report.budget_exhausted);
  EXPECT_EQ(status_.get("notes")->deferred_sources.size(), 0u);
  EXPECT_EQ(status_.get("notes")->budget_deferral_passes, 1u);
}

// While the next pass stores the files an earlier one left waiting, the
// status table stops counting each as waiting the moment it is stored:
// diagnostics never shows a file both synced and pending.
TEST_F(WatchPassTest, AWaitingFileStopsWaitingWhenItIsStored) {
  for (int i = 0; i < 4; ++i) write_file(root_ / ("f" + std::to_string(i) + ".md"), "file " + std::to_string(i));
  auto clock = std::make_shared<PassBudget::Clock::time_point>();
  PassBudget tight(std::chrono::seconds(1), 8, 0, [clock] { return *clock += std::chrono::seconds(2); });
  pass_within(tight);
  ASSERT_EQ(sources().size(), 1u);

  // Each embedding in the resuming pass comes after the file before it was
  // stored: every file is stored or waiting, never both, never neither.
  std::vector<std::pair<size_t, size_t>> seen;
  embedder_->on_embed = [&] { seen.emplace_back(sources().size(), status_.get("notes")->deferred_sources.size()); };
  pass();
  embedder_->on_embed = nullptr;
  ASSERT_GE(seen.size(), 3u);
  for (const auto& [stored, waiting] : seen)
    EXPECT_EQ(stored + waiting, 4u) << stored << " stored, " << waiting << " waiting";
  EXPECT_EQ(status_.get("notes")->deferred_sources.size(), 0u);
}

// Files stored by an older chunker are cut again a few per pass: the
// connector's re-index quota, the rest counted as the re-index backlog.
TEST_F(WatchPassTest, ReindexQuotaSpreadsOldFilesOverPasses) {
  for (int i = 0; i < 5; ++i) write_file(root_ / ("f" + std::to_string(i) + ".md"), "file " + std::to_string(i));
  pass();
  ASSERT_EQ(sources().size(), 5u);
  // Each file's record restamped as if an older chunker had made it.
  auto scanned = ingest::scan_connector_root(root_, sources::ScanSettings{});
  ASSERT_TRUE(scanned.ok());
  for (const sources::SourceEntry& entry : scanned->entries) {
    auto loaded = ingest::load_source_entry(entry, sources::ScanSettings{});
    ASSERT_TRUE(loaded.ok());
    ingest::ExtractedSource extracted = ingest::extract_source_file(entry, std::move(loaded).value());
    const size_t cut = extracted.content_stamp.rfind("-v");
    ASSERT_NE(cut, std::string::npos) << extracted.content_stamp;
    extracted.content_stamp = extracted.content_stamp.substr(0, cut) + "-v6";
    const EmbeddedFile file = embed_extracted_file(*embedder_, {}, "notes", std::move(extracted));
    engine::HeldStoreGuard held = store_->blocking_write_as(engine::HolderKind::watcher());
    ASSERT_TRUE(commit_source_file(*held, "notes", entry, file, std::nullopt, std::nullopt).ingested());
  }
  const auto old_files = [&] {
    size_t n = 0;
    for (const std::string& uri : sources()) n += state(uri)->content_hash.ends_with("-v6");
    return n;
  };
  ASSERT_EQ(old_files(), 5u);

  const std::vector<std::pair<uint64_t, size_t>> expected = {{3, 3}, {1, 1}, {0, 0}};
  for (const auto& [backlog, left] : expected) {
    PassBudget quota(std::nullopt, 2, 0);
    WatchPassReport report = pass_within(quota);
    EXPECT_EQ(report.reindex_backlog, backlog);
    EXPECT_EQ(report.rows.at(0).reindex_deferred, backlog);
    EXPECT_FALSE(report.rows.at(0).budget_exhausted) << "re-index files are not pending changes";
    EXPECT_EQ(old_files(), left);
  }
  EXPECT_EQ(sources().size(), 5u);
}

}  // namespace
}  // namespace tq::watcher
