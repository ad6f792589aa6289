// Fetching one reasoning model file: the ordered sources are tried in turn,
// each downloaded by the curl program into its own partial file beside the
// model (resumed when an earlier run left one), checked for its exact size
// and SHA-256, flushed and moved into place. Every step is told through the
// provisioning status. Touches the model file, its partial downloads and
// its folder. Blocks its thread for the whole download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/reasoning_catalogue.h"

namespace tq::reasoning {

struct ProvisionOptions {
  // Run by its absolute path, never looked up on the search path.
  std::filesystem::path curl = "/usr/bin/curl";
  // Certificates to trust besides nothing else (curl's --cacert), for a
  // source that serves under a private authority; verification stays on.
  std::optional<std::filesystem::path> ca_file;
  uint32_t attempts_per_source = 3;
  std::chrono::milliseconds pause_between_attempts{10000};
};

// Leaves the status Ready with the file in place, or Failed with the last
// failure: "every configured source failed to download or verify (<label>:
// <message>); will retry automatically, with backoff".
void provision_reasoning_model(const std::filesystem::path& model_path, models::ProvisionStatus& status,
                               const std::vector<models::ReasoningModelSource>& sources,
                               const ProvisionOptions& options = {});

// The arguments of one curl run: https only (also across at most 3
// redirects), resume from the partial file, curl's own 3 retries, the size
// cap of the expected size, one hour at most, the partial file, the address.
std::vector<std::string> curl_arguments(const models::ReasoningModelSource& source,
                                        const std::filesystem::path& partial, const ProvisionOptions& options);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, reading 4 MiB
// at a time; the error is the operating system's message.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path, std::string* error);

}  // namespace tq::reasoning
