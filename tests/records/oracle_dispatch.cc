/*
 * Maps each type name of the case tables to a function that reads a whole text as that type and
 * reports the result as one string. Plain value types have no record of their own, so they are
 * wrapped in a one-field Box: box() picks BoxRead, which reads through the descriptor that
 * box_desc holds for that type. Record types go straight to whole_text with their own JsonRead,
 * and a few entries name their reader themselves. Descriptors and the table are function-local
 * statics, built on first use and kept until the program ends, so the references handed out stay
 * valid.
 */
#include "oracle_dispatch.h"

#include "probe_types.h"
#include "records/chat_export_records.h"
#include "records/client_identity.h"
#include "records/daemon_state.h"
#include "records/json/json_read.h"
#include "records/live_records.h"
#include "records/ranker_file.h"
#include "records/reasoning_records.h"
#include "records/relay_status.h"
#include "records/run_state.h"
#include "records/sync_records.h"
#include "records/worker_records.h"

namespace tq::records::oracle {
namespace {

using probe::Box;

// Declared without a general body, so a boxed type needs its own specialization below before box()
// can be used with it.
template <typename T>
const json::RecordDesc<Box<T>>& box_desc();

// The preprocessor splits arguments at commas, even inside angle brackets. A type such as a map or
// a pair therefore needs a one-word alias before it can be passed as T.
#define TQ_BOX(T, NAME)                                                             \
  template <>                                                                       \
  const json::RecordDesc<Box<T>>& box_desc<T>() {                                   \
    static const auto desc = json::record<Box<T>>(NAME, {json::required<&Box<T>::v>("v")}); \
    return desc;                                                                    \
  }
TQ_BOX(uint8_t, "U8Box")
TQ_BOX(uint16_t, "U16Box")
TQ_BOX(uint32_t, "U32Box")
TQ_BOX(uint64_t, "U64Box")
TQ_BOX(int32_t, "I32Box")
TQ_BOX(float, "F32Box")
TQ_BOX(double, "F64Box")
TQ_BOX(bool, "BoolBox")
TQ_BOX(std::string, "StrBox")
using StringU64Map = std::map<std::string, uint64_t>;
TQ_BOX(StringU64Map, "MapBox")
TQ_BOX(nlohmann::ordered_json, "AnyBox")
using StringU32Pair = std::pair<std::string, uint32_t>;
TQ_BOX(StringU32Pair, "PairBox")
using OptionalU64 = std::optional<uint64_t>;
// Written out by hand because the macro makes "v" a required field, while this box declares it
// optional.
template <>
const json::RecordDesc<Box<OptionalU64>>& box_desc<OptionalU64>() {
  static const auto desc = json::record<Box<OptionalU64>>("OptBox", {json::optional<&Box<OptionalU64>::v>("v")});
  return desc;
}
using U64List = std::vector<uint64_t>;
TQ_BOX(U64List, "ListBox")
TQ_BOX(json::SkippedList, "SkipBox")
TQ_BOX(Decision, "DecisionBox")
TQ_BOX(WorkerReply, "ReplyBox")
#undef TQ_BOX

// A body that carries SyncOps the way the sync batches do.
struct BatchProbe {
  std::vector<SyncOp> ops;
};
// A named function, because the table passes it to RecordRead as a template argument.
const json::RecordDesc<BatchProbe>& batch_probe_record() {
  static const auto desc = json::record<BatchProbe>("BatchProbe", {json::required<&BatchProbe::ops>("ops")});
  return desc;
}

// Passed to whole_text as the reader, so Box<T> needs no JsonRead specialization. The descriptor
// follows from T at compile time.
template <typename T>
struct BoxRead {
  using value_type = Box<T>;
  template <typename D>
  static json::JsonResult<Box<T>> read(D& de) {
    return json::read_record(de, box_desc<T>());
  }
};

// The case test looks for exactly "err" and a tab, cuts off those four characters and escapes the
// rest before comparing, so the prefix must not change here alone.
template <typename T>
std::string outcome(const json::JsonResult<T>& result) {
  if (result.ok()) return "ok";
  return "err\t" + result.error().to_string();
}

// The options are captured by value because the returned function outlives this call and is kept
// in the table.
template <typename T, typename Reader = json::JsonRead<T>>
Check whole_text(json::JsonReader::Options options = {}) {
  return [options](std::string_view text) { return outcome(json::read_json<T, Reader>(text, options)); };
}

template <typename T>
Check box() {
  return whole_text<Box<T>, BoxRead<T>>();
}

}  // namespace

// The keys must equal the first column of the case file, since a name not found here stops the
// test at that line. LaunchOutcome calls read_launch_outcome itself, because that function counts
// error columns as a stream reader does.
const std::map<std::string, Check>& checks() {
  static const std::map<std::string, Check> table = {
      {"Probe", whole_text<probe::Probe>()},
      {"U8Box", box<uint8_t>()},
      {"U16Box", box<uint16_t>()},
      {"U32Box", box<uint32_t>()},
      {"U64Box", box<uint64_t>()},
      {"I32Box", box<int32_t>()},
      {"F32Box", box<float>()},
      {"F64Box", box<double>()},
      {"BoolBox", box<bool>()},
      {"StrBox", box<std::string>()},
      {"MapBox", box<StringU64Map>()},
      {"AnyBox", box<nlohmann::ordered_json>()},
      {"PairBox", box<StringU32Pair>()},
      {"OptBox", box<OptionalU64>()},
      {"ListBox", box<U64List>()},
      {"SkipBox", box<json::SkippedList>()},
      {"AnyValue", whole_text<nlohmann::ordered_json>()},
      {"DecisionBox", box<Decision>()},
      {"ReplyBox", box<WorkerReply>()},
      {"HelloInfo", whole_text<HelloInfo>()},
      {"ResponseHeader", whole_text<ResponseHeader>()},
      {"ErrorEnvelope", whole_text<ErrorEnvelope>()},
      {"RunState", whole_text<RunState>()},
      {"ErrorBody", whole_text<ErrorBody>()},
      {"WideningVariants", whole_text<WideningVariants>()},
      {"AgreementCompletion", whole_text<AgreementCompletion>()},
      {"GroundednessCompletion", whole_text<GroundednessCompletion>()},
      {"ReasoningStep", whole_text<ReasoningStep>()},
      {"ReasoningSettings", whole_text<ReasoningSettings>()},
      {"LtrFile", whole_text<LtrFile>()},
      {"SyncOp", whole_text<SyncOp>()},
      {"BatchProbe", whole_text<BatchProbe, json::RecordRead<BatchProbe, batch_probe_record>>()},
      {"JournalLine", whole_text<JournalLine>()},
      {"ChatGptConvList", whole_text<std::vector<kind_chatgpt::Conv>>()},
      {"ChatGptConv", whole_text<kind_chatgpt::Conv>()},
      {"ClaudeConv", whole_text<std::optional<kind_claude_export::Conv>>()},
      {"LaunchOutcome", [](std::string_view text) { return outcome(read_launch_outcome(text)); }},
      {"LiveFile", whole_text<LiveFile>()},
      {"CompactionIntent", whole_text<CompactionIntent>()},
      {"RecentForget", whole_text<RecentForget>()},
      {"RecentForgetList", whole_text<std::vector<RecentForget>>()},
      {"LastBackup", whole_text<LastBackup>()},
      {"RelayStatusFile", whole_text<RelayStatusFile>()},
      {"ClientIdentitySettings", whole_text<ClientIdentitySettings>()},
  };
  return table;
}

}  // namespace tq::records::oracle
