/*
 * Reads and replaces the run state record through the caller's file system object, turning any
 * failed read into a default state and ignoring a failed write.
 */
#include "local_state/run_state_file.h"

#include <string>

#include "base/text.h"
#include "store/replaced_file.h"

namespace tq::daemon {

records::RunState read_run_state(const std::filesystem::path& store_folder, store::FileSystem& files) {
  auto text = store::read_whole_text(store_folder / records::kRunStateFile, files);
  // The order matters: the text is examined only once the read is known to have succeeded, and
  // parsed only once it is valid UTF-8.
  if (!text.ok() || !base::is_valid_utf8(*text)) return records::RunState{};
  auto state = records::read_run_state_text(*text);
  if (!state.ok()) return records::RunState{};
  return std::move(state).value();
}

void write_run_state(const std::filesystem::path& store_folder, const records::RunState& state,
                     store::FileSystem& files) {
  (void)store::replace_whole_file_with(store_folder, records::kRunStateFile, records::write_run_state_text(state),
                                       files);
}

}  // namespace tq::daemon
