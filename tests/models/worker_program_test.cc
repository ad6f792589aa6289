// The real tavelquorn_model_worker program: its command line, its exit
// statuses, and its serving on standard input and output.
#include <unistd.h>

#include <gtest/gtest.h>

#include "models/worker_protocol_frame.h"
#include "models/worker_protocol_records.h"
#include "platform/child_process.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// What one finished worker left behind. Standard output is kept apart from standard error because
// it carries binary frames.
struct WorkerRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Collects bytes until end of input or a failed read, and returns what came so far in both cases.
// On a worker's pipe the end comes once no process holds the write end open.
std::string read_all(platform::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Runs the worker with `args` and `input` on its standard input, to its end.
WorkerRun run_worker(const std::vector<std::string>& args, const std::string& input = "") {
  platform::SpawnOptions options;
  options.program = test::worker_program();
  options.args = args;
  options.stdin_redirect = platform::StdioRedirect::pipe();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  options.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok());
  // EXPECT_TRUE does not leave the function, so this return keeps the lines below from using a
  // child that was never started.
  if (!child.ok()) return {};
  if (!input.empty()) (void)::write(child->stdin_pipe().get(), input.data(), input.size());
  // Closing the pipe is what tells the worker that no more requests will come. Without it a
  // serving worker would go on waiting for input, and the reads below would never reach their end.
  child->stdin_pipe().reset();
  WorkerRun run;
  // Output is drained before wait(), because a worker blocked on a full pipe could not exit.
  run.out = read_all(child->stdout_pipe());
  run.err = read_all(child->stderr_pipe());
  auto status = child->wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) run.status = *status;
  return run;
}

// The frames in a captured standard output.
std::vector<WorkerFrame> frames_of(const std::string& out) {
  // Passes the captured bytes through a pipe so that the real frame reader parses them, as a
  // client would.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<WorkerFrame> frames;
  // Writing happens on a second thread because output larger than the pipe's buffer would block
  // until someone reads. Closing the write end there is what lets the loop below finish.
  std::thread writer([&] {
    (void)::write(fds[1], out.data(), out.size());
    ::close(fds[1]);
  });
  // Any reading error ends the list, a cut frame as much as a proper end, so callers check the
  // number of frames to notice a loss.
  for (;;) {
    auto frame = read_worker_frame(fds[0]);
    if (!frame.ok()) break;
    frames.push_back(std::move(frame).value());
  }
  // The thread uses fds and out by reference, so it has to be done before this function returns.
  writer.join();
  ::close(fds[0]);
  return frames;
}

// Builds the bytes of one framed request. Kind 1 is the frame kind that carries request envelopes,
// and the id comes back in the reply or fault that answers it.
std::string request(uint64_t id, const WorkerRequest& req) {
  return test::frame_bytes(1, write_request_envelope(RequestEnvelope{id, req}));
}

TEST(WorkerProgram, UsageErrorsPrintTheUsageLineAndExitTwo) {
  const std::string model = test::tiny_model("tiny-embed.gguf");
  // Each line breaks one rule: nothing given, a kind in the wrong case, a flag without its value,
  // the joined form with an equals sign, --version in a later place, and no kind at all.
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"--kind", "Embedder", "--model", model},
      {"--kind", "embedder", "--model"},
      {"--kind=embedder", "--model", model},
      {"--kind", "embedder", "--version"},
      {"--model", model},
  };
  for (const auto& args : command_lines) {
    const WorkerRun run = run_worker(args);
    EXPECT_EQ(run.status.describe(), "exit status: 2") << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "usage: tavelquorn_model_worker --kind embedder|reranker|reasoning --model PATH\n");
    // Standard output must stay empty, since a client would try to read anything there as a frame.
    EXPECT_EQ(run.out, "");
  }
}

TEST(WorkerProgram, VersionOnlyAsTheFirstArgument) {
  // The second line shows that arguments after a leading --version are not checked: the kind x
  // would otherwise be a usage error.
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "--kind", "x"}}) {
    const WorkerRun run = run_worker(args);
    EXPECT_TRUE(run.status.success());
    EXPECT_EQ(run.out, "tavelquorn_model_worker 2.1.2\n");
  }
}

