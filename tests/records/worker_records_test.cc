// The model worker's hello, reply header and fault bodies.
#include <gtest/gtest.h>

#include "records/worker_records.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;

// Checks the messages a model worker sends: a hello, a reply made of a JSON header line and a raw
// payload, and a fault body. The readers are tested first, on each accepted form of a value and on
// exact fault messages, and the writers last, by exact text and by reading it back. A reply body
// goes through split_reply_body before its header is parsed, because the payload need not be JSON.
TEST(HelloInfoTest, ReadsWorkerAndOlderHellos) {
  auto full = read_hello(
      R"({"model_id":"00112233445566778899aabbccddeeff","dim":64,"max_document_tokens":2048,)"
      R"("prompt_budget_tokens":null,"version":"2.1.2","protocol":1})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (HelloInfo{"00112233445566778899aabbccddeeff", 64, 2048, std::nullopt, "2.1.2", 1}));

  // A worker that predates version reporting.
  auto old = read_hello(R"({"model_id":"m","dim":1,"max_document_tokens":2})");
  ASSERT_TRUE(old.ok());
  // A missing version reads as an empty string and a missing protocol as 0, so an older hello is
  // still accepted.
  EXPECT_EQ(*old, (HelloInfo{"m", 1, 2, std::nullopt, "", 0}));

  // Keys in another order and unknown keys are fine.
  auto reordered = read_hello(R"({"protocol":1,"x":[{}],"dim":0,"max_document_tokens":0,"model_id":"","version":"2.1.2"})");
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(reordered->protocol, 1u);
}

TEST(HelloInfoTest, Faults) {
  // 70000 is above 65535, the largest u16, and is refused instead of being cut down to 16 bits.
  EXPECT_EQ(outcome(read_hello(R"({"model_id":"m","dim":70000,"max_document_tokens":1})")),
            "invalid value: integer `70000`, expected u16 at line 1 column 27");
  EXPECT_EQ(outcome(read_hello(R"({"model_id":"m","max_document_tokens":1})")), "missing field `dim` at line 1 column 40");
  // This field may be null or missing, but a number in quotes is not converted.
  EXPECT_EQ(outcome(read_hello(R"({"model_id":"m","dim":1,"max_document_tokens":1,"prompt_budget_tokens":"12"})")),
            "invalid type: string \"12\", expected u64 at line 1 column 75");
}

TEST(ResponseHeaderTest, ReplyVariants) {
  struct Case {
    const char* text;
    WorkerReply expected;
  };
  // A variant without data may be a bare name or an object with null. Count always needs the
  // object, since its null means an unknown count and not a missing one. Text takes its two fields
  // as an object or an array, and Scores accepts whole numbers such as 1 as floats.
  const std::vector<Case> cases = {
      {R"({"id":7,"reply":"Vector"})", {WorkerReply::Vector{}}},
      {R"({"id":7,"reply":{"Vector":null}})", {WorkerReply::Vector{}}},
      {R"([7,"Vector"])", {WorkerReply::Vector{}}},
      {R"({"id":7,"reply":{"Count":12}})", {WorkerReply::Count{12}}},
      {R"({"id":7,"reply":{"Count":null}})", {WorkerReply::Count{std::nullopt}}},
      {R"({"id":7,"reply":{"Text":{"text":"t","hit_max_tokens":true}}})", {WorkerReply::Text{"t", true}}},
      {R"({"id":7,"reply":{"Text":["t",false]}})", {WorkerReply::Text{"t", false}}},
      {R"({"id":7,"reply":{"Bool":true}})", {WorkerReply::Bool{true}}},
      {R"({"id":7,"reply":{"Scores":[1,0.25]}})", {WorkerReply::Scores{{1.0f, 0.25f}}}},
  };
  for (const Case& c : cases) {
    auto header = read_reply_header(c.text);
    ASSERT_TRUE(header.ok()) << c.text << ": " << header.error().to_string();
    EXPECT_EQ(header->id, 7u);
    EXPECT_EQ(header->reply, c.expected) << c.text;
  }
}

TEST(ResponseHeaderTest, ReplyFaults) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A reply object holds exactly one variant name: an empty object and a second key are both
  // refused. For a bare "Count" the column depends on what follows: with reply last it is the
  // object's closing brace, 24, and with id after it, the name's closing quote, 16.
  const std::vector<Case> cases = {
      {R"([7])", "invalid length 1, expected struct ResponseHeader with 2 elements at line 1 column 3"},
      {R"([7,"Vector",1])", "trailing characters at line 1 column 13"},
      {R"({"id":1,"reply":{"Vector":[1,2]}})", "invalid type: sequence, expected unit at line 1 column 26"},
      {R"({"id":1,"reply":"Count"})", "invalid type: unit variant, expected newtype variant at line 1 column 24"},
      {R"({"reply":"Count","id":1})", "invalid type: unit variant, expected newtype variant at line 1 column 16"},
      {R"({"id":1,"reply":"Text"})", "invalid type: unit variant, expected struct variant at line 1 column 23"},
      {R"({"id":1,"reply":{"Text":{"text":"t"}}})", "missing field `hit_max_tokens` at line 1 column 36"},
      {R"({"id":1,"reply":{"Bool":true,"x":1}})", "expected value at line 1 column 28"},
      {R"({"id":1,"reply":{}})", "expected value at line 1 column 18"},
      {R"({"id":1,"reply":{7:1}})", "key must be a string at line 1 column 18"},
      {R"({"id":1,"reply":{"Bool" true}})", "expected `:` at line 1 column 25"},
      {R"({"id":1,"reply":5})", "expected value at line 1 column 17"},
      {R"({"id":1,"reply":"Tensor"})",
       "unknown variant `Tensor`, expected one of `Vector`, `Count`, `Text`, `Bool`, `Scores` at line 1 column 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_reply_header(c.text)), c.error) << c.text;
}

TEST(ResponseHeaderTest, BodySplitsAtFirstLineFeed) {
  // Only the first line feed separates the parts, so later ones belong to the payload. The header
  // cannot hold a raw one, as JSON strings must escape it.
  auto parts = split_reply_body(std::string_view("{\"id\":1,\"reply\":\"Vector\"}\nAB\nC"));
  EXPECT_EQ(parts.header, R"({"id":1,"reply":"Vector"})");
  EXPECT_EQ(parts.payload, "AB\nC");
  // Without any line feed the whole body is the header and the payload is empty, not a fault.
  auto whole = split_reply_body(R"({"id":1,"reply":"Vector"})");
  EXPECT_EQ(whole.header, R"({"id":1,"reply":"Vector"})");
  EXPECT_TRUE(whole.payload.empty());
}

TEST(ErrorEnvelopeTest, ReadsFaultKinds) {
  auto fault = read_fault(R"({"id":0,"fault":{"kind":"ModelLoadFailed","message":"no model"}})");
  ASSERT_TRUE(fault.ok());
  EXPECT_EQ(*fault, (ErrorEnvelope{0, {WorkerFaultKind::kModelLoadFailed, "no model"}}));
  // The kind accepts the same two forms as a variant without data: a bare name, or an object with
  // null.
  auto object_form = read_fault(R"({"id":3,"fault":{"kind":{"Cancelled":null},"message":"m"}})");
  ASSERT_TRUE(object_form.ok());
  EXPECT_EQ(object_form->fault.kind, WorkerFaultKind::kCancelled);
  EXPECT_EQ(outcome(read_fault(R"({"id":1,"fault":{"kind":"Timeout","message":"m"}})")),
            "unknown variant `Timeout`, expected one of `Embedding`, `ModelLoadFailed`, `ModelProvisioning`, "
            "`InvalidGrammar`, `GenerationFailed`, `PromptTooLong`, `Cancelled`, `VersionMismatch`, `Other` "
            "at line 1 column 33");
}

TEST(WorkerWritersTest, WorkerFormsReadBack) {
  HelloInfo reranker{"", 0, 0, std::nullopt, "2.1.2", 1};
  // An empty budget is written as null and zero sizes are written out, so the text always has all
  // six keys.
  EXPECT_EQ(write_worker_hello(reranker),
            R"({"model_id":"","dim":0,"max_document_tokens":0,"prompt_budget_tokens":null,"version":"2.1.2","protocol":1})");
  EXPECT_EQ(*read_hello(write_worker_hello(reranker)), reranker);

  // 0.1f has no exact binary form. Widened to double it would print as 0.10000000149011612, so the
  // text must come from the float itself.
  ResponseHeader scores{9, {WorkerReply::Scores{{0.1f, -2.5f, 1.0f}}}};
  std::string body = write_worker_reply(scores, "payload");
  // The line feed between header and payload comes from the writer, and 1.0 is written as a plain
  // 1.
  EXPECT_EQ(body, "{\"id\":9,\"reply\":{\"Scores\":[0.1,-2.5,1]}}\npayload");
  auto parts = split_reply_body(body);
  EXPECT_EQ(*read_reply_header(parts.header), scores);  // single precision survives unwidened
  EXPECT_EQ(parts.payload, "payload");

  // The line feed ends the header even when there is no payload. The fault text further down has
  // none.
  EXPECT_EQ(write_worker_reply({1, {WorkerReply::Vector{}}}), "{\"id\":1,\"reply\":\"Vector\"}\n");
  // A default Count holds no number and is written as null inside the object, whereas Vector is
  // written as a bare name.
  EXPECT_EQ(write_worker_reply({1, {WorkerReply::Count{}}}), "{\"id\":1,\"reply\":{\"Count\":null}}\n");
  EXPECT_EQ(write_worker_reply({1, {WorkerReply::Text{"a\"b", true}}}),
            "{\"id\":1,\"reply\":{\"Text\":{\"text\":\"a\\\"b\",\"hit_max_tokens\":true}}}\n");

  ErrorEnvelope fault{0, {WorkerFaultKind::kPromptTooLong, "too long"}};
  EXPECT_EQ(write_worker_fault(fault), R"({"id":0,"fault":{"kind":"PromptTooLong","message":"too long"}})");
  EXPECT_EQ(*read_fault(write_worker_fault(fault)), fault);
}

}  // namespace
}  // namespace tq::records
