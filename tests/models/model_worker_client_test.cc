// The daemon's side of a model worker, against the real worker program and
// against scripted stand-ins that misbehave: hello checks, id matching,
// workers that die, hang or send bad frames, restarts, cool-downs and the
// status report.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "models/model_isolation.h"
#include "models/model_worker.h"
#include "models/worker_models.h"
#include "models/worker_protocol_records.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

using namespace std::chrono_literals;

// Gives a shell line that writes one frame to standard output. Every byte is written as an escape,
// so zero bytes, quotes and percent signs get through the shell and printf unchanged.
std::string printf_frame(uint8_t kind, std::string_view body) {
  return "printf '" + test::printf_bytes(test::frame_bytes(kind, body)) + "'\n";
}

// Kind 5 is the hello, which has to be the first frame. The scripts below also use kind 1 for a
// request, 2 for a reply and 3 for a fault.
std::string hello_line() { return printf_frame(5, test::good_hello_json()); }

// The line feed ends the JSON part of the body. Callers append raw payload bytes after it.
std::string reply(uint64_t id, std::string_view reply_json) {
  return "{\"id\":" + std::to_string(id) + ",\"reply\":" + std::string(reply_json) + "}\n";
}

// Ten seconds leaves a slow machine time to start bash. A test about silence passes a shorter
// wait.
WorkerCommand script_command(const std::filesystem::path& script, std::chrono::milliseconds hello_timeout = 10s) {
  return WorkerCommand{script, {}, hello_timeout};
}

class ScriptedWorker : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = test::make_temp_dir("scripts");
  std::filesystem::path script(std::string_view name, std::string_view body) {
    return test::write_script(dir_, name, body);
  }
};

// Each script fails the start in its own way, and the test checks both the fault's kind and the
// beginning of its message.
TEST_F(ScriptedWorker, StartFailuresAreNamedByWhatCameInstead) {
  struct Case {
    const char* name;
    std::string body;
    WorkerFaultKind kind;
    // Only the beginning is compared, because some messages go on with details such as how the
    // child ended.
    std::string message_start;
  };
  // 2.1.20 begins with 2.1.2, so this case also catches a version check that compares only the
  // beginning.
  const std::string stale = R"({"model_id":"","dim":0,"max_document_tokens":0,"version":"2.1.20","protocol":1})";
  // The version matches and the protocol does not, which shows that protocol is compared on its
  // own account.
  const std::string old_protocol = R"({"model_id":"","dim":0,"max_document_tokens":0,"version":"2.1.2","protocol":2})";
  // A hello with neither field is still read. It is reported as older than 0.6.1 with protocol 0,
  // not as a malformed hello.
  const std::string no_version = R"({"model_id":"","dim":0,"max_document_tokens":0})";
  // Scripts ending in "exec sleep 5" stay alive after their frame, so the failure must come from
  // the frame and not from an exit. With exec, sleep takes over the shell's process, so killing
  // the child leaves no sleep behind.
  const Case cases[] = {
      {"exits", "exit 3", WorkerFaultKind::kModelLoadFailed, "the model worker exited before it was ready ("},
      {"request_first", printf_frame(1, "{}") + "exec sleep 5", WorkerFaultKind::kModelLoadFailed,
       "the model worker exited before it was ready (a frame of kind 1"},
      {"refuses", printf_frame(3, R"({"id":0,"fault":{"kind":"ModelLoadFailed","message":"no such model"}})"),
       WorkerFaultKind::kModelLoadFailed, "no such model"},
      {"bad_fault", printf_frame(3, "junk"), WorkerFaultKind::kModelLoadFailed, "the model worker refused to start"},
      {"bad_hello", printf_frame(5, test::good_hello_json() + " x") + "exec sleep 5", WorkerFaultKind::kModelLoadFailed,
       "bad hello from the model worker: "},
      {"stale", printf_frame(5, stale) + "exec sleep 5", WorkerFaultKind::kVersionMismatch,
       "model worker version 2.1.20 (protocol 1) does not match daemon 2.1.2 (protocol 1); next: restart the daemon "
       "so both run the installed build"},
      {"protocol", printf_frame(5, old_protocol) + "exec sleep 5", WorkerFaultKind::kVersionMismatch,
       "model worker version 2.1.2 (protocol 2) does not match"},
      {"ancient", printf_frame(5, no_version) + "exec sleep 5", WorkerFaultKind::kVersionMismatch,
       "model worker version older than 0.6.1 (protocol 0)"},
  };
  for (const Case& c : cases) {
    auto worker = ModelWorker::start("embedder", script_command(script(c.name, c.body)));
    ASSERT_FALSE(worker.ok()) << c.name;
    EXPECT_EQ(worker.error().kind, c.kind) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(worker.error().message.rfind(c.message_start, 0), 0u) << c.name << ": " << worker.error().message;
  }
  // Here no child runs at all, and the message differs from that of a child which started and then
  // failed.
  auto missing = ModelWorker::start("embedder", script_command(dir_ / "no-such-program"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("could not start the model worker: ", 0), 0u);
  // The child lives far longer than the 300 ms allowed for the hello, so the start has to end by
  // its time limit.
  auto silent = ModelWorker::start("embedder", script_command(script("silent", "exec sleep 30"), 300ms));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message.rfind("the model worker exited before it was ready (no first frame", 0), 0u);
}

