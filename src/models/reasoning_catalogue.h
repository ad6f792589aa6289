// The reasoning model files: which GGUF file serves which reasoning tier and
// where it may be fetched from, the files of earlier releases that are
// deleted when found, partial downloads, the provisioning status, and the
// start of provisioning for a tier. Touches only the models folder it is
// given. The download addresses, digests and sizes are settings that come
// with the catalogue; a source without an address cannot be downloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tq::models {

enum class ReasoningTier : uint8_t { Off = 0, Minimal = 1, Default = 2, High = 3 };

std::string_view tier_name(ReasoningTier tier);  // "off", "minimal", "default", "high"

struct ReasoningModelSource {
  std::string label;        // "primary (...)" or "fallback (...)"
  std::string short_label;  // "primary" or "fallback"
  std::string url;          // a download address (https), a setting
  std::string sha256_hex;   // 64 lower-case hexadecimal digits
  uint64_t size = 0;
};

struct CatalogueEntry {
  ReasoningTier tier = ReasoningTier::Off;
  std::string_view display_name;
  std::string_view file_name;
  bool chat_markers = false;
  std::vector<ReasoningModelSource> sources;  // primary first, then the fallback
};

// The entry of tiers 1 to 3; none for "off".
std::optional<CatalogueEntry> catalogue_entry(ReasoningTier tier);
// The file names of the tiers in order, "off" skipped.
std::vector<std::string> catalogue_file_names(const std::vector<ReasoningTier>& tiers);
bool tier_uses_chat_markers(ReasoningTier tier);
extern const std::string_view kRetiredReasoningModels[2];

// "<file name>.<short label>.download" beside the model file
// ("reasoning-model.gguf.<short label>.download" when the path has no file name).
std::filesystem::path partial_download_path(const std::filesystem::path& model_path, std::string_view short_label);

// Deletes the catalogue files of every other tier and their partial
// downloads; every failure is ignored.
void remove_unpinned_reasoning_models(const std::filesystem::path& models_dir, ReasoningTier selected);
// Deletes the retired files (one line on standard error for each removed
// file) and their partial downloads; every failure is ignored.
void remove_retired_reasoning_models(const std::filesystem::path& models_dir);

struct ProvisionIdle {};
struct ProvisionInProgress { std::string detail; };
struct ProvisionReady {};
struct ProvisionFailed { std::string message; };
using ProvisionState = std::variant<ProvisionIdle, ProvisionInProgress, ProvisionReady, ProvisionFailed>;

// The shared provisioning status, replaced whole under its lock.
class ProvisionStatus {
 public:
  void set(ProvisionState state);
  ProvisionState get() const;

 private:
  mutable std::mutex mutex_;
  ProvisionState state_ = ProvisionIdle{};
};

void set_provision_status(ProvisionStatus& status, ProvisionState state);
// "idle", "in_progress: <detail>", "ready", "failed: <message>".
std::string provision_status_text(const ProvisionState& state);

std::string move_verified_download_error(std::string_view error_text);

// Whether an address may be handed to curl: "https://" (any letter case)
// followed by a host, with no white space or control characters.
bool acceptable_download_address(std::string_view url);

// The download-and-verify procedure that tries the sources in order.
using ProvisionProcedure = std::function<void(const std::filesystem::path& model_path, ProvisionStatus& status,
                                              const std::vector<ReasoningModelSource>& sources)>;

// Tier "off": the status becomes Failed with the nothing-to-download text;
// otherwise the tier's sources go to `provision` in order.
void ensure_reasoning_model(ReasoningTier tier, const std::filesystem::path& model_path, ProvisionStatus& status,
                            const ProvisionProcedure& provision);

}  // namespace tq::models
