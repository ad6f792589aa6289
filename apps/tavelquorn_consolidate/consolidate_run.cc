/*
 * Runs the two forms of the tool: one prints the memories in scratch, the other moves named keys
 * into a partition or shows what would move. consolidate_main picks the flow by the subcommand
 * word; each flow parses its options, finds the model path, opens the store and then works on it
 * in this process. Errors travel upward as Failure values whose text is ready to print, and `fail`
 * turns one into the exit code. The store stays open until its flow returns. Result lines go to
 * standard output, refusals and errors to standard error.
 */
#include "consolidate_run.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/absent_store.h"
#include "base/log.h"
#include "base/text.h"
#include "base/usage_refusal.h"
#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "engine/open_store.h"
#include "sync/sync_state.h"
#include "engine/partitions/partition_scope.h"
#include "models/llama_embedder.h"
#include "store/held_store_text.h"
#include "models/worker_models.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::consolidate {

namespace fs = std::filesystem;

namespace {

// What ends a run: already in the form the "Error: " line shows.
struct Failure {
  std::string shown;
};
// Callers pass plain text, since the quoting happens here. An engine error takes the other helper,
// whose debug form already quotes its payload; sending that through here would quote it twice.
Failure message_failure(const std::string& message) { return Failure{base::debug_quoted(message)}; }
Failure engine_failure(const EngineError& error) { return Failure{engine_error_debug(error)}; }

int fail(const Failure& failure) {
  std::cerr << "Error: " << failure.shown << "\n";
  return 1;
}

// Declared early because refuse_options needs it. The default stream may stand only in this
// declaration, not again in the definition.
void print_usage(const std::string& program, std::ostream& out = std::cerr);

// An option the form does not take, or one without its value.
int refuse_options(const std::string& program, const std::string& reason) {
  // base::refuse_usage takes the usage as text, so it is printed into a string first.
  std::ostringstream usage;
  print_usage(program, usage);
  return base::refuse_usage(std::cerr, usage.str(), reason, base::kFailureExitCode);
}

// The runs of blanks line up the two descriptions: after the program name, " list" has 5
// characters plus 43 blanks, and the apply form 41 plus 7, both 48. Changing either form's text
// means adjusting its count.
void print_usage(const std::string& program, std::ostream& out) {
  out << "Usage (every form takes an optional --store-dir <dir>, defaulting to the same \n"
      << "location tavelquorn_stdio/the tray use, and an optional --model-path <path>, defaulting to \n"
      << "the same resolution tavelquorn_stdio/the tray use):\n"
      << "  " << program << " list" << std::string(43, ' ')
      << "list scratch's live, user-authored objects for review\n"
      << "  " << program << " apply <partition> --keys <ulid,ulid,...>" << std::string(7, ' ')
      << "restamp exactly those keys into <partition>; dry run by default, add --yes to apply\n"
      << "\n"
      << "There is no classifier here and never will be by default; `list` shows every \n"
      << "candidate's own content so a human decides; `apply` only ever moves the keys it's \n"
      << "told to.\n";
}

// The command line wins over the model the daemon's lookup finds. Neither path is tried here; a
// file that does not load is reported by open_store_for_consolidation.
Result<fs::path, Failure> consolidation_model_path(const ConsolidateOptions& options) {
  if (options.model_path) return *options.model_path;
  if (std::optional<fs::path> path = daemon::model_path()) return *path;
  return make_err(message_failure(
      "couldn't determine the embedder's GGUF file path; set TAVELQUORN_MODEL_PATH, pass --model-path <path>, or "
      "place model.gguf where the packaged app bundles it"));
}

// Goes from the cheap check to the costly steps: the folder must exist before the model is loaded,
// and the embedder must be loaded before the store can be opened with it. The caller owns the
// returned store, and destroying it ends its use.
Result<std::unique_ptr<engine::Store>, Failure> open_store_for_consolidation(const fs::path& dir,
                                                                              const fs::path& model) {
  // Opening a folder that is not there would make an empty store in it.
  if (std::optional<std::string> absent = base::absent_store_text(dir)) return make_err(message_failure(*absent));
  base::log_line("loading embedder from {}...", model.string());
  auto loaded = models::LlamaEmbedder::load(model);
  if (!loaded.ok())
    return make_err(message_failure("failed to load embedder from " + model.string() + ": " + loaded.error().message()));
  base::log_line("opening store at {}...", dir.string());
  // With the store's sync state, so the moves are journaled for the
  // account's other computers as the daemon's own would be.
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync::sync_state_opener();
  auto opened =
      engine::open_store(dir, runtime_bridge::share_embedder(models::Embedder(std::move(loaded).value())), env);
  if (!opened.ok()) {
    const EngineError& error = opened.error();
    // A store held elsewhere gets a text of its own instead of the general "failed to open"
    // message.
    if (error.is(EngineError::Kind::StoreLocked)) {
      return make_err(message_failure(store::held_store_text(dir, "consolidation")));
    }
    return make_err(message_failure("failed to open " + dir.string() + ": " + error.message()));
  }
  return std::move(opened).value();
}

// One line of the listing: a memory's key and the start of its text.
struct ScratchLine {
  ObjectKey key;
  std::string preview;
};

// Scratch's current memories that people and AI clients saved, oldest
// first, as the listing of memories reads them: a version another one
// replaced and an assistant's guess still waiting for review are not among
// them, and connector pieces never are.
EngineResult<std::vector<ScratchLine>> list_scratch_candidates(const engine::Store& store) {
  engine::RecallFilter scratch;
  scratch.scope = engine::ScopeUser{};
  // A default-constructed key selects scratch here. apply_flow falls back to the same key when a
  // resolved scope names no partition, so the two must stay alike.
  scratch.partition = ObjectKey{};
  constexpr uint64_t kPage = 500;
  std::vector<ScratchLine> lines;
  std::optional<ObjectKey> after;
  // The first call has no cursor, so the test comes after the body. Each page's cursor feeds the
  // next call, and a page without one ends the loop; with full pages, 1200 memories take three
  // calls of 500, 500 and 200. An error on a later page drops the lines gathered so far.
  do {
    TQ_ASSIGN_OR_RETURN(engine::MemoryPage page, store.list_memories(scratch, {}, kPage, false, after));
    for (const engine::MemoryObject& memory : page.memories) {
      lines.push_back(ScratchLine{memory.key, preview_text(memory.text)});
    }
    after = page.next_cursor;
  } while (after);
  return lines;
}

// Reads and prints without moving anything. An empty scratch is a success with exit code 0, not an
// error.
int list_flow(const std::string& program, std::span<const std::string> rest) {
  auto options = parse_consolidate_options(rest, "list", kListOptions);
  if (!options.ok()) {
    return refuse_options(program, options.error());
  }
  // `list` takes no positional words, so a stray one ends the run before the model is loaded.
  if (!options->positional.empty()) {
    print_usage(program);
    return 2;
  }
  const fs::path dir = options->store_dir.value_or(daemon::shell_data_dir());
  auto model = consolidation_model_path(*options);
  if (!model.ok()) return fail(model.error());
  auto store = open_store_for_consolidation(dir, *model);
  if (!store.ok()) return fail(store.error());

  auto candidates = list_scratch_candidates(**store);
  if (!candidates.ok()) return fail(engine_failure(candidates.error()));
  if (candidates->empty()) {
    std::cout << "Scratch has no live, user-authored objects left to review.\n";
    return 0;
  }
  std::cout << candidates->size() << " live, user-authored object(s) in scratch:\n\n";
  for (const ScratchLine& line : *candidates) std::cout << line.key.to_string() << "  " << line.preview << "\n";
  std::cout << "\nReview the above, then run:\n"
      << "  tavelquorn_consolidate apply <partition> --keys <comma-separated ulids from above>\n"
      << "(dry run by default; add --yes once the preview looks right).\n";
  return 0;
}

// Checks all that can be judged from the arguments before opening the store, so a mistyped key
// costs no model load. The partition name has to wait, since resolving it needs the open store's
// partitions. Misuse of the form returns 2, while a bad key, a failed open or a refused move
// returns 1.
int apply_flow(const std::string& program, std::span<const std::string> rest) {
  auto options = parse_consolidate_options(rest, "apply", kApplyOptions);
  if (!options.ok()) {
    return refuse_options(program, options.error());
  }
  if (options->positional.size() != 1) {
    print_usage(program);
    return 2;
  }
  if (!options->keys) {
    std::cerr << "`apply` requires --keys <comma-separated ulids>\n\n";
    print_usage(program);
    return 2;
  }
  const fs::path dir = options->store_dir.value_or(daemon::shell_data_dir());
  auto model = consolidation_model_path(*options);
  if (!model.ok()) return fail(model.error());
  const std::string& partition = options->positional.front();
  const std::string quoted = base::debug_quoted(partition);
  // Compared exactly, so just these two lower-case words are caught here; other names go on to
  // resolve_partition_scope.
  if (partition == "all" || partition == "current")
    return fail(message_failure(quoted +
                                " isn't a fixed partition; `apply` needs a specific partition (a display name, or "
                                "id:<ulid>) to move these keys into, not a resolver keyword."));
  auto keys = parse_key_list(*options->keys);
  if (!keys.ok()) return fail(message_failure(keys.error()));
  // parse_key_list skips empty pieces, so a value such as "," parses without error yet yields no
  // keys.
  if (keys->empty()) return fail(message_failure("--keys named no keys; nothing to do"));

  auto store = open_store_for_consolidation(dir, *model);
  if (!store.ok()) return fail(store.error());
  auto scope = engine::resolve_partition_scope((*store)->partitions(), partition);
  if (!scope.ok()) return fail(engine_failure(scope.error()));
  const ObjectKey target = scope->partition.value_or(ObjectKey{});
  // The last argument asks for a dry run, so it is the inverse of --yes. Preview and real move
  // share this one call, and the code below only reports its outcome.
  auto outcome = (*store)->partitions().plan_move(*keys, target, !options->yes);
  if (!outcome.ok()) return fail(engine_failure(outcome.error()));

  // Must come before the other reports: one stranded edge refuses the batch in a dry run as well
  // as with --yes. Each line names the key to be moved and the neighbor that would stay behind.
  if (!outcome->violations.empty()) {
    std::cerr << "Refusing the whole batch; " << outcome->violations.size()
              << " edge(s) would be stranded outside " << quoted << ":\n";
    for (const engine::StrandedEdge& edge : outcome->violations)
      std::cerr << "  " << edge.key.to_string() << " -> " << edge.neighbor.to_string()
                << " (neighbor belongs to a different partition and isn't in this batch's key list)\n";
    std::cerr << "Nothing was moved. Add the missing neighbor(s) to --keys, or move them first in their own batch, "
                 "then re-run.\n";
    return 1;
  }
  if (outcome->to_move.empty()) {
    std::cout << "None of the named keys need to move into " << quoted << " already; nothing to do.\n";
    return 0;
  }
  // By now plan_move has done its work, so this branch prints the counts and changes nothing.
  if (options->yes) {
    std::cout << "Moved " << outcome->moved << " of " << outcome->to_move.size() << " named key(s) into partition "
              << quoted << ".\n";
    return 0;
  }
  std::cout << "Dry run: " << outcome->to_move.size() << " key(s) would move into partition " << quoted << ":\n";
  for (const ObjectKey& key : outcome->to_move) {
    std::cout << "  " << key.to_string();
    // to_move can hold pieces that come along with a long memory. A key found in `pieces` is
    // printed with the memory that pulled it in, so the user can tell why it is listed; other keys
    // are printed bare.
    auto pulled = std::find_if(outcome->pieces.begin(), outcome->pieces.end(),
                               [&](const engine::PulledPiece& p) { return p.piece == key; });
    if (pulled != outcome->pieces.end())
      std::cout << " (piece of the long memory " << pulled->pulled_by.to_string() << " is part of; moves with it)";
    std::cout << "\n";
  }
  std::cout << "\nNo edge violations; re-run with --yes to apply.\n";
  return 0;
}

}  // namespace

// Expects the program's own name in args[0] and the subcommand in args[1]. Asking for help prints
// the usage to standard output and returns 0; a missing or unknown subcommand prints it to
// standard error and returns 2.
int consolidate_main(const std::vector<std::string>& args) {
  const std::string program = "tavelquorn_consolidate";
  if (args.size() < 2) {
    print_usage(program);
    return 2;
  }
  base::set_log_tag("tavelquorn_consolidate");
  const std::string& word = args[1];
  // The size check above guarantees two elements, so with no further arguments this is an empty
  // span. It views `args`, which must outlive the flow.
  const std::span<const std::string> rest(args.begin() + 2, args.end());
  if (word == "-h" || word == "--help") {
    print_usage(program, std::cout);
    return 0;
  }
  if (word == "list") return list_flow(program, rest);
  if (word == "apply") return apply_flow(program, rest);
  std::cerr << "unknown subcommand " << base::debug_quoted(word) << "\n\n";
  print_usage(program);
  return 2;
}

}  // namespace tq::consolidate