TEST_F(ScriptedWorker, StaleRepliesAreSkippedAndPayloadsSplitAtTheFirstLineFeed) {
  // Ids count from 1, so 99 and 98 match no request and both the reply and the fault must be
  // passed over. The reply to 2 carries four bytes, the little-endian float 1.0. Their length is
  // given explicitly because the first byte is zero.
  const std::string body = hello_line() + printf_frame(2, reply(99, R"({"Count":1})")) +
                           printf_frame(3, R"({"id":98,"fault":{"kind":"Other","message":"late"}})") +
                           printf_frame(2, R"({"id":1,"reply":"Vector"})") +  // no line feed: empty payload
                           printf_frame(2, reply(2, "\"Vector\"") + std::string("\x00\x00\x80\x3f", 4)) +
                           "exec sleep 30";
  auto worker = ModelWorker::start("embedder", script_command(script("stale", body)));
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  auto first = (*worker)->call(EmbedQueryRequest{"x"}, 5s);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->payload, "");
  auto second = (*worker)->call(EmbedQueryRequest{"y"}, 5s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->payload, std::string("\x00\x00\x80\x3f", 4));
  // Skipping stale frames must not be counted as a crash, or late answers would cause restarts.
  EXPECT_EQ((*worker)->crash_count(), 0u);
}

// The script says hello and then stays silent, so both the first attempt and the retry run out of
// time.
TEST_F(ScriptedWorker, AWorkerThatNeverAnswersIsRestartedOnceThenCoolsDown) {
  auto worker = ModelWorker::start("reranker", script_command(script("mute", hello_line() + "exec sleep 600")));
  ASSERT_TRUE(worker.ok());
  auto answer = (*worker)->call(FitsRequest{"q", "p"}, 300ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), kWorkerStoppedAnswering);
  // The first 300 ms wait ends in one crash and a restart; the retry under the new child ends in
  // the second. No third child is started.
  EXPECT_EQ((*worker)->crash_count(), 2u);
  EXPECT_FALSE((*worker)->running());
  EXPECT_EQ((*worker)->pid(), 0u);
  EXPECT_EQ((*worker)->last_error(), "the model worker stopped answering");
  // Cooling down: the next call fails at once without starting a child.
  auto cooling = (*worker)->call(FitsRequest{"q", "p"}, 300ms);
  ASSERT_FALSE(cooling.ok());
  EXPECT_EQ(cooling.error().text(), kWorkerUnavailable);
  // An unchanged count shows that the refused call neither started nor lost a child.
  EXPECT_EQ((*worker)->crash_count(), 2u);
}

TEST_F(ScriptedWorker, OversizedAndTruncatedFramesCountAsADeadWorker) {
  // The length bytes 01 00 00 04 are little-endian for 0x04000001, or 67,108,865, one more than 64
  // MiB. The child then stays alive, so the length alone has to condemn it.
  const std::string oversized = hello_line() + "printf '\\x01\\x00\\x00\\x04\\x02'\nexec sleep 600";
  // The header promises 16 bytes (0x10), but only the five of {"id" follow before the script
  // exits, so the reader meets the end of the stream inside a frame.
  const std::string truncated = hello_line() + "printf '\\x10\\x00\\x00\\x00\\x02{\"id\"'\nexit 0";
  for (const auto& [name, body] : {std::pair{"oversized", oversized}, std::pair{"truncated", truncated}}) {
    auto worker = ModelWorker::start("embedder", script_command(script(name, body)));
    ASSERT_TRUE(worker.ok()) << name;
    auto answer = (*worker)->call(EmbedQueryRequest{"x"}, 20s);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().text(), kWorkerStoppedAnswering) << name;
    // The restarted child runs the same script and fails the same way, which makes two crashes.
    EXPECT_EQ((*worker)->crash_count(), 2u) << name;
  }
}

