// The worker's side of the model worker protocol: what the daemon writes on
// a worker's standard input, served by the worker's real serving loop (its
// request reader thread, the queue, cancels, the answers) over a stand-in
// reasoning model, with the input and the output on memory descriptors.
//
// What must hold: the worker says hello first, then answers every request
// its reader took (each request frame up to the first that does not decode
// or the end of the input) exactly once, in order, each with its own id and
// with a reply or a fault that the daemon's readers accept.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seeds and exits.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "fuzz/common/memory_file.h"
#include "fuzz/common/store_seeds.h"
#include "fuzz/common/worker_frames.h"
#include "models/worker_serving.h"

namespace {

using namespace tq::models;
using tq::Result;

// Answers from the request's own text: a prompt naming a failure fails with
// it, a cancelled request reports the cancel, anything else echoes.
class StandInModel : public CompletionBackend {
 public:
  Result<std::string, CompletionError> complete(const std::string& prompt,
                                                const std::optional<std::string>& grammar) override {
    hit_max_ = prompt.size() > 64;
    if (cancel_ && cancel_->load()) return tq::make_err(CompletionError::cancelled());
    if (prompt.find("grammar") != std::string::npos && grammar) return tq::make_err(CompletionError::invalid_grammar(*grammar));
    if (prompt.find("long") != std::string::npos) return tq::make_err(CompletionError::prompt_too_long(9000, 4096));
    return prompt.substr(0, 64);
  }
  void set_cancel_flag(CancelFlag flag) override { cancel_ = std::move(flag); }
  bool hit_max_tokens() const override { return hit_max_; }
  std::optional<uint64_t> prompt_budget_tokens() const override { return std::nullopt; }
  std::optional<uint64_t> count_prompt_tokens(const std::string& text) override {
    if (text.empty()) return std::nullopt;
    return text.size() / 4;
  }
  Result<bool, CompletionError> groundedness_fast(const std::string&, const std::string& answer,
                                                  const std::vector<std::pair<tq::ObjectKey, std::string>>& cited) override {
    return !cited.empty() && !answer.empty();
  }

 private:
  CancelFlag cancel_;
  bool hit_max_ = false;
};

// The ids of the requests the worker's reader takes from the stream.
std::vector<uint64_t> requests_taken(std::string_view input) {
  std::vector<uint64_t> ids;
  for (const WorkerFrame& frame : tq::fuzz::read_frames(input).frames) {
    if (frame.kind != static_cast<uint8_t>(WorkerFrameKind::Request)) continue;
    auto envelope = read_request_envelope(frame.body);
    if (!envelope.ok()) break;
    ids.push_back(envelope->id);
  }
  return ids;
}

void write_seeds(const std::filesystem::path& dir) {
  using tq::fuzz::framed;
  auto request = [](uint64_t id, WorkerRequest r) {
    return framed(static_cast<uint8_t>(WorkerFrameKind::Request), write_request_envelope(RequestEnvelope{id, std::move(r)}));
  };
  auto cancel = [](uint64_t id) {
    return framed(static_cast<uint8_t>(WorkerFrameKind::Cancel), write_cancel_envelope(CancelEnvelope{id}));
  };
  auto seed = [&](const char* name, const std::string& bytes) {
    tq::fuzz::write_seed_file(dir / name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  };
  seed("reasoning_requests",
       request(1, CompleteRequest{"Answer in JSON: what is 6*7?", std::nullopt}) + cancel(1) +
           request(2, CompleteRequest{"use the grammar", std::string("root ::= \"a\"")}) +
           request(3, CountPromptTokensRequest{"count these tokens"}) +
           request(4, GroundednessFastRequest{"q", "a", {{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "passage"}}}) +
           request(5, GroundednessFastRequest{"q", "a", {{"not-a-ulid", "passage"}}}) +
           request(6, EmbedQueryRequest{"not served here"}));
  seed("other_kinds", request(7, ScoreManyRequest{"q", {"a", "b"}}) + request(8, FitsRequest{"q", "p"}) +
                          framed(2, "{\"id\":1,\"reply\":\"Vector\"}\n") + request(9, CountDocumentTokensRequest{"t"}));
  seed("bad_request_stops", request(10, CompleteRequest{"first", std::nullopt}) +
                                framed(1, "{\"id\":11,\"req\":\"Complete\"}") + request(12, CompleteRequest{"never", {}}));
  seed("array_forms", framed(1, "[13,{\"EmbedDocument\":[\"text\"]}]  \n") + framed(4, "[13]") + framed(4, "nonsense"));
  seed("cut_short", request(14, CompleteRequest{"the last frame is cut", {}}).substr(0, 20));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int in_fd = tq::fuzz::memory_fd(input);
  const int out_fd = memfd_create("tq-fuzz-out", MFD_CLOEXEC);
  TQ_FUZZ_CHECK(out_fd >= 0, "no memory descriptor for the output");
  auto served = serve_reasoning_requests(std::make_unique<StandInModel>(), in_fd, out_fd);
  TQ_FUZZ_CHECK(served.ok(), "the serving loop failed on a healthy output");
  const std::string output = tq::fuzz::memory_fd_contents(out_fd);
  close(out_fd);
  close(in_fd);

  const tq::fuzz::FrameStream answers = tq::fuzz::read_frames(output);
  TQ_FUZZ_CHECK(answers.stopped_at == output.size(), "the worker wrote a partial frame");
  TQ_FUZZ_CHECK(!answers.frames.empty() && answers.frames[0].kind == static_cast<uint8_t>(WorkerFrameKind::Hello) &&
                    read_hello(answers.frames[0].body).ok(),
                "the worker did not start with a hello");
  const std::vector<uint64_t> ids = requests_taken(input);
  TQ_FUZZ_CHECK(answers.frames.size() == ids.size() + 1, "requests and answers differ in number");
  for (size_t i = 0; i < ids.size(); ++i) {
    const WorkerFrame& frame = answers.frames[i + 1];
    if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Reply)) {
      auto header = read_reply_header(split_reply_body(frame.body).header);
      TQ_FUZZ_CHECK(header.ok() && header->id == ids[i], "a reply is unreadable or answers another request");
    } else {
      TQ_FUZZ_CHECK(frame.kind == static_cast<uint8_t>(WorkerFrameKind::Fault), "an answer of another kind");
      auto fault = read_fault(frame.body);
      TQ_FUZZ_CHECK(fault.ok() && fault->id == ids[i], "a fault is unreadable or answers another request");
    }
  }
  return 0;
}
