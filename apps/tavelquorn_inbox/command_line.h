// tavelquorn_inbox's command grammar: the subcommand, the options that
// follow it (--limit, --store-dir, --model-path, --all), the positional
// rules of each subcommand and the usage text. Pure: reads only the words
// it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::inbox {

namespace fs = std::filesystem;

struct InboxOptions {
  std::optional<uint64_t> limit;
  std::optional<fs::path> store_dir;
  std::optional<fs::path> model_path;
  bool all = false;
  std::vector<std::string> positionals;
};

// The words after the subcommand, left to right; a later option replaces an
// earlier one. The error is the failure text.
Result<InboxOptions, std::string> parse_inbox_options(const std::vector<std::string>& words);

// What approve or reject acts on: every pending memory, or one id as typed.
struct DecideTarget {
  bool all = false;
  std::string id;
};
Result<DecideTarget, std::string> resolve_decide_target(const InboxOptions& options);

// The usage text, lines ending in line feeds; `program` as invoked.
std::string usage_text(const std::string& program);

}  // namespace tq::inbox