TEST(WorkerProgram, ALoadFailureIsOneFaultWithIdZeroAndASuccessStatus) {
  const WorkerRun run = run_worker({"--kind", "embedder", "--model", ""});
  // The failure is told in the frame, so the exit status stays a success. A client has to read the
  // fault and cannot go by the status.
  EXPECT_TRUE(run.status.success()) << run.status.describe();
  const auto frames = frames_of(run.out);
  // The fault is the only frame; no hello comes before it, because a worker says hello only once
  // its model is loaded.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 3);
  auto fault = read_fault(frames[0].body);
  ASSERT_TRUE(fault.ok());
  // Id 0 marks a fault that answers no request; the requests in these tests count from 1.
  EXPECT_EQ(fault->id, 0u);
  EXPECT_EQ(fault->fault.kind, WorkerFaultKind::kModelLoadFailed);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // loader's own detail free.
  EXPECT_EQ(fault->fault.message.rfind("failed to load : embedding failed: ", 0), 0u) << fault->fault.message;
}

TEST(WorkerProgram, EmbedderAnswersEveryQueuedRequestWhenItsInputEnds) {
  // Four requests and one frame of kind 5, a kind the worker does not take as input. The whole
  // input is there before the first answer is read, and its end must not drop what is still
  // queued.
  std::string input = request(1, EmbedQueryRequest{"hello"}) + request(2, ScoreManyRequest{"q", {"p"}}) +
                      request(3, CountDocumentTokensRequest{"hello world"}) +
                      test::frame_bytes(5, "ignored kind") + request(4, EmbedDocumentRequest{"doc"});
  const WorkerRun run = run_worker({"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}, input);
  EXPECT_TRUE(run.status.success()) << run.err;
  const auto frames = frames_of(run.out);
  // One hello and one answer for each of the four requests; the frame of kind 5 gets neither an
  // answer nor a fault.
  ASSERT_EQ(frames.size(), 5u);
  auto hello = read_hello(frames[0].body);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->model_id.size(), 32u);
  EXPECT_EQ(hello->dim, 64);
  EXPECT_EQ(hello->max_document_tokens, 2048u);
  EXPECT_FALSE(hello->prompt_budget_tokens.has_value());

  // A reply body is a header followed by raw payload bytes, so it must be split before the header
  // can be read.
  auto parts = records::split_reply_body(frames[1].body);
  auto header = read_reply_header(parts.header);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->id, 1u);
  EXPECT_TRUE(std::holds_alternative<WorkerReply::Vector>(header->reply.value));
  // The vector travels in the payload as 4-byte floats: 64 dimensions make 256 bytes.
  EXPECT_EQ(parts.payload.size(), 64u * 4);

  // A request meant for another kind of worker gets a fault under its own id, and the requests
  // after it are still served.
  auto fault = read_fault(frames[2].body);
  ASSERT_TRUE(fault.ok());
  EXPECT_EQ(fault->id, 2u);
  EXPECT_EQ(fault->fault.message, "request not served by an embedder worker");

  auto count = read_reply_header(records::split_reply_body(frames[3].body).header);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->id, 3u);
  // [CLS] search _ document : hello world [SEP]
  EXPECT_EQ(std::get<WorkerReply::Count>(count->reply.value).value, 8u);
  EXPECT_EQ(frames[3].body.back(), '\n') << "a reply with no payload still ends its header with a line feed";

  // The request behind the ignored frame is answered too, and last, so answers keep the order of
  // the requests.
  EXPECT_EQ(read_reply_header(records::split_reply_body(frames[4].body).header)->id, 4u);
}

