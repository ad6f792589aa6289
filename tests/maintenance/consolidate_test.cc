// tavelquorn_consolidate run for real on a store written with the tiny
// model: the usage errors that stop before the model is loaded, the listing
// of scratch, and apply's dry run against --yes, where a named piece of a
// long memory pulls its other pieces along; and the same move after the
// store was re-embedded, whose long memories must still be whole groups.
#include <gtest/gtest.h>

#include <sstream>

#include "maintenance_fixture.h"
#include "sync/journal_file.h"
#include "sync/sync_enable.h"
#include "sync/sync_state.h"

namespace tq::maintenance::testing {
namespace {

// Gives each test its own freshly written store and runs the real tool on it as a separate
// program. A test that opens the store itself must close it before running the tool, because a
// store held elsewhere is refused.
class Consolidate : public ::testing::Test {
 protected:
  void SetUp() override { made_ = write_source_store(store_); }

  // The options are added after the caller's arguments, so the command word stays first. The model
  // must be the one the store was embedded with, which is why the test that re-embeds passes
  // another.
  tq::testing::ProgramRun consolidate(std::vector<std::string> args, const fs::path& model = tiny_model_path()) {
    args.insert(args.end(), {"--store-dir", store_.string(), "--model-path", model.string()});
    return run_tool("tavelquorn_consolidate", args);
  }
  // Joins the keys with commas as --keys expects them; repeats are kept, so a test can name a key
  // twice.
  std::string keys(std::initializer_list<ObjectKey> list) {
    std::string out;
    for (const ObjectKey& key : list) out += (out.empty() ? "" : ",") + key.to_string();
    return out;
  }
  // Opens the store just for this question and closes it on return, leaving it free for the next
  // run of the tool. A nil key means scratch, but it is also the answer when the key isn't found
  // or the store doesn't open; the latter is recorded as a failure.
  ObjectKey partition_of(const ObjectKey& key, const engine::SharedEmbedder& embedder) {
    auto store = engine::open_store(store_, embedder, engine::default_environment());
    EXPECT_TRUE(store.ok());
    return store.ok() ? (*store)->partition_of_key(key).value_or(ObjectKey{}) : ObjectKey{};
  }

