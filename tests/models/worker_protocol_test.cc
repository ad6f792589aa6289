// The worker protocol on real pipes: frame limits, whole frames only, and
// the request records' reading rules.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "models/worker_protocol_frame.h"
#include "models/worker_protocol_records.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// Owns both ends of a pipe for one test. An end of -1 is closed or was never opened.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_write();
    if (read_end >= 0) ::close(read_end);
  }
  // May be called more than once: tests close the write end early to signal end of input, and the
  // destructor calls this again. Setting -1 keeps that second call from closing a descriptor
  // number that has since been reused.
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // Writes bytes as they are, with no framing, so that tests can send broken frames.
  void write_raw(std::string_view bytes) {
    ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(WorkerFrames, BackToBackFramesArriveWholeAndInOrder) {
  Pipe pipe;
  // These frames are small enough for the pipe's buffer, so they can all be written before
  // anything is read.
  ASSERT_TRUE(write_worker_frame(pipe.write_end, 5, "first").ok());
  ASSERT_TRUE(write_worker_frame(pipe.write_end, 2, "").ok());
  ASSERT_TRUE(write_worker_frame(pipe.write_end, 3, "third\n").ok());
  pipe.close_write();
  auto a = read_worker_frame(pipe.read_end);
  auto b = read_worker_frame(pipe.read_end);
  auto c = read_worker_frame(pipe.read_end);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->kind, 5);
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(b->kind, 2);
  EXPECT_EQ(b->body, "");
  EXPECT_EQ(c->body, "third\n");
  // With the write end closed, a read that starts between two frames reports the end of input
  // instead of blocking.
  auto end = read_worker_frame(pipe.read_end);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameError::Kind::kEndOfInput);
}

TEST(WorkerFrames, LengthAtTheLimitIsReadAndOneMoreIsRefusedBeforeTheKindByte) {
  Pipe pipe;
  std::string body(kMaxFrameBody, 'x');
  // A body of 64 MiB is far larger than a pipe's buffer, so writer and reader must run at the same
  // time. The raw length is little-endian: 01 00 00 04 is 0x04000001, or 67108865, one past the
  // limit.
  std::thread writer([&] {
    (void)write_worker_frame(pipe.write_end, 2, body);
    // 67108865 announced: the reader must stop before taking the kind byte.
    pipe.write_raw(std::string("\x01\x00\x00\x04", 4) + "K");
    pipe.close_write();
  });
  auto whole = read_worker_frame(pipe.read_end);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->body.size(), kMaxFrameBody);
  auto too_large = read_worker_frame(pipe.read_end);
  writer.join();
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, FrameError::Kind::kTooLarge);
  EXPECT_EQ(too_large.error().message, "frame larger than the 64 MiB limit");
  char kind = 0;
  // Only the four length bytes may be gone at this point, so the next byte in the pipe is the
  // kind.
  EXPECT_EQ(::read(pipe.read_end, &kind, 1), 1) << "the kind byte must still be unread";
  EXPECT_EQ(kind, 'K');
}

TEST(WorkerFrames, WriterRefusesAnOversizedBodyAndWritesNothing) {
  Pipe pipe;
  std::string body(kMaxFrameBody + 1, 'x');
  // The size has to be checked before the first byte goes out. Nothing reads this pipe yet, so a
  // writer that began sending would block here.
  auto written = write_worker_frame(pipe.write_end, 1, body);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "frame larger than the 64 MiB limit");
  pipe.close_write();
  char byte;
  // A return of 0 is end of input, which proves that not even a length was written.
  EXPECT_EQ(::read(pipe.read_end, &byte, 1), 0);
}

TEST(WorkerFrames, TruncatedFrameIsAFailureNotAPartialFrame) {
  Pipe pipe;
  // The full frame has 15 bytes: four of length, one of kind and ten of body. Cutting it to 9
  // leaves four body bytes out of the ten announced.
  pipe.write_raw(test::frame_bytes(2, "0123456789").substr(0, 9));
  pipe.close_write();
  auto frame = read_worker_frame(pipe.read_end);
  ASSERT_FALSE(frame.ok());
  // A cut frame has the same error kind as an end between frames, so the kind does not tell the
  // two apart.
  EXPECT_EQ(frame.error().kind, FrameError::Kind::kEndOfInput);
}

