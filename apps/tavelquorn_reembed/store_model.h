// `tavelquorn_reembed --model-of <store folder>`: which model file opens a
// store as it stands, found as the daemon looks for it when a start is
// refused and as a restore does: the model the daemon is given
// (TAVELQUORN_MODEL_PATH, the client configuration's, the shipped
// model.gguf) when its id is the one the store's segments were written
// with, else the first file with that id beside it, in the models folder,
// beside the shipped model or where the store and the originals its
// re-embeds kept noted their models. For scripts/install, which records
// the model the daemons of AI clients' entries run with. Reads the store's
// segment headers and hashes the candidate files; changes nothing.
#pragma once

#include <filesystem>
#include <ostream>

namespace tq::reembed {

// The file's path on `out` (exit code 0); nothing there for a store that
// holds no segment yet, which any model opens, said on `err` (0); and when
// no file found carries the store's model, the model's id, where it was
// looked for and the commands that mend it as the last line of `err` (1).
int print_store_model(const std::filesystem::path& store, std::ostream& out, std::ostream& err);

}  // namespace tq::reembed
