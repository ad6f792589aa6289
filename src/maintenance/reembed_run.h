// One re-embedding run, step by step on the calling thread: lock the source,
// load the new model, read the source whole, write the migration folder,
// carry the side files, note the new model's file, verify, swap. A swap an
// earlier run was stopped in is finished (or undone) first, before the lock
// and the model; finishing one needs no model named, since the swapped-in
// store's note names the one it was written with. When the source path then holds the copy an earlier run
// swapped in, that run's work ends this one only if the copy's segments were
// written with the model asked for now; a copy of another model is
// re-embedded like any store. Progress goes to the log, one line per step;
// the first failure ends the run with its message. The steps are named so
// that a crash test can stop the run at each one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "base/result.h"
#include "engine/embedder_handle.h"
#include "store/file_system.h"

namespace tq::maintenance {

enum class ReembedStep : uint8_t {
  kLocked,
  kSourceRead,
  kGroupWritten,  // once per write group of the new store
  kWritten,
  kFilesCarried,
  kVerified,
  kStandInAside,  // a stand-in holds the aside name; the original is still at the source path
  kNamedAside,    // the original holds the aside name, the stand-in the source path
  kCopyInPlace,   // the migrated store holds the source path, the stand-in the migration path
  kSwapped,       // the stand-in is gone
};

using EmbedderLoader = std::function<EngineResult<engine::SharedEmbedder>(const std::filesystem::path& model)>;

struct ReembedRequest {
  std::string source_argument;
  std::optional<std::string> model_path;  // TAVELQUORN_MODEL_PATH; none: only finish a swap
  EmbedderLoader load_embedder;
  std::function<uint64_t()> now_unix_ms;  // empty: the system clock
  std::function<void(ReembedStep)> at_step;
  store::FileSystem* file_system = nullptr;  // none: the real one
};

// `source` is the store's own folder: a store reached through a symbolic
// link is re-embedded where the link leads, so the original is kept beside
// it on the same disk and the link serves the migrated store. `model` is
// the model file the store at `source` is written with now: the one asked
// for, or, when a run named none only finished the swap an earlier run was
// stopped in, the one the swapped-in store's note names.
struct ReembedDone {
  std::filesystem::path source;
  std::filesystem::path aside;
  std::filesystem::path model;
};

Result<ReembedDone, Error> run_reembed(const ReembedRequest& request);

}  // namespace tq::maintenance
