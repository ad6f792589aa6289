// What the daemons that AI clients start run a re-embedded store with. Their
// entries pass no TAVELQUORN_MODEL_PATH, so such a daemon takes the model
// this system's Claude Desktop entry names, else the model.gguf the install
// keeps beside the programs; after a re-embed of a store they serve (the one
// a client's start reaches by itself, or one an entry names as
// TAVELQUORN_DIR), that link beside this program and beside the installed
// programs (~/.local/lib/tavelquorn, when this program is the build's) is
// pointed at the new model (a model.gguf that is not a link is the person's
// and stays), and what still names another model is said. A store no entry
// serves leaves the link to the clients of the one they do. Reads the
// clients' configuration files and the two program folders; writes only
// those links.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tq::reembed {

// The lines that say what was recorded for `store`, now embedded by
// `model`, or what still stands in the way; none when no AI client's entry
// serves `store` or they already run with `model`.
std::vector<std::string> record_model_for_clients(const std::filesystem::path& store,
                                                  const std::filesystem::path& model);

}  // namespace tq::reembed