  // Declared before store_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  tq::testing::TempDir dir_{fast_temp_prefix()};
  fs::path store_ = dir_.path() / "store";
  SourceStore made_;
};

// Covers command lines that must fail on their words alone. A wrong shape prints the usage and
// exits with 2; a bad option or value exits with 1 and ends in an error line.
TEST_F(Consolidate, UsageErrorsStopBeforeTheModelIsLoaded) {
  const std::string valid = ObjectKey::generate().to_string();
  // Some rows turn on a detail of the value. In `--keys --yes` the second word is taken as the
  // value of the first, and fails as a key for its length. 01ARZ3NDEKTSV4RRFFQ69G5FAU has the
  // right 26 characters, but U is not in the ULID alphabet.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string last_line;  // empty: the usage's own last line
  } cases[] = {
      {{}, 2, ""},
      {{"help"}, 2, ""},
      {{"list", "extra"}, 2, ""},
      {{"list", "--yes"}, 1, "Error: \"unknown option --yes for `list`\""},
      {{"apply", "--keys", valid}, 2, ""},
      {{"apply", "work"}, 2, ""},
      {{"apply", "work", "--store-dir=x", "--keys", valid}, 1, "Error: \"unknown option --store-dir=x for `apply`\""},
      {{"apply", "work", "--keys"}, 1, "Error: \"--keys requires a value\""},
      {{"apply", "work", "--keys", "--yes"}, 1,
       "Error: \"\\\"--yes\\\" isn't a valid ULID key (from `list`'s output): invalid length\""},
      {{"apply", "work", "--keys", " , ,"}, 1, "Error: \"--keys named no keys; nothing to do\""},
      {{"apply", "work", "--keys", "01ARZ3NDEKTSV4RRFFQ69G5FAU"}, 1,
       "Error: \"\\\"01ARZ3NDEKTSV4RRFFQ69G5FAU\\\" isn't a valid ULID key (from `list`'s output): invalid "
       "character\""},
      {{"apply", "all", "--keys", valid}, 1,
       "Error: \"\\\"all\\\" isn't a fixed partition; `apply` needs a specific partition (a display name, or "
       "id:<ulid>) to move these keys into, not a resolver keyword.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // The model path leads nowhere, so a run that tried to load the model first would end in a
    // different error.
    const auto run = run_tool("tavelquorn_consolidate", args, {{"TAVELQUORN_MODEL_PATH", "/nonexistent.gguf"}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err.find("loading embedder"), std::string::npos) << run.err;
    // The final newline is cut so that rfind finds the break before the last line: "a\nb\n"
    // becomes "a\nb" and yields "b". With a single line rfind gives npos, and adding 1 wraps to 0,
    // which keeps the whole text.
    const std::string err = run.err.substr(0, run.err.size() - 1);
    const std::string last = err.substr(err.rfind('\n') + 1);
    EXPECT_EQ(last, c.last_line.empty() ? "told to." : c.last_line) << run.err;
  }
  // Asked for, the usage is the answer.
  const auto help = run_tool("tavelquorn_consolidate", {"--help"}, {{"TAVELQUORN_MODEL_PATH", "/nonexistent.gguf"}});
  // Unlike the bare word `help`, which is a usage error, --help succeeds and writes to standard
  // output.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage") && help.out.ends_with("told to.\n")) << help.out;
}

TEST_F(Consolidate, ListShowsScratchOldestFirstWithTheReviewHint) {
  const auto run = consolidate({"list"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("6 live, user-authored object(s) in scratch:\n\n")) << run.out;
  const size_t kitten = run.out.find(made_.keys.at("kitten").to_string() + "  The kitten chased");
  const size_t weather = run.out.find(made_.keys.at("weather").to_string() + "  Heavy snow");
  ASSERT_NE(kitten, std::string::npos) << run.out;
  // Compares two orders instead of fixing one: whichever key is smaller must be listed first.
  // ULIDs made within the same millisecond need not sort in the order they were made.
  EXPECT_EQ(kitten < weather, made_.keys.at("kitten") < made_.keys.at("weather"));
  EXPECT_NE(run.out.find(made_.long_memory[0].to_string() + "  the river flows past the old mill"),
            std::string::npos);
  // This memory already sits in a partition, so it is not scratch and must not be listed.
  EXPECT_EQ(run.out.find(made_.keys.at("in-work").to_string()), std::string::npos);
  EXPECT_NE(run.out.find("\u2026\n"), std::string::npos) << "a long piece is cut at 100 characters";
  EXPECT_TRUE(run.out.ends_with("(dry run by default; add --yes once the preview looks right).\n"));
}

// What the listing counts is what it shows, and only what a person still
// has to place: a version another one replaced and an assistant's guess
// that waits in the inbox are neither counted nor listed.
TEST_F(Consolidate, ListLeavesOutReplacedVersionsAndPendingGuesses) {
  // Declared outside the block below because the keys are needed after the store has been closed.
  ObjectKey replaced;
  ObjectKey current;
  ObjectKey guess;
  {
    auto opened = engine::open_store(store_, tiny_embedder(), engine::default_environment());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    engine::Store& store = **opened;
    // Embeds the text and saves it as the store's own callers would, with pieces and vectors from
    // the same embedding. The texts are short, so the first key stands for the whole memory.
    const auto remember = [&store](const std::string& text, std::optional<ObjectKey> supersedes, bool pending) {
      auto embedded = store.embedder_handle()->embed_memory_text(text);
      EXPECT_TRUE(embedded.ok());
      engine::RememberRequest request;
      request.text = text;
      request.supersedes = supersedes;
      request.pending = pending;
      auto saved = store.remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors),
                                          std::nullopt, std::nullopt);
      EXPECT_TRUE(saved.ok()) << saved.error().to_string();
      return saved.ok() ? saved->keys.front() : ObjectKey{};
    };
    replaced = remember("The dentist is on Mondays.", std::nullopt, false);
    // Passing the first key as superseded is what turns the earlier memory into a replaced
    // version.
    current = remember("The dentist moved to Tuesdays.", replaced, false);
    guess = remember("The user seems to prefer tea.", std::nullopt, true);
  }
  const auto run = consolidate({"list"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The source store has 6 such objects and three were added; the replaced version and the pending
  // guess don't count, so 6 + 3 - 2 = 7.
  EXPECT_TRUE(run.out.starts_with("7 live, user-authored object(s) in scratch:\n\n")) << run.out;
  EXPECT_NE(run.out.find(current.to_string() + "  The dentist moved to Tuesdays.\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(replaced.to_string()), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(guess.to_string()), std::string::npos) << run.out;
  size_t listed = 0;
  std::istringstream lines(run.out);
  // An entry is a 26-character key, two blanks and then text, so the blanks stand at positions 26
  // and 27. The size is tested first because compare throws when its start lies beyond the end of
  // a short line.
  for (std::string line; std::getline(lines, line);) listed += line.size() > 28 && line.compare(26, 2, "  ") == 0;
  EXPECT_EQ(listed, 7u) << run.out;
}

// A memory's text may hold anything an assistant sent: the preview shows
// its control characters escaped, never raw on the terminal.
TEST_F(Consolidate, ListShowsControlCharactersEscaped) {
  ObjectKey evil;
  {
    auto opened = engine::open_store(store_, tiny_embedder(), engine::default_environment());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    evil = save(**opened, "Evil\x1b[31mRed\rback\nnext", std::nullopt);
  }
  const auto run = consolidate({"list"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(evil.to_string() + "  Evil\\u{1b}[31mRed\\u{d}back next\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

// Runs the same key list three times: as a preview, with --yes, and once more when nothing is left
// to move. Checking the partition after each of the first two shows that only --yes writes.
TEST_F(Consolidate, DryRunShowsTheMoveAndYesWritesIt) {
  const ObjectKey kitten = made_.keys.at("kitten");
  const ObjectKey first_piece = made_.long_memory.front();
  // The kitten is named twice on purpose: it must be counted and moved once. Of the long memory
  // just the first piece is named.
  const std::string named = keys({first_piece, kitten, kitten});

  const auto dry = consolidate({"apply", "work", "--keys", named});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // One for the kitten plus each piece of the long memory, including those that were not named.
  const size_t moving = 1 + made_.long_memory.size();
  EXPECT_TRUE(dry.out.starts_with("Dry run: " + std::to_string(moving) + " key(s) would move into partition \"work\":\n"))
      << dry.out;
  // Starts at 1 because piece 0 was named itself; the note about moving along belongs to the
  // pieces that were pulled in.
  for (size_t i = 1; i < made_.long_memory.size(); ++i)
    EXPECT_NE(dry.out.find("  " + made_.long_memory[i].to_string() + " (piece of the long memory " +
                           first_piece.to_string() + " is part of; moves with it)\n"),
              std::string::npos)
        << dry.out;
  EXPECT_NE(dry.out.find("  " + kitten.to_string() + "\n"), std::string::npos);
  EXPECT_TRUE(dry.out.ends_with("\nNo edge violations; re-run with --yes to apply.\n"));
  EXPECT_TRUE(partition_of(kitten, tiny_embedder()).is_nil()) << "a dry run moves nothing";

  const auto applied = consolidate({"apply", "work", "--keys", named, "--yes"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  // Both numbers count the widened list, not the words typed after --keys.
  EXPECT_EQ(applied.out, "Moved " + std::to_string(moving) + " of " + std::to_string(moving) +
                             " named key(s) into partition \"work\".\n");
  EXPECT_EQ(partition_of(kitten, tiny_embedder()), made_.partition);
  for (const ObjectKey& piece : made_.long_memory) EXPECT_EQ(partition_of(piece, tiny_embedder()), made_.partition);

  // Repeating a finished move is a success with its own message, so a script can run the command
  // again.
  const auto again = consolidate({"apply", "work", "--keys", named, "--yes"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "None of the named keys need to move into \"work\" already; nothing to do.\n");
}

TEST_F(Consolidate, AMoveInAStoreWithSyncOnIsJournaledForTheOtherComputers) {
  {
    // Turns sync on in the store before the tool runs. The block's end closes the store, which the
    // tool needs to open for itself.
    engine::StoreEnvironment env = engine::default_environment();
    env.open_sync_state = sync::sync_state_opener();
    auto store = engine::open_store(store_, tiny_embedder(), env);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    ASSERT_TRUE(sync::ensure_sync(**store, false).ok());
  }
  // Reads the journal from its file rather than through a store, so it can be called around the
  // tool's run without holding the store.
  const auto journaled = [&] {
    auto lines = sync::read_sync_journal(sync::journal_path(store_), store::FileSystem::real());
    EXPECT_TRUE(lines.ok());
    return lines.ok() ? *lines : std::vector<records::JournalLine>{};
  };
  // Turning sync on may already have written lines, so the move is measured against this count
  // instead of an empty journal.
  const size_t seeded = journaled().size();
  const ObjectKey kitten = made_.keys.at("kitten");
  const auto applied = consolidate({"apply", "work", "--keys", kitten.to_string(), "--yes"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const std::vector<records::JournalLine> after = journaled();
  // This check also guards the next one: without a new line, back() could be an older entry about
  // the same memory.
  ASSERT_GT(after.size(), seeded);
  EXPECT_EQ(after.back().id, kitten.to_string());
}

// A move may not separate two linked memories. Naming one end of the link alone must refuse the
// whole batch, whether it is a dry run or not.
TEST_F(Consolidate, AnEdgeLeftBehindRefusesTheBatchEvenWithYes) {
  ObjectKey linked;
  {
    auto store = engine::open_store(store_, tiny_embedder(), engine::default_environment());
    ASSERT_TRUE(store.ok());
    const std::string text = "Notes that build on the quarterly planning.";
    auto embedded = tiny_embedder()->embed_memory_text(text);
    ASSERT_TRUE(embedded.ok());
    engine::RememberRequest request;
    request.text = text;
    // The link runs from the new memory to the kitten, which stays in scratch and is left out of
    // --keys below.
    request.relations = {{"relates_to", made_.keys.at("kitten")}};
    auto saved = (*store)->remember_chunked(request, std::move(embedded->pieces), std::move(embedded->vectors),
                                            ObjectKey{}, std::nullopt);
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    linked = saved->keys.front();
  }
  // The dry run goes first, but neither run may change the store, so both see the same state and
  // must give the same report.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    std::vector<std::string> args = {"apply", "work", "--keys", linked.to_string()};
    if (yes) args.push_back("--yes");
    const auto run = consolidate(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Refusing the whole batch; 1 edge(s) would be stranded outside \"work\":\n  " +
                           linked.to_string() + " -> " + made_.keys.at("kitten").to_string() +
                           " (neighbor belongs to a different partition and isn't in this batch's key list)\n"
                           "Nothing was moved. Add the missing neighbor(s) to --keys, or move them first in their "
                           "own batch, then re-run.\n"),
              std::string::npos)
        << run.err;
    // The refusal is a report of its own, without the "Error: " prefix that the usage errors
    // carry, though the exit code is also 1.
    EXPECT_EQ(run.err.find("Error: "), std::string::npos);
  }
  // Checked after both runs, so it would catch a move made by either.
  EXPECT_TRUE(partition_of(linked, tiny_embedder()).is_nil());
}

TEST_F(Consolidate, AReembeddedLongMemoryStillMovesWhole) {
  // The demo model is a file that may not be present, so its absence skips the test instead of
  // failing it.
  if (!fs::exists(demo_embedder_path())) GTEST_SKIP() << "no demo embedder";
  const auto reembedded =
      run_tool("tavelquorn_reembed", {store_.string()}, {{"TAVELQUORN_MODEL_PATH", demo_embedder_path().string()}});
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  // The last piece is named here, where the dry run test names the first: any one of these must
  // bring the whole group along. The count in the output proves it, since one key was named and
  // all pieces are reported moved.
  const auto applied =
      consolidate({"apply", "work", "--keys", made_.long_memory.back().to_string(), "--yes"}, demo_embedder_path());
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, "Moved " + std::to_string(made_.long_memory.size()) + " of " +
                             std::to_string(made_.long_memory.size()) + " named key(s) into partition \"work\".\n");
}

// A folder that is not there holds no store to review or move in: both
// forms refuse it as the usage report does, before the model is loaded,
// and make nothing there, whether it was named or is the default one.
TEST_F(Consolidate, AFolderThatDoesNotExistIsRefusedAndLeftUnmade) {
  // Two levels are missing, so the check at the end of the loop can look for the upper one and
  // also notice a path that was made only in part.
  const fs::path missing = dir_.path() / "typo" / "store";
  const std::string refusal = "Error: \"there is no store at " + missing.string() +
                              ": the folder doesn't exist (TavelQuorn makes it when it first starts there; "
                              "--store-dir names another store)\"";
  const std::string valid = ObjectKey::generate().to_string();
  for (const std::vector<std::string>& form : {std::vector<std::string>{"list"},
                                              std::vector<std::string>{"apply", "work", "--keys", valid}}) {
    SCOPED_TRACE(form.front());
    for (const bool named : {true, false}) {
      SCOPED_TRACE(named ? "--store-dir" : "the default folder");
      std::vector<std::string> args = form;
      if (named) args.insert(args.end(), {"--store-dir", missing.string()});
      args.insert(args.end(), {"--model-path", tiny_model_path().string()});
      // The variable is set in both runs; without --store-dir it is what makes the missing folder
      // the default one.
      const auto run = run_tool("tavelquorn_consolidate", args, {{"TAVELQUORN_DIR", missing.string()}});
      EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      // The refusal must be the last line of the error output, and may be the only one.
      EXPECT_TRUE(run.err.ends_with("\n" + refusal + "\n") || run.err == refusal + "\n") << run.err;
      EXPECT_EQ(run.err.find("loading embedder"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(dir_.path() / "typo"));
    }
  }
}

// The test process holds the store while the tool runs. The tool must get as far as opening it,
// then fail with a message that says who has it.
TEST_F(Consolidate, AnotherHolderOfTheStoreIsNamed) {
  // Has to stay in scope until the tool has finished; closing it earlier would let the listing
  // succeed.
  auto held = engine::open_store(store_, tiny_embedder(), engine::default_environment());
  ASSERT_TRUE(held.ok());
  const auto run = consolidate({"list"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("[tavelquorn_consolidate] opening store at"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(store_.string() + " is held by "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tq::maintenance::testing
