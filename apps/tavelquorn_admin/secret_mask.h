// What `repair diff` may show of a client configuration: every value that
// looks like a secret (by its member name, its shape, the command-line
// option before it, or a find of the secret scan) replaced by a fixed mask,
// the user part of every URL masked too, and the line diff of two masked
// files. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_config/mcp_entry.h"

namespace tq::admin {

using client_config::Json;

inline constexpr char kMaskText[] = "***MASKED***";

// A member name that holds a secret: key, token, secret, password, ...
bool is_secret_key(std::string_view name);
// A text shaped like an authorization value or a well-known access token.
bool looks_like_secret_value(std::string_view text);

void mask_json_secrets(Json& value);
void mask_all_strings(Json& value);

// The masked document pretty-printed and split into lines; none when the
// bytes are not JSON.
std::optional<std::vector<std::string>> masked_json_lines(std::string_view bytes);

// The whole listing of `current` against `backup`: "  " same, "- " only in
// the current file, "+ " only in the backup; each line ends with a line
// break. Empty when no line differs.
std::string backup_line_diff(const std::vector<std::string>& current, const std::vector<std::string>& backup);

}  // namespace tq::admin
