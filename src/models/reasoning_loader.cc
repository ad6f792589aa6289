/*
 * Brings up a tier's model behind one CompletionBackend interface, in a child process or in this
 * one, and turns each path's own error type into a plain sentence.
 */
#include "models/reasoning_loader.h"

#include <utility>

#include "models/model_isolation.h"
#include "models/model_worker.h"
#include "models/worker_models.h"

namespace tq::models {

Result<LoadedReasoningModel, std::string> load_reasoning_model(const std::filesystem::path& model_path,
                                                               ReasoningTier tier,
                                                               const HostFacts& host) {
  // host is used only on this branch; the worker command receives just the model path and the
  // tier.
  if (!model_isolation_wanted()) return load_reasoning_model_in_process(model_path, tier, host);
  auto worker = ModelWorker::start("reasoning", reasoning_worker_command(model_path, tier));
  if (!worker.ok()) return make_err(std::move(worker).error().message);
  // Hands over this function's only reference to the worker; once the last holder lets go, the
  // child is killed.
  return LoadedReasoningModel(completion_via_worker(std::move(worker).value()));
}

Result<LoadedReasoningModel, std::string> load_reasoning_model_in_process(const std::filesystem::path& model_path,
                                                                          ReasoningTier tier,
                                                                          const HostFacts& host) {
  auto loaded = load_completion_for_tier(model_path, tier, host);
  if (loaded.ok()) return std::move(loaded).value();
  const CompletionError& error = loaded.error();
  // A load failure's own sentence is the text the status shows.
  if (error.kind == CompletionError::Kind::LoadFailed) return make_err(error.detail);
  return make_err(completion_error_text(error));
}

}  // namespace tq::models
