// What both the direct snapshot and the restore do before they touch a
// store: resolve and load the embedding model in this process, with the
// progress line and the messages the tool shows for it, and find the model
// file a store was written with where the store's daemon would look.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "command_line.h"
#include "engine/embedder_handle.h"
#include "engine/open_store.h"

namespace tq::backup_tool {

// The model named on the command line, else the one every program of the
// system resolves; the error says how to name one.
Result<std::string, ToolError> resolve_model(const std::optional<std::string>& given);

// The model file that carries `model`, looked for as the daemon of
// `store_dir` does when a start with another model is refused: beside
// `given` (not `given` itself), in the usual places, and where the store
// folder and the originals its re-embeds kept noted their models.
std::optional<std::filesystem::path> model_file_for(const engine::WrittenModel& model,
                                                    const std::filesystem::path& given,
                                                    const std::filesystem::path& store_dir);

// A path as messages show it.
std::string shown(const std::filesystem::path& path);

// "another embedding model (id <hex>, <n> dimensions)"
std::string other_model_text(const engine::WrittenModel& model);

// Writes "[tavelquorn_backup] loading embedder from <path>..." and loads it.
Result<engine::SharedEmbedder, ToolError> load_embedder(const std::string& model_path, std::ostream& err);

}  // namespace tq::backup_tool
