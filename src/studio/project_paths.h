// The names a studio project is known by on disk and the rules every
// project-relative path passes before the studio reads or writes it: slugs,
// project ids, reserved device names and the cleaning of relative paths that
// come from the page, a backup or a site service. Pure functions; they own
// and touch nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::studio {

// 1 to 63 bytes of a-z, 0-9 and '-', not starting or ending with '-', and
// not a reserved device name.
bool is_valid_slug(std::string_view slug);


// Exactly 32 lower-case hexadecimal characters.
bool is_project_id(std::string_view text);

// 16 fresh random bytes as 32 lower-case hexadecimal digits.
std::string new_project_id();

// The components of a safe project-relative path, in order, or "unsafe file
// path " and the path as given in double quotes. Empty and "." components
// are skipped; a root, "..", NUL, backslash, colon, hidden names other than
// ".well-known", names ending in a blank or '.', device names and the
// studio's own ".tavelquorn" folder (in any case, and its short alias) are
// refused, as is a path that leaves nothing.
Result<std::vector<std::string>, std::string> clean_relative_path(std::string_view path);

// The components joined with '/'.
std::string join_components(const std::vector<std::string>& components);

}  // namespace tq::studio