TEST_F(ScriptedWorker, ARequestTooLargeToSendIsAnOrdinaryFaultOfThatCall) {
  // The worker answers whichever id comes next; it is never sent the large one.
  const std::string body = hello_line() + printf_frame(2, reply(1, R"({"Count":7})")) +
                           printf_frame(2, reply(2, R"({"Count":7})")) + "exec sleep 600";
  auto worker = ModelWorker::start("embedder", script_command(script("answers", body)));
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  // Kept so that the later checks can tell the same child from a restarted one.
  const uint64_t pid = (*worker)->pid();

  // The text alone fills the largest body, so the JSON around it pushes the request over the
  // limit.
  auto too_large = (*worker)->call(EmbedQueryRequest{std::string(kMaxFrameBody, 'x')}, 5s);
  ASSERT_FALSE(too_large.ok());
  // A fault belongs to this one call, unlike the loss of the worker, which would bring a restart
  // and a cool-down.
  ASSERT_TRUE(too_large.error().is_fault());
  EXPECT_EQ(too_large.error().fault()->kind, WorkerFaultKind::kOther);
  EXPECT_EQ(too_large.error().text(), kFrameTooLarge);
  // The same child, alive and not cooling down: the next call is answered.
  EXPECT_EQ((*worker)->pid(), pid);
  EXPECT_TRUE((*worker)->running());
  EXPECT_EQ((*worker)->crash_count(), 0u);
  auto next = (*worker)->call(CountDocumentTokensRequest{"small"}, 5s);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(std::get<WorkerReply::Count>(next->reply.value).value, 7u);
  EXPECT_EQ((*worker)->pid(), pid);
}

TEST_F(ScriptedWorker, KillingTheWorkerMidRequestRestartsItAndRetriesUnderTheNextId) {
  // The first child hangs; the second answers request 2, the retry.
  const std::filesystem::path marker = dir_ / "started-once";
  // Both children say hello. The reply carries id 2, so a retry that reused id 1 would skip it and
  // go on waiting.
  const std::string body = hello_line() + "if [ ! -e '" + marker.string() + "' ]; then touch '" + marker.string() +
                           "'; exec sleep 600; fi\n" + printf_frame(2, reply(2, R"({"Count":7})")) + "exec sleep 600";
  auto worker = ModelWorker::start("embedder", script_command(script("flaky", body)));
  ASSERT_TRUE(worker.ok());
  // Read before the call, because the pid changes once the worker is restarted.
  const uint64_t first_pid = (*worker)->pid();
  ASSERT_NE(first_pid, 0u);
  // The kill waits for the busy flag so that it strikes during a request and not while the worker
  // is idle.
  std::thread killer([&] {
    while (!(*worker)->busy_flag()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    ::kill(static_cast<pid_t>(first_pid), SIGKILL);
  });
  // The limit is far longer than the kill takes, so it is the child's death that ends the first
  // attempt, not the clock.
  auto answer = (*worker)->call(CountDocumentTokensRequest{"x"}, 120s);
  killer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(std::get<WorkerReply::Count>(answer->reply.value).value, 7u);
  EXPECT_EQ((*worker)->crash_count(), 1u);
  EXPECT_NE((*worker)->pid(), first_pid);
  EXPECT_TRUE((*worker)->running());
}

TEST_F(ScriptedWorker, StatusesReportBusyWorkersAndForgetReleasedOnes) {
  auto worker = ModelWorker::start("reasoning", script_command(script("slow", hello_line() + "exec sleep 600")));
  ASSERT_TRUE(worker.ok());
  // Takes a new snapshot on each call and returns a copy, so idle, busy and after can be compared
  // as separate moments.
  auto find = [](std::string_view kind) -> std::optional<WorkerStatus> {
    for (const WorkerStatus& s : model_worker_statuses()) {
      if (s.kind == kind) return s;
    }
    return std::nullopt;
  };
  auto idle = find("reasoning");
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->running);
  EXPECT_FALSE(idle->busy);
  EXPECT_TRUE(idle->pid.has_value());
  const auto idle_json = worker_status_json(*idle);
  // A false busy is left out of the JSON altogether, and so is a count of connect failures when
  // there is none to report.
  EXPECT_FALSE(idle_json.contains("busy"));
  EXPECT_FALSE(idle_json.contains("consecutive_connect_failures"));
  // The order of the keys is part of the report, with kind at its head.
  EXPECT_EQ(idle_json.begin().key(), "kind");

  // The call runs on its own thread so that this one can read the status while it waits. Its
  // result is dropped, since the script never answers.
  std::thread caller([&] { (void)(*worker)->call(EmbedQueryRequest{"x"}, 400ms); });
  while (!(*worker)->busy_flag()) std::this_thread::sleep_for(5ms);
  auto busy = find("reasoning");
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE(busy->busy);
  // The call returns after both attempts have failed, so the status read next shows the stopped
  // worker with its two crashes.
  caller.join();
  auto after = find("reasoning");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->running);
  EXPECT_FALSE(after->pid.has_value());
  EXPECT_EQ(after->crash_count, 2u);
  EXPECT_EQ(worker_status_json(*after)["last_error"], "the model worker stopped answering");

  // The entry must vanish with the worker's last holder, so the status list cannot be what keeps a
  // worker alive.
  worker->reset();
  EXPECT_FALSE(find("reasoning").has_value());
}

