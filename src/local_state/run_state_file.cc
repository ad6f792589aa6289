#include "local_state/run_state_file.h"

#include <span>
#include <string>

#include "base/text.h"
#include "store/replaced_file.h"

namespace tq::daemon {

records::RunState read_run_state(const std::filesystem::path& store_folder, store::FileSystem& files) {
  auto bytes = store::read_whole_file(store_folder / records::kRunStateFile, files);
  if (!bytes) return records::RunState{};
  const std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return records::RunState{};
  auto state = records::read_run_state_text(text);
  if (!state.ok()) return records::RunState{};
  return std::move(state).value();
}

void write_run_state(const std::filesystem::path& store_folder, const records::RunState& state,
                     store::FileSystem& files) {
  const std::string text = records::write_run_state_text(state);
  (void)store::replace_whole_file(
      store_folder, records::kRunStateFile,
      [&](store::WritableFile& file) {
        return store::write_all_at(file, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      },
      files);
}

}  // namespace tq::daemon
