// tavelquorn_model_worker: loads one local model (an embedder, a reranker or
// a reasoning model) and answers the daemon's requests in frames on its
// standard input and output until the daemon closes its input.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "models/completion_loader.h"
#include "models/llama_embedder.h"
#include "models/reranker.h"
#include "models/thread_wait_policy.h"
#include "models/worker_serving.h"
#include "platform/child_process.h"
#include "worker_command_line.h"

namespace {

using namespace tq;

Status<models::FrameError> run(const worker::WorkerCommandLine& line, int in_fd, int out_fd) {
  switch (line.kind) {
    case worker::WorkerKind::Embedder: {
      auto embedder = models::LlamaEmbedder::load(line.model_path);
      if (!embedder.ok()) {
        return models::serve_embedder_requests(
            make_err(models::WorkerFault{models::WorkerFaultKind::kModelLoadFailed,
                                         "failed to load " + line.model_path + ": " + embedder.error().to_string()}),
            in_fd, out_fd);
      }
      models::LoadedEmbedder loaded{*embedder, models::model_id_hex(embedder->model_id())};
      return models::serve_embedder_requests(std::move(loaded), in_fd, out_fd);
    }
    case worker::WorkerKind::Reranker: {
      auto reranker = models::Reranker::load(line.model_path, models::daemon_reranker_options(line.threads));
      if (!reranker.ok()) {
        return models::serve_reranker_requests(
            make_err(models::WorkerFault{models::WorkerFaultKind::kModelLoadFailed,
                                         "failed to load " + line.model_path + ": " + reranker.error().message()}),
            in_fd, out_fd);
      }
      return models::serve_reranker_requests(std::make_shared<models::Reranker>(std::move(reranker).value()), in_fd,
                                             out_fd);
    }
    case worker::WorkerKind::Reasoning: {
      auto model = models::load_completion_for_tier(line.model_path, line.tier, models::probe_host_facts());
      if (!model.ok()) {
        return models::serve_reasoning_requests(
            make_err(models::WorkerFault{models::WorkerFaultKind::kModelLoadFailed,
                                         models::completion_error_text(model.error())}),
            in_fd, out_fd);
      }
      return models::serve_reasoning_requests(std::move(model).value(), in_fd, out_fd);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const worker::WorkerCommandLine line = worker::parse_worker_command_line(args);
  if (line.version) {
    std::printf("tavelquorn_model_worker %s\n", kProductVersion);
    return 0;
  }
  if (line.help) {
    std::printf("%s\n", worker::kUsage);
    return 0;
  }
  if (line.usage_error) {
    std::fprintf(stderr, "%s\n", worker::kUsage);
    return 2;
  }
  // The daemon hands its setting down; a worker started by hand gets it here.
  (void)models::start_with_short_thread_spins(argv);
  platform::ignore_sigpipe();
  // Standard output carries frames only: llama.cpp's messages reach the
  // log sink, which writes to standard error.
  Status<models::FrameError> served = run(line, 0, 1);
  if (!served.ok()) {
    std::fprintf(stderr, "model worker stopped: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
