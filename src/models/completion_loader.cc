/*
 * Decides how a reasoning model is run on this machine and hands it out behind the
 * CompletionBackend interface. Host memory and tier set the context size, the model is loaded with
 * it, and a tier that uses chat markers must then pass a trial rendering before its prompt format
 * is switched. A failure at either step comes back as a LoadFailed error, so a caller never
 * receives a backend that could not format its prompts.
 */
#include "models/completion_loader.h"

#include <unistd.h>

#include "base/settings.h"
#include "models/completion_model.h"
#include "models/model_settings.h"
#include "models/reasoning_log.h"

namespace tq::models {

namespace {

// The probe a chat-marker model must render before it is accepted.
constexpr std::string_view kTemplateProbe = "Reply with OK.";

// Keeps a rendered prompt on one log line by writing line breaks as visible escapes. Existing
// backslashes are left alone, so the result is for reading and cannot be turned back reliably.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

// An owning handle that keeps the shared model alive behind the interface.
class SharedCompletionBackend : public CompletionBackend {
 public:
  // Every call is forwarded to the one shared model, so the cancel flag and the token-limit state
  // belong to the model and not to this handle.
  explicit SharedCompletionBackend(std::shared_ptr<CompletionModel> model) : model_(std::move(model)) {}
  Result<std::string, CompletionError> complete(const std::string& prompt,
                                                const std::optional<std::string>& grammar) override {
    return model_->complete(prompt, grammar);
  }
  void set_cancel_flag(CancelFlag flag) override { model_->set_cancel_flag(std::move(flag)); }
  bool hit_max_tokens() const override { return model_->hit_max_tokens(); }
  std::optional<uint64_t> prompt_budget_tokens() const override { return model_->prompt_budget_tokens(); }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override {
    return model_->count_prompt_tokens(text);
  }
  Result<bool, CompletionError> groundedness_fast(const std::string& query, const std::string& answer,
                                                  const std::vector<std::pair<ObjectKey, std::string>>& cited) override {
    return model_->groundedness_fast(query, answer, cited);
  }

 private:
  std::shared_ptr<CompletionModel> model_;
};

}  // namespace

HostFacts probe_host_facts() {
  HostFacts facts;
  facts.os = "linux";
#if defined(__x86_64__)
  facts.arch = "x86_64";
#elif defined(__aarch64__)
  facts.arch = "aarch64";
  facts.arm_dot_product = true;
#else
  facts.arch = "unknown";
#endif
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell. Memory then stays 0, and reasoning_context_size picks
  // 4096 even for the high tier.
  if (pages > 0 && page_size > 0) {
    facts.total_memory_gib = static_cast<double>(pages) * static_cast<double>(page_size) / (1024.0 * 1024.0 * 1024.0);
  }
  facts.processors = logical_processors();
  return facts;
}

uint64_t reasoning_max_new_tokens() {
  const std::optional<std::string> arm = base::env_text_now("TAVELQUORN_BENCH_GRAMMAR_ARM");
  if (arm && (*arm == "control" || *arm == "floor_only")) return 512;
  return 768;
}

uint32_t reasoning_context_size(ReasoningTier tier, const HostFacts& host) {
  // Both conditions are needed: the high tier with 31.9 GiB reported gets 4096, and so does
  // another tier with 64 GiB.
  return tier == ReasoningTier::High && host.total_memory_gib >= 32.0 ? 8192 : 4096;
}

Result<std::unique_ptr<CompletionBackend>, CompletionError> load_completion_for_tier(
    const std::filesystem::path& path, ReasoningTier tier, const HostFacts& host) {
  auto loaded = CompletionModel::load(path, reasoning_context_size(tier, host), reasoning_max_new_tokens());
  if (!loaded.ok()) return make_err(CompletionError::load_failed(loaded.error()));
  std::shared_ptr<CompletionModel> model = std::move(loaded).value();
  const std::string tier_word(tier_name(tier));
  if (tier_uses_chat_markers(tier)) {
    const std::string format = "chat_markers";
    // Rendering does not depend on the prompt format being set, so the template can be tried first
    // and the model discarded if it fails.
    auto probe = model->render_chat_prompt(kTemplateProbe);
    if (!probe.ok()) {
      reasoning_log("PROMPT_FORMAT load refused tier=" + tier_word + " prompt_format=" + format +
                    " model=" + path.string() + ": " + probe.error());
      return make_err(CompletionError::load_failed("tier " + tier_word + " runs prompt_format=" + format + ", but " +
                                                   path.string() + " has no usable chat template (" + probe.error() +
                                                   "); refusing to fall back to raw prompts"));
    }
    // From here complete() wraps each prompt in the template; the raw branch leaves the format as
    // load gave it.
    model->set_prompt_format(PromptFormat::ChatMarkers);
    reasoning_log("PROMPT_FORMAT loaded tier=" + tier_word + " prompt_format=" + format + " model=" + path.string() +
                  " renders_as=" + one_line(*probe));
  } else {
    reasoning_log("PROMPT_FORMAT loaded tier=" + tier_word + " prompt_format=raw model=" + path.string());
  }
  return std::unique_ptr<CompletionBackend>(new SharedCompletionBackend(std::move(model)));
}

}  // namespace tq::models
