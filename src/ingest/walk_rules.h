// The fixed name rules of a connector walk: build and cache folders that are
// never entered (unless the connector includes them by name), lock files,
// and the names of credentials and keys, whose files the walk lists only
// once the private check has found nothing private in them; plus the path
// texts the walk and the diagnostics use. Pure functions.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "sources/repo_walk.h"

namespace tq::ingest {

// One of the 19 skipped folder names ("node_modules", "target", "build", ...),
// ASCII case-insensitive (sources::is_ignored_repo_entry owns the lists, the
// lock file names among them).
bool is_skipped_folder_name(std::string_view name);
// A skipped folder name whose lowercase form is not among the include names.
bool is_skipped_dir_name(std::string_view name, const std::set<std::string>& include_names);
// Any folder segment a skipped folder name, or the last segment a lock file.
bool path_has_ignored_repo_part(std::string_view relative_path);
// ".env", ".env.*", "*.pem", "*.key", "*_rsa", "*.p12", "*secret*",
// "*credentials*" (on the lowercased name).
bool is_secret_file_name(std::string_view name);

// The path below the root with "\" made "/", in source URI form (below);
// the whole path when it is not below the root.
std::string relative_slash_path(const std::filesystem::path& root, const std::filesystem::path& path);

// A name or "/"-separated path below a root as a source URI carries it: its
// bytes as they stand where they are UTF-8, and each byte that is not as
// "\x{hex}", the way displayable_text shows such a byte. Provenance is JSON
// text, which holds UTF-8 alone; a name stored raw would make its pieces
// read back as nobody's. The walk turns every "\" of a name into "/", so a
// "\" in a source URI is always such an escape and the form reads back
// unambiguously.
std::string source_uri_form(std::string_view path_bytes);
// The path bytes a source URI names: each "\x{hex}" back to its byte.
std::string path_bytes_of_source_uri(std::string_view source_uri);
// "." parts dropped, ".." taking the previous ordinary part with it, else
// dropped under a root and kept without one; prefix and root kept. Works on
// the text ("/" and "\" both separate; "C:" is a rootless drive prefix).
std::string normalize_path_lexically(std::string_view path);

}  // namespace tq::ingest
