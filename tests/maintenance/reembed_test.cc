// tavelquorn_reembed run for real: a store written with the tiny model is
// re-embedded into the GloVe demo embedder, after which it opens with the
// new model, recalls by meaning, and holds the same memories, partitions,
// long-memory groups, forgotten keys and side files; the original stays
// whole aside. Then the program is killed at every step, and the original
// must be whole where the person is told it is each time, and the next run
// must finish or refuse cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "engine/open_store.h"
#include "engine/store_test_peer.h"
#include "local_state/model_note.h"
#include "local_state/store_copies_beside.h"
#include "maintenance/reembed_folders.h"
#include "maintenance_fixture.h"
#include "store/key_index.h"
#include "store/store_copies.h"

namespace tq::maintenance::testing {
namespace {

// A tiny embedding model of the same shape from another seed: another id.
fs::path other_tiny_model(const fs::path& folder) {
  const auto made = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                             {"--out", folder.string(), "--seed", "2"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return made.exit_code == 0 ? folder / "tiny-embed.gguf" : fs::path();
}

std::vector<fs::path> asides_of(const fs::path& source) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(source.parent_path()))
    if (item.path().filename().string().starts_with(source.filename().string() + ".pre-migration-"))
      out.push_back(item.path());
  return out;
}

// The refusals that come before anything is read, each with its exit code
// and last line; none of them loads a model.
TEST(ReembedCommandLine, RefusalsBeforeTheSourceIsRead) {
  tq::testing::TempDir dir{fast_temp_prefix()};
  const fs::path store = dir.path() / "store";
  fs::create_directories(store);
  const fs::path file = dir.path() / "plain-file";
  write_text(file, "not a store\n");
  const std::string missing_model = "Error: \"TAVELQUORN_MODEL_PATH is not set; point it at the new model's GGUF file\"";
  const struct {
    std::vector<std::string> args;
    bool model_set;
    int exit_code;
    std::string last_line;
  } cases[] = {
      {{}, true, 2, ""},
      {{store.string(), "second"}, true, 2, ""},
      // An option is never taken for the folder.
      {{"--wrong"}, true, 2, "Error: \"unrecognized argument \\\"--wrong\\\"\""},
      {{"-v"}, true, 2, "Error: \"unrecognized argument \\\"-v\\\"\""},
      {{"--model-of"}, true, 2, "Error: \"--model-of takes one store folder\""},
      {{"--model-of", store.string(), "second"}, true, 2, "Error: \"--model-of takes one store folder\""},
      {{"."}, true, 1,
       "Error: \"\\\".\\\" has no final path component to name a sibling directory after; pass a real store "
       "directory, not \\\"/\\\", \\\".\\\", or \\\"..\\\"\""},
      {{file.string()}, true, 1, "Error: \"" + file.string() + " is not a directory\""},
      {{store.string()}, false, 1, missing_model},
      {{store.string() + "/"}, false, 1, missing_model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::map<std::string, std::string> env;
    if (c.model_set) env["TAVELQUORN_MODEL_PATH"] = "/nonexistent.gguf";
    const auto run = run_tool("tavelquorn_reembed", c.args, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err.find("loading new embedder"), std::string::npos) << run.err;
    const std::string err = run.err.substr(0, run.err.size() - 1);
    const std::string last = err.substr(err.rfind('\n') + 1);
    if (c.last_line.empty()) {
      EXPECT_TRUE(last.ends_with("needed: the model the copy notes is then linked for the daemons AI clients start, as "
                                 "after a whole run) finishes the swap."))
          << run.err;
    } else {
      EXPECT_EQ(last, c.last_line) << run.err;
    }
  }
  // Asked for, the usage is the answer, on standard output.
  for (const std::string word : {"-h", "--help"}) {
    const auto help = run_tool("tavelquorn_reembed", {word}, {{"TAVELQUORN_MODEL_PATH", "/nonexistent.gguf"}});
    EXPECT_EQ(help.exit_code, 0) << word;
    EXPECT_EQ(help.err, "") << word;
    EXPECT_TRUE(help.out.starts_with("Usage: tavelquorn_reembed <source-store-dir>\n")) << help.out;
    EXPECT_TRUE(help.out.ends_with("finishes the swap.\n")) << help.out;
  }
  EXPECT_FALSE(fs::exists(store::migration_path_of(store)));

  // A store another process holds is refused at the lock, before the model.
  auto held = engine::open_store(store, tiny_embedder(), engine::default_environment());
  ASSERT_TRUE(held.ok());
  const auto locked = run_tool("tavelquorn_reembed", {store.string()}, {{"TAVELQUORN_MODEL_PATH", "/nonexistent.gguf"}});
  EXPECT_EQ(locked.exit_code, 1);
  EXPECT_NE(locked.err.find("Error: \"" + store.string() + " is held by " +
                            fs::read_symlink("/proc/self/exe").filename().string() + " (pid " +
                            std::to_string(::getpid()) +
                            "); the re-embed needs the store to itself: let that program finish or stop it, then "
                            "try again.\""),
            std::string::npos)
      << locked.err;
  EXPECT_EQ(locked.err.find("loading new embedder"), std::string::npos);
}

// `--model-of`: the model file a store was written with, looked for as the
// daemon looks: the model given when it is that one, else where the store
// noted its model; the id when no file here carries it; nothing for a
// store with no memory yet.
TEST(ReembedModelOf, NamesTheFileAStoreWasWrittenWithWhereTheDaemonLooks) {
  tq::testing::TempDir dir{fast_temp_prefix()};
  const fs::path store = dir.path() / "store";
  (void)write_source_store(store);
  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);
  const fs::path other = other_tiny_model(dir.path() / "other-model");
  ASSERT_FALSE(other.empty());
  const std::string tiny = fs::canonical(tiny_model_path()).string();
  const std::string id = engine::model_id_hex(tiny_embedder()->model_id());
  const struct {
    const char* what;
    fs::path folder;
    fs::path given;
    bool noted;
    int exit_code;
    std::string out;
    std::string last_line;
  } cases[] = {
      {"the model given", store, tiny_model_path(), false, 0, tiny + "\n", ""},
      {"another model, nothing noted", store, other, false, 1, "",
       "Error: \"" + store.string() + " was written with an embedding model (id " + id + ", 64 dimensions) that no "
       "model file at or beside " + other.string() + ", in TavelQuorn's model folders or where the store noted its "
       "models carries. Put that model file back and name it: `TAVELQUORN_MODEL_PATH=<that file> scripts/install`; "
       "or move every memory to a model you have: `TAVELQUORN_MODEL_PATH=<model.gguf> tavelquorn_reembed " +
       store.string() + "`, which also links that model for the daemons AI clients start\""},
      {"another model, the store's note", store, other, true, 0, tiny + "\n", ""},
      {"a store with no memory yet", empty, other, false, 0, "", empty.string() + " holds no memory yet; any embedding model opens it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(c.folder / daemon::kModelNoteFileName);
    if (c.noted) ASSERT_TRUE(daemon::note_model_file(c.folder, tiny_model_path()).ok());
    const auto run = run_tool("tavelquorn_reembed", {"--model-of", c.folder.string()},
                              {{"TAVELQUORN_MODEL_PATH", c.given.string()}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
    if (!c.last_line.empty()) {
      const std::string err = run.err.substr(0, run.err.size() - 1);
      EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last_line) << run.err;
    }
  }
}

// A store folder put on another disk and reached through a symbolic link
// in the data folder's place: the re-embed is done where the link leads, so
// the link serves the migrated store, the original is kept beside it on its
// own disk, and the words and the copies' lookup name the real folders.
TEST(ReembedThroughALink, IsDoneWhereTheLinkLeadsAndKeepsTheOriginalBesideIt) {
  tq::testing::TempDir dir{fast_temp_prefix()};
  const fs::path real = dir.path() / "other-disk" / "store";
  fs::create_directories(real.parent_path());
  (void)write_source_store(real);
  const StoreContents original = contents_at(real, tiny_embedder());
  const fs::path link = dir.path() / "home" / "store";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(real, link);
  const fs::path other_model = other_tiny_model(dir.path() / "other-model");
  ASSERT_FALSE(other_model.empty());
  const engine::SharedEmbedder other_embedder = load_embedder(other_model);
  ASSERT_TRUE(other_embedder);

  const auto run = run_tool("tavelquorn_reembed", {link.string()}, {{"TAVELQUORN_MODEL_PATH", other_model.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_TRUE(asides_of(link).empty()) << "nothing is kept beside the link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(store::migration_path_of(link))));
  EXPECT_FALSE(fs::exists(store::migration_path_of(real)));
  const std::vector<fs::path> asides = asides_of(real);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_FALSE(fs::is_symlink(asides[0]));
  EXPECT_EQ(stamped_model(asides[0]), tiny_embedder()->model_id());
  EXPECT_EQ(contents_at(asides[0], tiny_embedder()), original);
  EXPECT_NE(run.err.find(link.string() + " is a symbolic link to " + real.string()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("done. " + real.string() + " now holds the migrated store; the original is preserved at " +
                         asides[0].string()),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("(rm -r '" + asides[0].string() + "')"), std::string::npos) << run.err;
  // As the daemon opens it, through the link, with the new model.
  EXPECT_EQ(stamped_model(link), other_embedder->model_id());
  EXPECT_EQ(contents_at(link, other_embedder), original);
  // The originals a store's daemon and the uninstaller look for.
  EXPECT_EQ(daemon::kept_originals_of(link), asides);
}

class Reembed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(demo_embedder_path()))
      GTEST_SKIP() << "no demo embedder at '" << demo_embedder_path().string()
                   << "' (scripts/setup writes it; TQ_DEMO_EMBEDDER names it)";
    made_ = write_source_store(source_);
    original_ = contents_at(source_, tiny_embedder());
  }

  tq::testing::ProgramRun reembed(const std::map<std::string, std::string>& env = {}) {
    auto with_model = env;
    with_model["TAVELQUORN_MODEL_PATH"] = demo_embedder_path().string();
    return run_tool("tavelquorn_reembed", {source_.string()}, with_model);
  }

  tq::testing::TempDir dir_{fast_temp_prefix()};
  fs::path source_ = dir_.path() / "store";
  SourceStore made_;
  StoreContents original_;
};

// One run of the tool over the GloVe model costs seconds (most of it the
// model's load), so the same store's second run, over a copy made before
// the side files, is here too: both runs write the same records.
TEST_F(Reembed, MovesAStoreToTheNewModelKeepingItsMemoriesGroupsAndSideFilesAndEveryRunWritesTheSameRecords) {
  const fs::path twin = dir_.path() / "twin";
  fs::copy(source_, twin, fs::copy_options::recursive);
  // What the daemon keeps beside the store: settings ("require client
  // tokens" lives in the client identity), relay grants, usage counts.
  const std::vector<std::string> beside = {"client_identity.json", "relay_identity.json", "relay_grants/g1.json",
                                           "usage.sqlite3", "recent_forgets.json"};
  for (const std::string& name : beside) {
    fs::create_directories((source_ / name).parent_path());
    write_text(source_ / name, name + " as the daemon left it\n");
  }
  fs::permissions(source_ / "client_identity.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::create_symlink("/etc/hostname", source_ / "linked.txt");
  const auto run = reembed();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The copy's run, before anything opens the migrated store. Past the
  // segment header, which carries the time the segment was made.
  const auto twin_run = run_tool("tavelquorn_reembed", {twin.string()},
                                 {{"TAVELQUORN_MODEL_PATH", demo_embedder_path().string()}});
  ASSERT_EQ(twin_run.exit_code, 0) << twin_run.err;
  auto records = [](const fs::path& store) {
    const std::vector<uint8_t> bytes = tq::testing::file_bytes(store / "00000000000000000001.tqseg");
    return std::vector<uint8_t>(bytes.begin() + std::min<size_t>(bytes.size(), 41), bytes.end());
  };
  EXPECT_FALSE(records(source_).empty());
  EXPECT_EQ(records(source_), records(twin));
  EXPECT_NE(run.err.find("[tavelquorn-reembed] verification passed: live_count and all text match"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("carried connectors.json forward into the migrated store"), std::string::npos);
  EXPECT_NE(run.err.find("carried sync_journal.jsonl forward into the migrated store"), std::string::npos);
  EXPECT_FALSE(fs::exists(store::migration_path_of(source_)));
  const std::vector<fs::path> asides = asides_of(source_);
  ASSERT_EQ(asides.size(), 1u);
  // The copy kept aside is named with what it still holds.
  EXPECT_NE(run.err.find("the original is preserved at " + asides[0].string() +
                         " (not deleted automatically). That copy still holds the memories you forgot before this "
                         "re-embed until you delete it (rm -r '" + asides[0].string() + "')."),
            std::string::npos)
      << run.err;

  EXPECT_EQ(stamped_model(source_), demo_embedder()->model_id());
  EXPECT_EQ(stamped_model(asides[0]), tiny_embedder()->model_id());
  EXPECT_EQ(contents_at(asides[0], tiny_embedder()), original_);
  for (const char* name : {"connectors.json", "sync_journal.jsonl", "sync_meta.json"})
    EXPECT_EQ(tq::testing::file_text(source_ / name), tq::testing::file_text(asides[0] / name)) << name;
  for (const std::string& name : beside)
    EXPECT_EQ(tq::testing::file_text(source_ / name), name + " as the daemon left it\n") << name;
  EXPECT_EQ(fs::status(source_ / "client_identity.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source_ / "linked.txt")));
  EXPECT_NE(run.err.find("left linked.txt with the original: it is a link"), std::string::npos) << run.err;

  auto opened = engine::open_store(source_, demo_embedder(), engine::default_environment());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const engine::Store& store = **opened;
  EXPECT_EQ(contents_of(store), original_);
  EXPECT_TRUE(engine::StoreTestPeer(store).key_index().get(made_.forgotten)->deleted);

  // The pieces of the long memory are still one save: one write group, and
  // the group reads back whole.
  std::set<uint64_t> lsns;
  for (const ObjectKey& piece : made_.long_memory) lsns.insert(engine::StoreTestPeer(store).key_index().get(piece)->lsn);
  EXPECT_EQ(lsns.size(), 1u);
  auto group = store.group_pieces(made_.long_memory.back());
  ASSERT_TRUE(group.ok() && group->has_value());
  EXPECT_EQ((*group)->keys, made_.long_memory);

  // No word of the question is in any memory: only meaning finds the kitten.
  const std::string question = "cats puppies pets";
  auto embedded = demo_embedder()->embed_query(question);
  ASSERT_TRUE(embedded.ok());
  auto hits = engine::StoreTestPeer(store).recall_plain(question, *embedded, 1, engine::RecallFilter{});
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().key, made_.keys.at("kitten")) << hits->front().text;
}

TEST_F(Reembed, RefusesALeftoverMigrationFolderAfterReadingAndWritesNothing) {
  fs::create_directory(store::migration_path_of(source_));
  const auto run = reembed();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("entries to migrate"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("already exists from a previous attempt"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(store::migration_path_of(source_)));
  EXPECT_EQ(stamped_model(source_), tiny_embedder()->model_id());
}

// What one of the run's names holds after a stop: the original carries a
// link the run never carries, the stand-in its note, and anything else is
// the migrated copy, whole or in part.
enum class Held { kNothing, kOriginal, kCopy, kStandIn };

Held held_at(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return Held::kNothing;
  if (fs::is_regular_file(fs::symlink_status(path / engine::kSwapStandInFileName))) return Held::kStandIn;
  if (fs::is_symlink(path / "original.marker")) return Held::kOriginal;
  return Held::kCopy;
}

std::string held_name(Held held) {
  switch (held) {
    case Held::kNothing: return "nothing";
    case Held::kOriginal: return "the original";
    case Held::kCopy: return "the copy";
    case Held::kStandIn: return "the stand-in";
  }
  return "?";
}

// Each stop lands right after the step it names; "group-written:3" is in the
// middle of writing the new store. For every stop, a real run of the tool
// kills itself there; then the three names must hold what the usage text and
// the run's own lines say they hold (the original only ever at the source
// path or the aside name, the copy never at the aside name, the source path
// never missing), a daemon's open must refuse a stand-in, and the next plain
// run must finish the swap or refuse the leftover copy cleanly. The new
// model here is the tiny one again, which keeps the runs short. The same
// state, copied, is then run on with a tiny model of another seed: a copy the
// killed run swapped in was written with the first model, so that run's
// work is no answer, and the copy is re-embedded into the model asked for.
TEST_F(Reembed, KilledAtEveryStepTheOriginalIsWhereThePersonIsToldAndTheNextRunRecovers) {
  fs::create_symlink("the store as it was", source_ / "original.marker");
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy(source_, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path migration = store::migration_path_of(source_);
  const std::string refused_leftover = "already exists from a previous attempt";
  const std::string finished = "finished the swap an interrupted run began";
  const std::string reembedded_again = " was written with another embedding model (id " +
                                       engine::model_id_hex(tiny_embedder()->model_id()) + ", 64 dimensions) than ";
  const struct Stop {
    std::string name;
    Held at_source, at_migration, at_aside;  // right after the stop
    bool swap_begun;
    int next_exit;
    std::string next_says;
    int other_exit;  // the next run's with the other model
    std::string other_says;
  } stops[] = {
      {"locked", Held::kOriginal, Held::kNothing, Held::kNothing, false, 0, "done. ", 0, "done. "},
      {"source-read", Held::kOriginal, Held::kNothing, Held::kNothing, false, 0, "done. ", 0, "done. "},
      {"group-written:1", Held::kOriginal, Held::kCopy, Held::kNothing, false, 1, refused_leftover, 1,
       refused_leftover},
      {"group-written:3", Held::kOriginal, Held::kCopy, Held::kNothing, false, 1, refused_leftover, 1,
       refused_leftover},
      {"written", Held::kOriginal, Held::kCopy, Held::kNothing, false, 1, refused_leftover, 1, refused_leftover},
      {"files-carried", Held::kOriginal, Held::kCopy, Held::kNothing, false, 1, refused_leftover, 1, refused_leftover},
      {"verified", Held::kOriginal, Held::kCopy, Held::kNothing, false, 1, refused_leftover, 1, refused_leftover},
      {"stand-in-aside", Held::kOriginal, Held::kCopy, Held::kStandIn, true, 1,
       "removed the stand-in folder an interrupted swap left at ", 1, refused_leftover},
      {"named-aside", Held::kStandIn, Held::kCopy, Held::kOriginal, true, 0, finished, 0, reembedded_again},
      {"copy-in-place", Held::kCopy, Held::kStandIn, Held::kOriginal, true, 0, finished, 0, reembedded_again},
      // The swap is whole and only the last line is missing: the next run
      // embeds nothing and names the original's folder, not a new one.
      {"swapped", Held::kCopy, Held::kNothing, Held::kOriginal, true, 0,
       "already swapped the migrated store into place; nothing was re-embedded", 0,
       reembedded_again},
  };
  const std::map<std::string, std::string> model = {{"TAVELQUORN_MODEL_PATH", tiny_model_path().string()}};
  const fs::path other_model = other_tiny_model(dir_.path() / "other-model");
  ASSERT_FALSE(other_model.empty());
  const engine::SharedEmbedder other_embedder = load_embedder(other_model);
  ASSERT_TRUE(other_embedder);
  ASSERT_NE(other_embedder->model_id(), tiny_embedder()->model_id());
  const fs::path twin_parent = dir_.path() / "twin";
  const fs::path twin = twin_parent / source_.filename();
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    fs::remove_all(source_);
    fs::remove_all(migration);
    for (const fs::path& aside : asides_of(source_)) fs::remove_all(aside);
    fs::copy(pristine, source_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(twin_parent);
    fs::create_directories(twin_parent);

    auto stopping = model;
    stopping["TAVELQUORN_REEMBED_STOP_AT"] = stop.name;
    const auto killed = run_tool("tavelquorn_reembed", {source_.string()}, stopping);
    ASSERT_TRUE(killed.started);
    ASSERT_EQ(killed.exit_code, -1) << "the run was not stopped: " << killed.err;

    ASSERT_TRUE(fs::is_directory(source_));
    const std::vector<fs::path> asides = asides_of(source_);
    ASSERT_LE(asides.size(), 1u);
    const fs::path aside = asides.empty() ? fs::path() : asides.front();
    EXPECT_EQ(held_name(held_at(source_)), held_name(stop.at_source));
    EXPECT_EQ(held_name(held_at(migration)), held_name(stop.at_migration));
    EXPECT_EQ(held_name(aside.empty() ? Held::kNothing : held_at(aside)), held_name(stop.at_aside));

    // The run named the aside name before anything moved there, and only
    // then.
    if (stop.swap_begun) {
      EXPECT_NE(killed.err.find("the original moves to " + aside.string() + "..."), std::string::npos) << killed.err;
    } else {
      EXPECT_EQ(killed.err.find(".pre-migration-"), std::string::npos) << killed.err;
    }
    // Wherever the stand-in is, its note names the aside name the original
    // has or will have; at the source path a daemon's open refuses it and
    // writes nothing there.
    for (const fs::path& place : {source_, migration, aside}) {
      if (place.empty() || held_at(place) != Held::kStandIn) continue;
      EXPECT_NE(tq::testing::file_text(place / engine::kSwapStandInFileName)
                    .find("original moved aside to: " + aside.string() + "\n"),
                std::string::npos);
    }
    // What the daemon's refusal tells the person to run, word for word.
    std::vector<std::string> advised;
    if (stop.at_source == Held::kStandIn) {
      EXPECT_NE(tq::testing::file_text(source_ / engine::kSwapStandInFileName)
                    .find("the original store is whole at " + aside.string()),
                std::string::npos);
      auto opened = engine::open_store(source_, tiny_embedder(), engine::default_environment());
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().is(EngineError::Kind::RecoveryRequired)) << opened.error().to_string();
      const std::string advice = opened.error().message();
      const size_t command = advice.find("Run `tavelquorn_reembed ");
      ASSERT_NE(command, std::string::npos) << advice;
      const size_t end = advice.find('`', command + 5);
      ASSERT_NE(end, std::string::npos) << advice;
      advised = {advice.substr(command + 5 + std::string("tavelquorn_reembed ").size(),
                               end - command - 5 - std::string("tavelquorn_reembed ").size())};
      EXPECT_EQ(advised.front(), source_.string()) << advice;
      EXPECT_NE(advice.find("again to finish it (no model needs naming)"), std::string::npos) << advice;
      EXPECT_FALSE(stamped_model(source_).has_value());
    }
    // The original is whole wherever it is, and so is a verified copy.
    for (const fs::path& place : {source_, migration, aside}) {
      if (place.empty()) continue;
      const Held held = held_at(place);
      const bool verified_copy = held == Held::kCopy && stop.name.find("written") == std::string::npos &&
                                 stop.name != "files-carried";
      if (held == Held::kOriginal || verified_copy) {
        EXPECT_EQ(contents_at(place, tiny_embedder()), original_) << place;
      }
    }

    // What the stop left, for the run with the other model.
    for (const auto& item : fs::directory_iterator(dir_.path()))
      if (item.path().filename().string().starts_with(source_.filename().string()))
        fs::copy(item.path(), twin_parent / item.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // The next plain run finishes or refuses cleanly, and leaves no stand-in;
    // where a daemon's refusal advised a command, that command as written,
    // naming no model: it finishes the swap on the model the copy notes.
    const auto next = advised.empty() ? run_tool("tavelquorn_reembed", {source_.string()}, model)
                                      : run_tool("tavelquorn_reembed", advised);
    EXPECT_EQ(next.exit_code, stop.next_exit) << next.err;
    EXPECT_NE(next.err.find(stop.next_says), std::string::npos) << next.err;
    if (!advised.empty()) {
      EXPECT_NE(next.err.find("finished without a model named: " + source_.string() + " was written with " +
                              fs::canonical(tiny_model_path()).string() + ", as its note says"),
                std::string::npos)
          << next.err;
    }
    std::vector<Held> beside;
    for (const fs::path& other : asides_of(source_)) beside.push_back(held_at(other));
    EXPECT_EQ(std::count(beside.begin(), beside.end(), Held::kStandIn), 0);
    EXPECT_NE(held_at(source_), Held::kStandIn);
    EXPECT_NE(held_at(migration), Held::kStandIn);
    if (stop.next_exit == 0) {
      EXPECT_EQ(held_name(held_at(source_)), held_name(Held::kCopy));
      EXPECT_EQ(held_name(held_at(migration)), held_name(Held::kNothing));
      const bool swap_finished = stop.swap_begun && stop.at_source != Held::kOriginal;
      if (swap_finished) {
        EXPECT_EQ(beside.size(), 1u) << next.err;
        EXPECT_FALSE(fs::exists(source_ / store::kSwapDoneNoteName));
      }
      ASSERT_EQ(std::count(beside.begin(), beside.end(), Held::kOriginal), 1);
      const fs::path original = asides_of(source_).at(
          static_cast<size_t>(std::find(beside.begin(), beside.end(), Held::kOriginal) - beside.begin()));
      EXPECT_NE(next.err.find("the original is preserved at " + original.string()), std::string::npos) << next.err;
      EXPECT_EQ(contents_at(original, tiny_embedder()), original_);
      EXPECT_EQ(contents_at(source_, tiny_embedder()), original_);
    } else {
      EXPECT_EQ(held_name(held_at(source_)), held_name(Held::kOriginal));
      EXPECT_EQ(contents_at(source_, tiny_embedder()), original_);
      EXPECT_TRUE(asides_of(source_).empty());
    }

    // From the same stop, a run with another model does that model's work or
    // refuses: it never reports the killed run's swap as its own.
    const auto other = run_tool("tavelquorn_reembed", {twin.string()},
                                {{"TAVELQUORN_MODEL_PATH", other_model.string()}});
    EXPECT_EQ(other.exit_code, stop.other_exit) << other.err;
    EXPECT_NE(other.err.find(stop.other_says), std::string::npos) << other.err;
    EXPECT_EQ(other.err.find("nothing was re-embedded"), std::string::npos) << other.err;
    if (stop.other_exit == 0) {
      EXPECT_NE(other.err.find("done. "), std::string::npos) << other.err;
      EXPECT_EQ(stamped_model(twin), other_embedder->model_id());
      EXPECT_EQ(contents_at(twin, other_embedder), original_);
      EXPECT_FALSE(fs::exists(twin / store::kSwapDoneNoteName));
      // The original stays whole under the name the killed run gave it.
      std::vector<Held> kept;
      for (const fs::path& aside : asides_of(twin)) kept.push_back(held_at(aside));
      ASSERT_EQ(std::count(kept.begin(), kept.end(), Held::kOriginal), 1);
      const fs::path original = asides_of(twin).at(
          static_cast<size_t>(std::find(kept.begin(), kept.end(), Held::kOriginal) - kept.begin()));
      EXPECT_EQ(contents_at(original, tiny_embedder()), original_);
      if (stop.other_says == reembedded_again)
        EXPECT_NE(other.err.find("the original that run began from stays at " + original.string()), std::string::npos)
            << other.err;
    } else {
      EXPECT_EQ(held_name(held_at(twin)), held_name(Held::kOriginal));
      EXPECT_EQ(stamped_model(twin), tiny_embedder()->model_id());
    }
  }
}

}  // namespace
}  // namespace tq::maintenance::testing
