// The daemon's side of the model worker protocol: what a worker writes on
// its standard output, read frame by frame with the protocol's frame reader
// and then the way the daemon's worker client takes the frames: the first
// must be a hello (or a fault in its place), then replies (the header split
// from its payload, a Vector reply's payload cut into floats) and faults.
//
// What must hold: each frame takes exactly its 5 + length bytes, and the
// protocol's writer puts it back byte for byte; reading stops only at the
// end of the input or at a length over 64 MiB; a vector payload reads
// exactly when its length is a multiple of 4 and writes back unchanged.
//
// TQ_FUZZ_SEEDS_OUT=<folder> writes the seeds and exits.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/seed_output.h"
#include "fuzz/common/store_seeds.h"
#include "fuzz/common/worker_frames.h"
#include "models/worker_protocol_records.h"

namespace {

using namespace tq::models;

void take_reply(const WorkerFrame& frame) {
  const auto parts = split_reply_body(frame.body);
  auto header = read_reply_header(parts.header);
  if (!header.ok() || !std::holds_alternative<WorkerReply::Vector>(header->reply.value)) return;
  auto vector = decode_vector_payload(parts.payload);
  TQ_FUZZ_CHECK(vector.has_value() == (parts.payload.size() % 4 == 0), "a vector payload of the wrong size");
  if (vector) {
    TQ_FUZZ_CHECK(encode_vector_payload(*vector) == parts.payload, "a vector changed through its writer");
  }
}

void write_seeds(const std::filesystem::path& dir) {
  using tq::fuzz::framed;
  auto kind = [](WorkerFrameKind k) { return static_cast<uint8_t>(k); };
  auto seed = [&](const char* name, const std::string& bytes) {
    tq::fuzz::write_seed_file(dir / name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  };
  HelloInfo hello = base_hello();
  hello.model_id = "0123456789abcdef0123456789abcdef";
  hello.dim = 3;
  hello.max_document_tokens = 512;
  const std::string hello_frame = framed(kind(WorkerFrameKind::Hello), tq::records::write_worker_hello(hello));
  auto reply = [&](uint64_t id, WorkerReply r, std::string payload = {}) {
    return framed(kind(WorkerFrameKind::Reply), tq::records::write_worker_reply(ResponseHeader{id, std::move(r)}, payload));
  };
  seed("embedder_session",
       hello_frame + reply(1, WorkerReply{WorkerReply::Vector{}}, encode_vector_payload({0.5f, -1.0f, 2.0f})) +
           reply(2, WorkerReply{WorkerReply::Count{42}}) +
           framed(kind(WorkerFrameKind::Fault),
                  tq::records::write_worker_fault(ErrorEnvelope{3, WorkerFault{WorkerFaultKind::kEmbedding, "too long"}})));
  seed("reasoning_session",
       framed(kind(WorkerFrameKind::Hello), tq::records::write_worker_hello(base_hello())) +
           reply(4, WorkerReply{WorkerReply::Text{"{\"answer\":1}", true}}) + reply(5, WorkerReply{WorkerReply::Bool{true}}) +
           reply(6, WorkerReply{WorkerReply::Count{std::nullopt}}));
  seed("reranker_scores", framed(kind(WorkerFrameKind::Hello), tq::records::write_worker_hello(base_hello())) +
                              reply(7, WorkerReply{WorkerReply::Scores{{0.25f, -3.0f, 1e-3f}}}));
  seed("load_fault", framed(kind(WorkerFrameKind::Fault),
                            tq::records::write_worker_fault(
                                ErrorEnvelope{0, WorkerFault{WorkerFaultKind::kModelLoadFailed, "no such model"}})));
  seed("odd_vector", hello_frame + reply(8, WorkerReply{WorkerReply::Vector{}}, "abcde"));
  seed("too_large", hello_frame + std::string("\x01\x00\x00\x04\x02", 5));
  seed("cut_short", hello_frame.substr(0, hello_frame.size() - 3));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tq::fuzz::write_seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tq::fuzz::FrameStream stream = tq::fuzz::read_frames(bytes);

  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const WorkerFrame& frame = stream.frames[i];
    const uint64_t end = i + 1 < stream.offsets.size() ? stream.offsets[i + 1] : stream.stopped_at;
    TQ_FUZZ_CHECK(end - stream.offsets[i] == 5 + frame.body.size(), "a frame took other than its own bytes");
    TQ_FUZZ_CHECK(tq::fuzz::framed(frame.kind, frame.body) == bytes.substr(stream.offsets[i], end - stream.offsets[i]),
                  "a frame's writer and reader disagree");
    if (i == 0) {
      if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Hello)) (void)read_hello(frame.body);
      if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Fault)) (void)read_fault(frame.body);
      continue;
    }
    if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Reply)) take_reply(frame);
    if (frame.kind == static_cast<uint8_t>(WorkerFrameKind::Fault)) (void)read_fault(frame.body);
  }

  const std::string_view rest = bytes.substr(stream.stopped_at);
  if (stream.end.kind == FrameError::Kind::kTooLarge) {
    TQ_FUZZ_CHECK(rest.size() >= 4, "a length over the limit was read from fewer than 4 bytes");
    const uint32_t length = static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8) |
                            (static_cast<uint8_t>(rest[2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(rest[3])) << 24);
    TQ_FUZZ_CHECK(length > kMaxFrameBody, "a frame within the limit was refused as too large");
  } else {
    TQ_FUZZ_CHECK(stream.end.kind == FrameError::Kind::kEndOfInput, "reading a memory stream failed");
    bool whole = rest.size() >= 5;
    if (whole) {
      const uint32_t length = static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8) |
                              (static_cast<uint8_t>(rest[2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(rest[3])) << 24);
      whole = rest.size() >= 5 + static_cast<uint64_t>(length);
    }
    TQ_FUZZ_CHECK(!whole, "reading stopped before a whole frame");
  }
  return 0;
}