TEST_F(ScriptedWorker, ListAnswersOfAnotherShapeAreRefused) {
  // An embedder needs a model id and a dimension in the hello. With a dimension of 2, two texts
  // call for exactly four floats.
  HelloInfo hello = base_hello();
  hello.model_id = std::string(32, 'a');
  hello.dim = 2;
  auto floats = [](std::initializer_list<float> values) { return encode_vector_payload(std::vector<float>(values)); };
  struct Case {
    const char* name;
    // The id ties each frame to its row, so moving or inserting a row means renumbering the ids.
    std::string frame;  // the answer to the case's request, whose id is its place in the table
    std::string error;  // empty: the two vectors are accepted
  };
  // With two floats to a vector, 2 floats make one vector and 6 make three. Three floats make one
  // and a half, and three floats plus "xy" are 14 bytes, which is no whole number of floats. The
  // last two are malformed; the first two are a wrong count.
  const Case cases[] = {
      {"one vector for two texts", printf_frame(2, reply(1, "\"Vector\"") + floats({1, 2})),
       "embedding failed: the worker answered 1 vectors for 2 texts"},
      {"three vectors for two texts", printf_frame(2, reply(2, "\"Vector\"") + floats({1, 2, 3, 4, 5, 6})),
       "embedding failed: the worker answered 3 vectors for 2 texts"},
      {"no payload", printf_frame(2, reply(3, "\"Vector\"")), "embedding failed: the worker answered 0 vectors for 2 texts"},
      {"a torn float", printf_frame(2, reply(4, "\"Vector\"") + floats({1, 2, 3}) + "xy"),
       "embedding failed: malformed vector from the worker"},
      {"half a vector", printf_frame(2, reply(5, "\"Vector\"") + floats({1, 2, 3})),
       "embedding failed: malformed vector from the worker"},
      {"another reply", printf_frame(2, reply(6, R"({"Count":2})")), "embedding failed: unexpected worker reply"},
      {"a fault", printf_frame(3, R"({"id":7,"fault":{"kind":"Embedding","message":"no room"}})"),
       "embedding failed: no room"},
      {"two vectors", printf_frame(2, reply(8, "\"Vector\"") + floats({1, 2, 3, 4})), ""},
  };
  // The script writes every answer straight after the hello, and each call then picks up the frame
  // with its own id.
  std::string body = printf_frame(5, records::write_worker_hello(hello));
  for (const Case& c : cases) body += c.frame;
  auto worker = ModelWorker::start("embedder", script_command(script("shapes", body + "exec sleep 600")));
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  auto embedder = embedder_via_worker(*worker);
  ASSERT_TRUE(embedder.ok()) << embedder.error();
  for (const Case& c : cases) {
    // Each round sends one request, so the ids run from 1 to 8 in step with the table.
    auto vectors = embedder->embed_documents({"a", "b"});
    if (c.error.empty()) {
      ASSERT_TRUE(vectors.ok()) << c.name << ": " << vectors.error().to_string();
      EXPECT_EQ(*vectors, (Vectors{{1, 2}, {3, 4}})) << c.name;
    } else {
      ASSERT_FALSE(vectors.ok()) << c.name;
      EXPECT_EQ(vectors.error().to_string(), c.error) << c.name;
    }
  }
  // All eight answers came from one child: a badly shaped answer fails its call without a restart.
  EXPECT_EQ((*worker)->crash_count(), 0u);
}

TEST(ModelWorkerReal, ReleasingTheLastHolderKillsTheChild) {
  auto worker = ModelWorker::start(
      "embedder", WorkerCommand{test::worker_program(), {"--kind", "embedder", "--model", test::tiny_model("tiny-embed.gguf")}});
  ASSERT_TRUE(worker.ok()) << worker.error().message;
  // Saved first, because the handle is gone by the time the pid is checked.
  const pid_t pid = static_cast<pid_t>((*worker)->pid());
  // An answered request proves the child was up before its release.
  auto answer = (*worker)->call(EmbedQueryRequest{"hello"}, 60s);
  ASSERT_TRUE(answer.ok());
  worker->reset();
  // Signal 0 delivers nothing and just tests whether the process exists. An exited child that has
  // not been waited for still exists, so -1 shows it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still exists after its handle was released";
}

}  // namespace
}  // namespace tq::models
