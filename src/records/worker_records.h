// The JSON bodies of the model worker's frames: the hello a worker sends
// first, the header of each reply, and the fault frame. Readers take the
// frame body as bytes; writers give the worker's own compact form, keys in
// the order the worker writes them. Owns no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/json_read.h"

namespace tq::records {

// The body of the hello frame.
struct HelloInfo {
  std::string model_id;  // 32 hex digits from an embedder; empty from the reranker
  uint16_t dim = 0;
  uint64_t max_document_tokens = 0;
  std::optional<uint64_t> prompt_budget_tokens;
  std::string version;  // empty: a worker older than version reporting
  uint32_t protocol = 0;

  bool operator==(const HelloInfo&) const = default;
};

// A worker's answer to one request; the vector of a Vector reply travels
// in the frame's payload, not here.
struct WorkerReply {
  struct Vector {
    bool operator==(const Vector&) const = default;
  };
  struct Count {
    std::optional<uint64_t> value;
    bool operator==(const Count&) const = default;
  };
  struct Text {
    std::string text;
    bool hit_max_tokens = false;
    bool operator==(const Text&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Scores {
    std::vector<float> values;
    bool operator==(const Scores&) const = default;
  };

  std::variant<Vector, Count, Text, Bool, Scores> value;
  bool operator==(const WorkerReply&) const = default;
};

// The JSON header of a reply frame.
struct ResponseHeader {
  uint64_t id = 0;
  WorkerReply reply;
  bool operator==(const ResponseHeader&) const = default;
};

// Written as the bare names: "Embedding", "ModelLoadFailed", ...
enum class WorkerFaultKind {
  kEmbedding,
  kModelLoadFailed,
  kModelProvisioning,
  kInvalidGrammar,
  kGenerationFailed,
  kPromptTooLong,
  kCancelled,
  kVersionMismatch,
  kOther,
};
std::string_view worker_fault_kind_name(WorkerFaultKind kind);

struct WorkerFault {
  WorkerFaultKind kind = WorkerFaultKind::kOther;
  std::string message;
  bool operator==(const WorkerFault&) const = default;
};

// The whole body of a fault frame.
struct ErrorEnvelope {
  uint64_t id = 0;
  WorkerFault fault;
  bool operator==(const ErrorEnvelope&) const = default;
};

// A reply frame's body split at its first line feed: the header's bytes and
// the payload after the line feed (empty when there is no line feed).
struct ReplyFrameParts {
  std::string_view header;
  std::string_view payload;
};
ReplyFrameParts split_reply_body(std::string_view body);

json::JsonResult<HelloInfo> read_hello(std::string_view body);
// Reads the header part of a reply frame's body (see split_reply_body).
json::JsonResult<ResponseHeader> read_reply_header(std::string_view header);
json::JsonResult<ErrorEnvelope> read_fault(std::string_view body);

// The worker's compact forms: hello with model_id, dim, max_document_tokens,
// prompt_budget_tokens (null when none), version, protocol; the reply
// header {"id":..,"reply":..} (Vector as the bare string "Vector", the other
// variants as a one-key object); the fault {"id":..,"fault":{"kind":..,"message":..}}.
std::string write_worker_hello(const HelloInfo& hello);
// The header, a line feed, then the payload bytes.
std::string write_worker_reply(const ResponseHeader& header, std::string_view payload = {});
std::string write_worker_fault(const ErrorEnvelope& fault);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(HelloInfo);
TQ_JSON_READ_DECLARE(WorkerReply);
TQ_JSON_READ_DECLARE(ResponseHeader);
TQ_JSON_READ_DECLARE(WorkerFaultKind);
TQ_JSON_READ_DECLARE(WorkerFault);
TQ_JSON_READ_DECLARE(ErrorEnvelope);
}  // namespace tq::records::json
