// Small helpers of the source reader tests: files written and read whole,
// ZIP archives built in memory, programs run with their output captured, and
// the Office fixtures that LibreOffice converts once per test run.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_contents.h"

namespace tq::sources::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes);
using tq::testing::file_text;

// A ZIP archive holding the entries in the given order (deflated).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// Runs a shell-free command line (argv) with the environment given extra
// entries; gives its exit code and standard output.
struct RunResult {
  int code = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::map<std::string, std::string>& env = {});
bool have_program(const std::string& name);

// The folder where LibreOffice's conversions of data/<name>.f* land (docx,
// pptx, xlsx); none when LibreOffice is missing.
std::optional<std::filesystem::path> office_fixtures();

std::filesystem::path data_dir();

}  // namespace tq::sources::testing

#include "sources/source_records.h"

namespace tq::sources::testing {
// Scan settings whose folder walk lists every regular file below the root
// (relative paths joined with "/", sorted byte-wise): what the kinds' file
// listing needs of ingest's walk.
ScanSettings walk_settings(std::vector<std::string> kind_options = {});
}  // namespace tq::sources::testing
