// The output of `git log` as the git-history kind reads it: the bytes made
// UTF-8 as the command's reader makes them, then cut into commits (fields
// between NUL bytes, the changed paths one a line) and each written as its
// member's text.
//
// What must hold: every commit's hash is a hex object name found in the
// output; its text is UTF-8, opens with its subject heading, names the
// hash's first twelve digits and shows the commit's time when it has one;
// no more commits come out than the output has records.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fts/utf8.h"
#include "fuzz/common/fuzz_check.h"
#include "sources/git_history.h"

namespace {

bool is_hex_name(std::string_view hash) {
  return hash.size() >= 7 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output = tq::fts::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto commits = tq::sources::commit_text(output);
  const size_t records = static_cast<size_t>(std::count(output.begin(), output.end(), '\0')) / 7 + 1;
  TQ_FUZZ_CHECK(commits.size() <= records, "more commits than records");
  for (const auto& commit : commits) {
    TQ_FUZZ_CHECK(is_hex_name(commit.hash), "a commit's hash is not a hex object name");
    TQ_FUZZ_CHECK(output.find(commit.hash) != std::string::npos, "a hash that is not in the output");
    TQ_FUZZ_CHECK(tq::base::is_valid_utf8(commit.text), "a commit's text is not UTF-8");
    TQ_FUZZ_CHECK(commit.text.starts_with("# "), "a commit's text does not open with its subject");
    TQ_FUZZ_CHECK(commit.text.find("Commit: " + commit.hash.substr(0, 12) + "\n") != std::string::npos,
                  "a commit's text does not name its hash");
    if (commit.source_date_ms) {
      TQ_FUZZ_CHECK(commit.text.find("\nDate: ") != std::string::npos, "a commit's time is not shown");
    }
  }
  return 0;
}
