// The records of the model worker protocol, shared by the worker program and
// the daemon's worker client: requests and cancels (daemon to worker), and
// the vector payload of replies. The worker's own answers (hello, reply
// header, fault) are records of src/records, named here for both sides.
// Writers give the compact JSON body with fields in their fixed order;
// readers follow the system's JSON reading rules (any key order, unknown
// keys skipped, repeated keys refused, the array form of a record, nothing
// but whitespace after it). Pure data and functions; owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/json/json_error.h"
#include "records/worker_records.h"

namespace tq::models {

inline constexpr uint32_t kWorkerProtocol = 1;

// ---- requests --------------------------------------------------------------

struct EmbedDocumentRequest { std::string text; };
struct EmbedDocumentInteractiveRequest { std::string text; };
struct EmbedQueryRequest { std::string text; };
struct CountDocumentTokensRequest { std::string text; };
struct CompleteRequest {
  std::string prompt;
  std::optional<std::string> grammar;
};
struct CountPromptTokensRequest { std::string text; };
struct GroundednessFastRequest {
  std::string query;
  std::string answer;
  // (cited object id as ULID text, passage text), in the caller's order.
  std::vector<std::pair<std::string, std::string>> cited;
};
struct ScoreManyRequest {
  std::string query;
  std::vector<std::string> passages;
};
struct FitsRequest {
  std::string query;
  std::string passage;
};
// The document vectors of several texts from one packed decode, answered as
// one Vector reply whose payload holds the vectors one after the other, in
// the order of the texts.
struct EmbedDocumentsRequest {
  std::vector<std::string> texts;
};

// One request; the variant index is the request's number in the protocol.
using WorkerRequest =
    std::variant<EmbedDocumentRequest, EmbedDocumentInteractiveRequest, EmbedQueryRequest, CountDocumentTokensRequest,
                 CompleteRequest, CountPromptTokensRequest, GroundednessFastRequest, ScoreManyRequest, FitsRequest,
                 EmbedDocumentsRequest>;

std::string_view worker_request_name(const WorkerRequest& request);

struct RequestEnvelope {
  uint64_t id = 0;
  WorkerRequest req;
};

struct CancelEnvelope {
  uint64_t id = 0;
};

// ---- replies, faults and hello (read and written by src/records) ----------

using records::ErrorEnvelope;
using records::HelloInfo;
using records::ResponseHeader;
using records::WorkerFault;
using records::WorkerFaultKind;
using records::WorkerReply;
using records::read_hello;
using records::read_fault;
using records::read_reply_header;
using records::split_reply_body;

// The hello every worker kind starts from: its own version and protocol 1.
HelloInfo base_hello();

// ---- writers ---------------------------------------------------------------

std::string write_request_envelope(const RequestEnvelope& envelope);
std::string write_cancel_envelope(const CancelEnvelope& envelope);

// ---- readers ---------------------------------------------------------------

using records::json::JsonResult;

JsonResult<RequestEnvelope> read_request_envelope(std::string_view body);
JsonResult<CancelEnvelope> read_cancel_envelope(std::string_view body);

// The vector of a Vector reply's payload: 4 bytes per little-endian float;
// none when the length is not a multiple of 4.
std::optional<std::vector<float>> decode_vector_payload(std::string_view payload);
std::string encode_vector_payload(const std::vector<float>& vector);

// Consecutive runs [begin, end) of `texts` such that each run's
// EmbedDocuments request, and its answer of `dim`-wide vectors, fit in
// `frame_budget` bytes and no run holds more than `max_texts` texts. A text
// too long to fit even alone gets a run of its own, so that its request
// fails as its single request would.
std::vector<std::pair<size_t, size_t>> embed_documents_runs(const std::vector<std::string>& texts, uint16_t dim,
                                                            size_t max_texts, size_t frame_budget);

}  // namespace tq::models
