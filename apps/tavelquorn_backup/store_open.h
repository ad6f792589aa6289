// What both the direct snapshot and the restore do before they touch a
// store: resolve and load the embedding model in this process, with the
// progress line and the messages the tool shows for it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "command_line.h"
#include "engine/embedder_handle.h"

namespace tq::backup_tool {

// The model named on the command line, else the one every program of the
// system resolves; the error says how to name one.
Result<std::string, ToolError> resolve_model(const std::optional<std::string>& given);

// Writes "[tavelquorn_backup] loading embedder from <path>..." and loads it.
Result<engine::SharedEmbedder, ToolError> load_embedder(const std::string& model_path, std::ostream& err);

}  // namespace tq::backup_tool