TEST(WorkerProgram, AnUndecodableRequestStopsReadingButEarlierRequestsAreAnswered) {
  // The middle frame is whole but its body does not parse. Request 2 behind it is well formed, so
  // its missing answer shows that reading stopped and did not skip ahead.
  std::string input = request(1, CountDocumentTokensRequest{"a"}) + test::frame_bytes(1, "{not json") +
                      request(2, CountDocumentTokensRequest{"b"});
  const WorkerRun run = run_worker({"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}, input);
  EXPECT_TRUE(run.status.success());
  const auto frames = frames_of(run.out);
  ASSERT_EQ(frames.size(), 2u);  // hello and the answer to request 1
  EXPECT_EQ(read_reply_header(records::split_reply_body(frames[1].body).header)->id, 1u);
}

TEST(WorkerProgram, RerankerScoresAndTellsWhatFits) {
  std::string long_passage;
  // Even at one token a word, 600 words go past the model's 512-token window.
  for (int i = 0; i < 600; ++i) long_passage += "word ";
  std::string input = request(1, ScoreManyRequest{"cat", {"the cat sat", "invoices"}}) +
                      request(2, FitsRequest{"cat", "short"}) + request(3, FitsRequest{"cat", long_passage}) +
                      request(4, EmbedQueryRequest{"x"});
  // The thread count is written with a plus sign, which the command line accepts.
  const WorkerRun run = run_worker({"--kind", "reranker", "--model", test::tiny_model("tiny-rerank.gguf"), "--threads", "+2"},
                             input);
  EXPECT_TRUE(run.status.success()) << run.err;
  const auto frames = frames_of(run.out);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(read_hello(frames[0].body)->model_id, "");
  auto scores = read_reply_header(records::split_reply_body(frames[1].body).header);
  ASSERT_TRUE(scores.ok()) << frames[1].body;
  // Only the number of scores is checked, one for each passage; their values depend on the model.
  EXPECT_EQ(std::get<WorkerReply::Scores>(scores->reply.value).values.size(), 2u);
  EXPECT_TRUE(std::get<WorkerReply::Bool>(read_reply_header(records::split_reply_body(frames[2].body).header)->reply.value).value);
  // A passage that is too long is a plain "no" here and not a fault, unlike scoring it.
  EXPECT_FALSE(std::get<WorkerReply::Bool>(read_reply_header(records::split_reply_body(frames[3].body).header)->reply.value).value);
  EXPECT_EQ(read_fault(frames[4].body)->fault.message, "request not served by a reranker worker");
}

TEST(WorkerProgram, ReasoningWorkerServesCompletionAndRefusesBadCitations) {
  // The first grammar allows just two answers, so the text can be checked whatever the tiny model
  // prefers. The last one defines expr but no root rule, where llama.cpp starts a grammar.
  std::string input =
      request(1, CompleteRequest{"Say yes or no.", std::string(R"(root ::= "yes" | "no")")}) +
      request(2, CountPromptTokensRequest{"anything"}) +
      request(3, GroundednessFastRequest{"q", "a", {{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "p"}, {"not-a-ulid", "p"}}}) +
      request(4, GroundednessFastRequest{"q", "a", {}}) +
      request(5, CompleteRequest{"x", std::string("expr ::= \"a\"")});
  const WorkerRun run = run_worker({"--kind", "reasoning", "--model", test::tiny_model("tiny-chat.gguf")}, input);
  EXPECT_TRUE(run.status.success()) << run.err;
  const auto frames = frames_of(run.out);
  ASSERT_EQ(frames.size(), 6u) << run.err;
  auto hello = read_hello(frames[0].body);
  ASSERT_TRUE(hello.ok());
  EXPECT_FALSE(hello->prompt_budget_tokens.has_value());
  auto text = read_reply_header(records::split_reply_body(frames[1].body).header);
  ASSERT_TRUE(text.ok()) << frames[1].body;
  const auto& generated = std::get<WorkerReply::Text>(text->reply.value);
  EXPECT_TRUE(generated.text == "yes" || generated.text == "no") << generated.text;
  // Generation ended because the grammar was complete, not because the token limit cut it off.
  EXPECT_FALSE(generated.hit_max_tokens);
  // Counting prompt tokens is answered with a Count and not with a fault, but its value tests
  // false, in a worker whose hello gave no prompt budget either.
  EXPECT_FALSE(std::get<WorkerReply::Count>(read_reply_header(records::split_reply_body(frames[2].body).header)->reply.value).value);
  // The first citation has a well-formed id, yet the one bad id refuses the whole request, and the
  // message names it.
  EXPECT_EQ(read_fault(frames[3].body)->fault.message, "bad object id not-a-ulid");
  // With nothing cited there is no id to refuse, and the answer is true.
  EXPECT_TRUE(std::get<WorkerReply::Bool>(read_reply_header(records::split_reply_body(frames[4].body).header)->reply.value).value);
  auto invalid = read_fault(frames[5].body);
  ASSERT_TRUE(invalid.ok());
  // A grammar that does not parse has its own fault kind, so a client can tell it from other
  // failures without reading the message.
  EXPECT_EQ(invalid->fault.kind, WorkerFaultKind::kInvalidGrammar);
}

}  // namespace
}  // namespace tq::models
