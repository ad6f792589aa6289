// The names a project goes by besides its folder's: the slug proposed for a
// typed name, the project kinds, the id of a project published before
// projects had ids, and where the sites root is. Pure functions except
// sites_root, which reads the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::studio {

// A slug candidate for a typed name: Latin-1 letters made ASCII, '&' as
// "and", apostrophes dropped, runs of anything else one '-', at most 40
// characters, "site-new" or "site-" before one too short, "-site" after a
// reserved word. Device names are left for is_valid_slug to refuse.
std::string slugify_name(std::string_view name);

// "site", "flyer", "email" or "report"; anything else is "site".
std::string normalize_project_kind(std::string_view kind);

// The first 16 bytes of SHA-256(label, account id, "\n", slug) in hex.
std::string legacy_project_id(std::string_view account_id, std::string_view slug);

// TAVELQUORN_STUDIO_SITES when set (even empty), else "TavelQuorn Sites" in
// HOME, else in USERPROFILE, else in the working folder.
std::filesystem::path sites_root();

// <root>/<slug>, or "\"<slug>\" is not a valid site name".
Result<std::filesystem::path, std::string> project_dir_for_slug(const std::filesystem::path& root,
                                                                std::string_view slug);

// The folder a restore writes a project into before moving it into place:
// <parent>/.restoring-<first 12 characters of the id>. The id comes from
// the account, so anything but lower-case hexadecimal is refused with
// "not a project id" rather than spliced into a path.
Result<std::filesystem::path, std::string> restoring_dir_path(const std::filesystem::path& parent,
                                                              std::string_view project_id);

// Whole seconds since 1970, 0 for an earlier time.
int64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace tq::studio
