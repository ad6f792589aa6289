/*
 * Maps each reasoning tier to a pinned model file with its download sources, and clears model
 * files that are no longer wanted out of the models folder. catalogue_entry is the one table: the
 * file names, the chat-marker answer, the clean-up of unselected models and the start of
 * provisioning all read it, and no entry means no model. ProvisionStatus carries the outcome
 * between threads under its own mutex.
 */
#include "models/reasoning_catalogue.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/text.h"

namespace tq::models {

const std::string_view kRetiredReasoningModels[2] = {"granite-3.3-8b-instruct-Q4_K_M.gguf",
                                                     "granite-3.3-8b-instruct-Q8_0.gguf"};

namespace {

constexpr std::string_view kGraniteFile = "granite-3.3-2b-instruct-Q4_K_M.gguf";
constexpr std::string_view kQwenFile = "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";

// The addresses, digests and sizes are delivered with the catalogue as
// settings; none ships with this build, so provisioning reports that the
// source has no address until they are filled in.
std::vector<ReasoningModelSource> sources_for(std::string_view uploader_primary, std::string_view uploader_fallback) {
  // The clean-up functions repeat these two short labels when they build partial download names;
  // keep them in step, or partial files under a new label stay behind.
  return {
      {"primary (" + std::string(uploader_primary) + ")", "primary", "", "", 0},
      {"fallback (" + std::string(uploader_fallback) + ")", "fallback", "", "", 0},
  };
}

// The error_code overload does not throw on a failed delete, so the deletes after it still run.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string_view tier_name(ReasoningTier tier) {
  switch (tier) {
    case ReasoningTier::Off: return "off";
    case ReasoningTier::Minimal: return "minimal";
    case ReasoningTier::Default: return "default";
    case ReasoningTier::High: return "high";
  }
  return "off";
}

std::optional<CatalogueEntry> catalogue_entry(ReasoningTier tier) {
  switch (tier) {
    case ReasoningTier::Minimal:
      return CatalogueEntry{tier, "Granite 3.3 2B Q4_K_M", kGraniteFile, false, sources_for("model host", "mirror")};
    case ReasoningTier::Default:
    case ReasoningTier::High:
      // Default and High share one file and differ only in the tier recorded in the entry, so a
      // walk over the tiers meets this name twice.
      return CatalogueEntry{tier, "Qwen3 4B Instruct 2507 Q4_K_M", kQwenFile, true,
                            sources_for("model host", "mirror")};
    case ReasoningTier::Off: break;
  }
  return std::nullopt;
}

std::vector<std::string> catalogue_file_names(const std::vector<ReasoningTier>& tiers) {
  std::vector<std::string> names;
  for (ReasoningTier tier : tiers) {
    if (auto entry = catalogue_entry(tier)) names.emplace_back(entry->file_name);
  }
  return names;
}

bool tier_uses_chat_markers(ReasoningTier tier) {
  auto entry = catalogue_entry(tier);
  return entry && entry->chat_markers;
}

std::filesystem::path partial_download_path(const std::filesystem::path& model_path, std::string_view short_label) {
  std::string name = model_path.filename().string();
  // A path such as "models/" has an empty file name; without the substitute the result would be
  // just ".primary.download".
  if (name.empty()) name = "reasoning-model.gguf";
  return model_path.parent_path() / (name + "." + std::string(short_label) + ".download");
}

void remove_unpinned_reasoning_models(const std::filesystem::path& models_dir, ReasoningTier selected) {
  std::optional<std::string> kept;
  // Off has no entry, so nothing is kept and both catalogue models are deleted.
  if (auto entry = catalogue_entry(selected)) kept = std::string(entry->file_name);
  std::vector<std::string> names;
  for (const std::string& name :
       catalogue_file_names({ReasoningTier::Minimal, ReasoningTier::Default, ReasoningTier::High})) {
    // Compares file names, not tiers: with High selected, Default's name is the same file and is
    // spared, along with its partial downloads.
    if (kept && name == *kept) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::filesystem::path file = models_dir / name;
    remove_quietly(file);
    remove_quietly(partial_download_path(file, "primary"));
    remove_quietly(partial_download_path(file, "fallback"));
  }
}

void remove_retired_reasoning_models(const std::filesystem::path& models_dir) {
  for (std::string_view name : kRetiredReasoningModels) {
    const std::filesystem::path file = models_dir / std::string(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is still found, and remove then
    // deletes the link, not its target.
    if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found && !ec) {
      if (std::filesystem::remove(file, ec) && !ec) {
        base::log_text_with_tag("tavelquorn", "removed retired reasoning model file: " + file.string());
      }
    }
    remove_quietly(partial_download_path(file, "primary"));
    remove_quietly(partial_download_path(file, "fallback"));
  }
}

void ProvisionStatus::set(ProvisionState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// Returns a copy, so the caller can read the text without the lock while another thread replaces
// the state.
ProvisionState ProvisionStatus::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void set_provision_status(ProvisionStatus& status, ProvisionState state) { status.set(std::move(state)); }

std::string provision_status_text(const ProvisionState& state) {
  struct Visitor {
    std::string operator()(const ProvisionIdle&) const { return "idle"; }
    std::string operator()(const ProvisionInProgress& s) const { return "in_progress: " + s.detail; }
    std::string operator()(const ProvisionReady&) const { return "ready"; }
    std::string operator()(const ProvisionFailed& s) const { return "failed: " + s.message; }
  };
  return std::visit(Visitor{}, state);
}

std::string move_verified_download_error(std::string_view error_text) {
  return "couldn't move verified download into place: " + std::string(error_text);
}

bool acceptable_download_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !base::equals_ignore_ascii_case(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  // Read as unsigned because a signed char makes bytes from 0x80 up negative, and the <= 0x20 test
  // would then refuse every non-ASCII address.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return base::is_valid_utf8(url);
}

void ensure_reasoning_model(ReasoningTier tier, const std::filesystem::path& model_path, ProvisionStatus& status,
                            const ProvisionProcedure& provision) {
  std::optional<CatalogueEntry> entry = catalogue_entry(tier);
  if (!entry) {
    status.set(ProvisionFailed{"no reasoning model is pinned for tier \"off\"; nothing to download"});
    return;
  }
  // Runs on the calling thread with sources owned by the local entry, so a procedure that
  // continues after returning must copy them.
  provision(model_path, status, entry->sources);
}

}  // namespace tq::models