TEST(WorkerFrames, HelloLengthCountsTheBodyOnly) {
  HelloInfo hello = base_hello();
  const std::string body = records::write_worker_hello(hello);
  Pipe pipe;
  ASSERT_TRUE(write_worker_frame(pipe.write_end, 5, body).ok());
  pipe.close_write();
  // The 5 extra bytes are the length and the kind, neither of which the length counts.
  std::string raw(body.size() + 5, '\0');
  ASSERT_EQ(::read(pipe.read_end, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  // Joins just the two low bytes of the length, which is enough while the hello body stays below
  // 65536 bytes.
  EXPECT_EQ(static_cast<uint8_t>(raw[0]) | (static_cast<uint8_t>(raw[1]) << 8), body.size());
}

TEST(WorkerRequests, EveryVariantRoundTrips) {
  // The string with a NUL inside is given its length of 10, since it would otherwise end after
  // "nul". It checks that such a byte survives the encoding.
  const std::vector<WorkerRequest> requests = {
      EmbedDocumentRequest{"doc \"quoted\"\nline"},
      EmbedDocumentInteractiveRequest{"save"},
      EmbedQueryRequest{"q"},
      CountDocumentTokensRequest{"count"},
      CompleteRequest{"prompt", std::string("root ::= \"a\"")},
      CompleteRequest{"prompt", std::nullopt},
      CountPromptTokensRequest{"p"},
      GroundednessFastRequest{"q", "a", {{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "passage"}}},
      ScoreManyRequest{"q", {"one", "two"}},
      FitsRequest{"q", "p"},
      EmbedDocumentsRequest{{"one", std::string("nul\0inside", 10), "", "\"quoted\"\n"}},
  };
  uint64_t id = 1;
  for (const WorkerRequest& request : requests) {
    const std::string body = write_request_envelope(RequestEnvelope{id, request});
    // Line feeds inside a text must come out escaped, so a request body is always a single line.
    EXPECT_EQ(body.find('\n'), std::string::npos) << body;
    auto back = read_request_envelope(body);
    ASSERT_TRUE(back.ok()) << body << ": " << back.error().to_string();
    EXPECT_EQ(back->id, id);
    // Several variants hold nothing but one text, so the index is what shows that the right one
    // came back.
    EXPECT_EQ(back->req.index(), request.index());
    // Encoding the decoded request again and comparing bytes checks every field that the encoding
    // carries.
    EXPECT_EQ(write_request_envelope(*back), body);
    ++id;
  }
}

TEST(WorkerRequests, EmbedDocumentListsSplitWhereAFrameWouldOverflow) {
  using Runs = std::vector<std::pair<size_t, size_t>>;
  const std::string ten(10, 'x');  // 63 bytes at most once escaped
  // The worst case of a run: every byte escaped to six, and the widest
  // vectors; each budget lets exactly the named number through.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    uint16_t dim;
    size_t max_texts;
    size_t budget;
    Runs runs;
  };
  // Runs are half-open index ranges. In the request case a budget of 128 + 2 * 63 = 254 takes two
  // texts, so the third starts a new run. In the answer case the texts are empty, but each vector
  // of 100 floats takes 400 bytes, so two fit again. A text over the budget by itself still gets
  // its own run and is not dropped.
  const Case cases[] = {
      {"none", {}, 4, 32, 1024, {}},
      {"all in one", {ten, ten, ten}, 4, 32, 1024, {{0, 3}}},
      {"the count cap", {ten, ten, ten, ten, ten}, 4, 2, 1 << 20, {{0, 2}, {2, 4}, {4, 5}}},
      {"the request's size", {ten, ten, ten}, 1, 32, 128 + 2 * 63, {{0, 2}, {2, 3}}},
      {"the answer's size", {"", "", ""}, 100, 32, 128 + 2 * 400, {{0, 2}, {2, 3}}},
      {"a text too long alone", {ten, std::string(1000, 'y'), ten}, 1, 32, 300, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(embed_documents_runs(c.texts, c.dim, c.max_texts, c.budget), c.runs) << c.name;
  }
  // The bound holds for what is written: a run of control bytes, each six
  // once escaped, fits the budget it was planned for.
  const std::vector<std::string> controls(5, std::string(100, '\x01'));
  // Each text is 100 control bytes, at most 6 * 100 + 3 = 603 bytes once written, so the budget of
  // 1334 is planned for two.
  const size_t budget = 128 + 2 * (6 * 100 + 3);
  // The largest id has 20 digits, which makes the envelope as long as an id can make it.
  uint64_t id = UINT64_MAX;
  for (const auto& [begin, end] : embed_documents_runs(controls, 1, 32, budget)) {
    const std::string body = write_request_envelope(
        RequestEnvelope{id, EmbedDocumentsRequest{{controls.begin() + begin, controls.begin() + end}}});
    EXPECT_LE(body.size(), budget);
    // Five texts in twos give the runs 0 to 2, 2 to 4 and 4 to 5, so only the run that begins at 4
    // has a single text.
    EXPECT_EQ(end - begin, begin == 4 ? 1u : 2u);
  }
}

TEST(WorkerRequests, ReadingRules) {
  struct Case {
    const char* body;
    bool accepted;
  };
  // The reader is lenient about form (key order, unknown envelope keys, arrays in place of
  // objects) but strict about content: each request names exactly one known variant, required
  // fields are present, and ids are whole numbers that are not negative.
  const Case cases[] = {
      {R"({"id":1,"req":{"Complete":{"prompt":"p"}}})", true},                // grammar absent
      {R"({"id":1,"req":{"Complete":{"prompt":"p","grammar":null}}})", true},  // grammar null
      {R"({"id":1,"req":{"EmbedQuery":{"text":"t"}},"extra":[1,2]})", true},   // unknown envelope key
      {R"({"req":{"EmbedQuery":{"text":"t"}},"id":1})", true},                 // any key order
      {R"([1,{"EmbedQuery":["t"]}])", true},                                   // array forms
      {"{\"id\":1,\"req\":{\"EmbedQuery\":{\"text\":\"t\"}}} \r\n\t", true},   // trailing white space
      {R"({"id":1,"req":{"EmbedQuery":{"text":"t"}}}x)", false},               // trailing byte
      {R"({"id":1,"req":"EmbedQuery"})", false},                               // bare variant name
      {R"({"id":1,"req":{"EmbedQuery":{"text":"t"},"Fits":{"query":"q","passage":"p"}}})", false},
      {R"({"id":1,"req":{"Embed":{"text":"t"}}})", false},                     // unknown variant
      {R"({"id":1,"id":2,"req":{"EmbedQuery":{"text":"t"}}})", false},         // repeated key
      {R"({"id":-1,"req":{"EmbedQuery":{"text":"t"}}})", false},
      {R"({"id":1.0,"req":{"EmbedQuery":{"text":"t"}}})", false},
      {R"({"id":1,"req":{"GroundednessFast":{"query":"q","answer":"a","cited":[["x"]]}}})", false},
      {R"({"id":1,"req":{"GroundednessFast":{"query":"q","answer":"a","cited":[["x","y","z"]]}}})", false},
      {R"({"id":1,"req":{"ScoreMany":{"query":"q"}}})", false},                // missing field
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_request_envelope(c.body).ok(), c.accepted) << c.body;
  }
  std::string deep = R"({"id":1,"req":{"EmbedQuery":{"text":"t"}},"x":)";
  // 130 nested arrays under an unknown key are only skipped over, so their depth does not matter.
  // The same nesting in the passages field, which has to be decoded, is refused below.
  for (int i = 0; i < 130; ++i) deep += "[";
  EXPECT_TRUE(read_request_envelope(deep + std::string(130, ']') + "}").ok()) << "skipped values may nest deeper";
  std::string deep_field = R"({"id":1,"req":{"ScoreMany":{"query":"q","passages":)";
  for (int i = 0; i < 130; ++i) deep_field += "[";
  EXPECT_FALSE(read_request_envelope(deep_field + std::string(130, ']') + "}}}").ok());
  auto cancel = read_cancel_envelope(R"({"id":7})");
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->id, 7u);
  // A cancel id must be a JSON number too; digits in quotes are not converted.
  EXPECT_FALSE(read_cancel_envelope(R"({"id":"7"})").ok());
}

TEST(WorkerReplies, VectorPayloadIsLittleEndianFloats) {
  const std::vector<float> vector = {1.0f, -0.5f, 3.25e-8f};
  const std::string payload = encode_vector_payload(vector);
  ASSERT_EQ(payload.size(), 12u);
  // 1.0f has the bits 0x3f800000, so the lowest byte comes first and 3f last. The explicit length
  // of 4 keeps the leading zero bytes in the expected string.
  EXPECT_EQ(payload.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(decode_vector_payload(payload), vector);
  // Six bytes are one float and a half. The decoder returns nothing at all, not the one float that
  // is whole.
  EXPECT_FALSE(decode_vector_payload(payload.substr(0, 6)).has_value());
  EXPECT_EQ(decode_vector_payload(""), std::vector<float>{});
}

}  // namespace
}  // namespace tq::models
