// Fetching a model file: curl, run by its absolute path without a shell,
// downloads an https address (given with --url, https only, also across
// redirects) into a partial file beside the model, resuming what an earlier
// attempt left, within a size cap and a time cap; the file is moved into
// place only after its size and SHA-256 match the catalogue's. Touches the
// partial file and the model file it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "models/reasoning_catalogue.h"

namespace tq::models {

struct DownloadOptions {
  std::filesystem::path curl = "/usr/bin/curl";
  std::chrono::seconds time_cap{6 * 3600};
  int retries = 3;
};

// Whether an address may be handed to curl: "https://" (any letter case)
// followed by a host, with no white space or control characters.
bool acceptable_download_address(std::string_view url);

// Downloads `source` into its partial file beside `model_path`, checks it,
// and renames it over `model_path`. The error is a sentence.
Status<std::string> download_verified_model_file(const ReasoningModelSource& source,
                                                 const std::filesystem::path& model_path,
                                                 const DownloadOptions& options = {});

}  // namespace tq::models
