// The names that tie a store folder to its daemon: the canonical form of the
// store path, its 16-hex-digit hash, the local endpoint (the socket that stands
// for the per-user named pipe "tavelquorn-<user>-<hash>") and the store's
// runtime folder. The daemon and every client derive them here, so both sides
// agree. Pure functions, except the ones that resolve and prepare folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// The absolute path with every link resolved (realpath); the path must exist.
Result<std::filesystem::path, PlatformError> canonical_path(const std::filesystem::path& path);

// XXH64 (seed 0) of the path's bytes as 16 lower-case hexadecimal digits,
// zero-padded. Linux paths are byte strings and are hashed as they are, so two
// folders whose names differ only in bytes that are not UTF-8 never share a
// hash (the UTF-8 text of every other path is exactly its bytes).
std::string store_path_hash_hex(std::string_view canonical_store_path);

// "tavelquorn-<user id>-<hash>": the endpoint's name, built from the same
// parts as the named pipe's.
std::string endpoint_name(std::string_view user_id_text, std::string_view canonical_store_path);

// <runtime dir>/tavelquorn: this system's folder in a runtime folder, which
// holds the endpoints, the stores' runtime folders and the tray's icons.
// Computes only.
std::filesystem::path product_runtime_dir(const std::filesystem::path& runtime_dir);

// <runtime dir>/tavelquorn/<endpoint name>.sock
std::filesystem::path endpoint_path(const std::filesystem::path& runtime_dir,
                                    std::string_view user_id_text,
                                    std::string_view canonical_store_path);

// <runtime dir>/tavelquorn/<hash>: the store's runtime folder, which holds
// spawn.lock, the maintenance marker and relay_role.secret. Computes only.
std::filesystem::path store_runtime_dir(const std::filesystem::path& runtime_dir,
                                        std::string_view canonical_store_path);

// The endpoint of `canonical_store` in `runtime_base`, whose "tavelquorn"
// folder is made sure to exist, to be ours and to be 0700.
Result<std::filesystem::path, PlatformError> prepared_endpoint_path(
    const std::filesystem::path& runtime_base, const std::filesystem::path& canonical_store);

// The endpoint of `canonical_store` for this user: prepared_endpoint_path in
// the store's runtime base (store_runtime_base: the one its daemon recorded,
// else user_runtime_dir()).
Result<std::filesystem::path, PlatformError> store_endpoint_path(
    const std::filesystem::path& canonical_store);

}  // namespace tq::platform
