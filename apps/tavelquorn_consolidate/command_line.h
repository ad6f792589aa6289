// The consolidation tool's command line: the options after the subcommand
// word, the key list of `apply`, and the two ways a failure is shown (a
// message of this program quoted, an engine error in its debug form).
// Pure functions over texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "base/result.h"

namespace tq::consolidate {

struct ConsolidateOptions {
  std::vector<std::string> positional;
  std::optional<std::filesystem::path> store_dir;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::string> keys;
  bool yes = false;
};

inline constexpr std::string_view kListOptions[] = {"--store-dir", "--model-path"};
inline constexpr std::string_view kApplyOptions[] = {"--store-dir", "--model-path", "--keys", "--yes"};

// Options take the next argument whatever it looks like; a later value
// replaces an earlier one; an unknown "--" argument is refused.
Result<ConsolidateOptions, std::string> parse_consolidate_options(std::span<const std::string> args,
                                                                  std::string_view subcommand,
                                                                  std::span<const std::string_view> allowed);

// The --keys value split at commas, each piece trimmed, empty ones skipped,
// each parsed as a 26-character key (Crockford's alphabet in either case,
// no aliases); order and duplicates kept.
Result<std::vector<ObjectKey>, std::string> parse_key_list(std::string_view value);

// The first 100 characters with line feeds as blanks and every other
// control character escaped (base::displayable_text), and "…" when cut.
std::string preview_text(std::string_view text);

// The kind's name with its payload in parentheses: ("text") for a text,
// { expected: a, computed: b } and { dict_id: n } for the numeric kinds.
std::string engine_error_debug(const EngineError& error);

}  // namespace tq::consolidate
