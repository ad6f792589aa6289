/*
 * Derives the socket and folder names of a store from its path, the user id and a runtime folder.
 * The path's bytes are hashed as given, so callers must pass the canonical form or they arrive at
 * a different name. Most of the functions only compute; prepared_endpoint_path also prepares the
 * product folder on disk, and store_endpoint_path first asks store_runtime_base which runtime
 * folder applies.
 */
#include "platform/store_naming.h"

#include <xxhash.h>

#include <cstdio>
#include <system_error>

#include "platform/identity.h"
#include "platform/runtime_record.h"
#include "platform/user_folders.h"

namespace tq::platform {
namespace {

constexpr const char* kProductFolder = "tavelquorn";

}  // namespace

Result<std::filesystem::path, PlatformError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return make_err(os_error(ec.value()));
  return resolved;
}

std::string store_path_hash_hex(std::string_view canonical_store_path) {
  XXH64_hash_t hash = XXH64(canonical_store_path.data(), canonical_store_path.size(), 0);
  // Sixteen digits and the NUL that snprintf adds. A hash of 0x1f gives 000000000000001f, so the
  // length does not vary.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text, 16);
}

std::string endpoint_name(std::string_view user_id_text, std::string_view canonical_store_path) {
  std::string name = "tavelquorn-";
  name += user_id_text;
  name += '-';
  name += store_path_hash_hex(canonical_store_path);
  return name;
}

std::filesystem::path product_runtime_dir(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kProductFolder;
}

std::filesystem::path endpoint_path(const std::filesystem::path& runtime_dir,
                                    std::string_view user_id_text,
                                    std::string_view canonical_store_path) {
  // For user 1000 under /run/user/1000 the file is tavelquorn-1000- plus the 16 digits and .sock,
  // in /run/user/1000/tavelquorn.
  return product_runtime_dir(runtime_dir) /
         (endpoint_name(user_id_text, canonical_store_path) + ".sock");
}

std::filesystem::path store_runtime_dir(const std::filesystem::path& runtime_dir,
                                        std::string_view canonical_store_path) {
  return product_runtime_dir(runtime_dir) / store_path_hash_hex(canonical_store_path);
}

Result<std::filesystem::path, PlatformError> prepared_endpoint_path(
    const std::filesystem::path& runtime_base, const std::filesystem::path& canonical_store) {
  // The runtime folder is private, so a product folder that someone made
  // with a looser mode (create_directories does) can only be ours: tighten it.
  TQ_TRY(ensure_private_dir(product_runtime_dir(runtime_base), LooseModes::kTighten));
  // Reached only when the folder could be made private; otherwise TQ_TRY has returned the error
  // and no path is handed out.
  return endpoint_path(runtime_base, current_user_id_text(), canonical_store.native());
}

Result<std::filesystem::path, PlatformError> store_endpoint_path(
    const std::filesystem::path& canonical_store) {
  TQ_ASSIGN_OR_RETURN(auto runtime, store_runtime_base(canonical_store));
  return prepared_endpoint_path(runtime, canonical_store);
}

}  // namespace tq::platform
