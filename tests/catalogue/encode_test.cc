// The JSON form of result records: member order, what is left out and
// when, floats in their own shortest form and never null, and the tool
// result built from a record.
#include "record_samples.h"
#include "catalogue/admin_records.h"
#include "catalogue/call_result.h"
#include "catalogue/debug_text.h"
#include "catalogue/record_json.h"
#include "catalogue/tool_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tq::catalogue {
namespace {

using testing::full_sample;
using Keys = std::vector<std::string>;

// Comparing the result with a `Keys` list checks order as well as membership: an added, missing or
// moved member fails. This relies on `Json` iterating in the order members were written, as the
// expected "content", "structuredContent", "isError" further down shows.
Keys keys_of(const Json& object) {
  Keys keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(EncodeFloats, F32FieldsPrintTheirOwnShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  // The cases cover one third, which needs eight digits (0.33333334), whole values that must keep
  // their ".0", a two-digit exponent, a negative value and the largest finite float.
  for (const Case& c : {Case{0.1f, "0.1"}, Case{0.7f, "0.7"}, Case{0.9f, "0.9"}, Case{1.0f / 3.0f, "0.33333334"},
                        Case{1e-7f, "1e-07"}, Case{1.0f, "1.0"}, Case{0.0f, "0.0"}, Case{-0.25f, "-0.25"},
                        Case{3.4028235e38f, "3.4028235e+38"}}) {
    RememberSimilarOut similar{"K", "t", c.value};
    EXPECT_EQ(to_json(similar).dump(), std::string(R"({"key":"K","text":"t","relevance":)") + c.text + "}")
        << c.text;
  }
}

TEST(EncodeFloats, NotFiniteValuesStayNumbers) {
  RecallHitOut hit;
  hit.relevance = std::nanf("");
  EXPECT_EQ(to_json(hit)["relevance"], 0.0);
  hit.relevance = -INFINITY;
  // The JSON number is read as a double, and the short decimal for the lowest float is not exactly
  // that float once widened. Narrowing to float first makes the comparison hold at the field's own
  // precision.
  EXPECT_EQ(static_cast<float>(to_json(hit)["relevance"].get<double>()), std::numeric_limits<float>::lowest());

  ReasoningHardwareOut hardware;
  hardware.ram_gb = INFINITY;
  EXPECT_TRUE(to_json(hardware)["ram_gb"].is_number());
  // `ram_gb` is a double, so its limit is the double maximum and no narrowing is needed here.
  EXPECT_EQ(to_json(hardware)["ram_gb"].get<double>(), std::numeric_limits<double>::max());

  // An optional figure that is not finite is left out like an absent one.
  UsageSummary summary;
  summary.recall_session_share = NAN;
  summary.recall_empty_rate = 0.5;
  Json written = to_json(summary);
  EXPECT_FALSE(written.contains("recall_session_share"));
  EXPECT_EQ(written["recall_empty_rate"], 0.5);
  // Searches the whole text, so a null written for some other member of the summary would fail as
  // well.
  EXPECT_EQ(written.dump().find("null"), std::string::npos);
}

TEST(EncodeMemoryResults, OmissionRulesOfListRecallAndRemember) {
  MemoryOut memory;
  memory.key = "K";
  // Only `key` is set, yet thirteen members appear: empty strings, false flags and the empty
  // `tags` list are written. `edges` and `piece` are missing because one is empty and the other
  // unset, so an empty list is not treated alike in every field.
  EXPECT_EQ(keys_of(to_json(memory)),
            (Keys{"key", "text", "tags", "heading_path", "source", "created_at", "source_date", "source_date_kind",
                  "pending", "authoritative", "injection_flagged", "partition", "partition_id"}));
  // The initializer is positional: to, relation_type, direction, stale. Reordering the record's
  // fields would change what these values mean, and the parsed comparison below would catch it.
  memory.edges.push_back(EdgeOut{"T", "supersedes", "in", true});
  memory.piece = PieceOut{1, 3};
  Json with_edges = to_json(memory);
  EXPECT_EQ(with_edges["edges"], Json::parse(R"([{"to":"T","relation_type":"supersedes","direction":"in","stale":true}])"));
  EXPECT_EQ(with_edges["piece"], Json::parse(R"({"index":1,"of":3})"));

  ListMemoriesResult page;
  // An empty page still writes `memories` as a list, while the empty `ignored_params` is left out.
  EXPECT_EQ(keys_of(to_json(page)), (Keys{"memories", "partition_scope_resolved", "count", "status"}));
  page.ignored_params = {"Limit", "cursor"};
  page.status = ToolStatus::kDegraded;
  page.message = "m";
  page.note = "n";
  // Members follow the record's field order, not the order of assignment: `ignored_params` lands
  // before `status`, which was already being written without it.
  EXPECT_EQ(keys_of(to_json(page)),
            (Keys{"memories", "partition_scope_resolved", "count", "ignored_params", "status", "message", "note"}));
  EXPECT_EQ(to_json(page)["status"], "degraded");

  RecallResult recall;
  recall.partition_scope_resolved = "all_active";
  recall.note = "store has 0 memories";
  EXPECT_EQ(to_json(recall).dump(),
            R"({"hits":[],"partition_scope_resolved":"all_active","status":"ok","note":"store has 0 memories"})");
  recall.reasoning_status = ReasoningStatusOut{false, "off", "idle", "hardware_too_slow"};
  // The second field is the advice written as `next`. With no value it disappears, leaving just
  // the reason.
  recall.reasoning_unavailable = ReasoningUnavailableOut{"hardware_too_slow", std::nullopt};
  recall.answer_kind = "abstain";
  // An optional list that is set but empty is written as []. That keeps "nothing was cited" apart
  // from "no citation data", which leaves the member out.
  recall.cited = std::vector<std::string>{};
  Json reasoned = to_json(recall);
  EXPECT_EQ(reasoned["reasoning_status"],
            Json::parse(R"({"available":false,"tier":"off","provisioning":"idle","reason":"hardware_too_slow"})"));
  EXPECT_EQ(reasoned["reasoning_unavailable"], Json::parse(R"({"reason":"hardware_too_slow"})"));
  EXPECT_EQ(reasoned["cited"], Json::array());

  RecallHitOut hit;
  // A hit differs from a listed memory in two places: `relevance` comes second and there is no
  // `pending` member.
  EXPECT_EQ(keys_of(to_json(hit)),
            (Keys{"key", "relevance", "text", "tags", "heading_path", "source", "created_at", "source_date",
                  "source_date_kind", "authoritative", "injection_flagged", "partition", "partition_id"}));

  RememberResult remember;
  // `similar` and `chunk_keys` are plain lists that stay in the output when empty, so a reader can
  // take their length without first testing for them.
  EXPECT_EQ(keys_of(to_json(remember)), (Keys{"key", "partition", "partition_id", "similar", "chunk_keys", "status"}));
}

TEST(EncodeForgetExpand, OnlyWhatIsSetIsWritten) {
  ForgetResult forget;
  forget.forgotten = true;
  forget.tombstoned = {"A"};
  // `group_ambiguous` and `candidates` do not show until they are set. Once set they follow
  // `status`, so the text below is this one with two members added at the end.
  EXPECT_EQ(to_json(forget).dump(), R"({"forgotten":true,"tombstoned":["A"],"status":"ok"})");
  forget.group_ambiguous = true;
  forget.candidates = std::vector<GroupCandidateOut>{{"P", 2, 77, "Z"}};
  EXPECT_EQ(to_json(forget).dump(),
            R"({"forgotten":true,"tombstoned":["A"],"status":"ok","group_ambiguous":true,)"
            R"("candidates":[{"key":"P","index":2,"lsn":77,"partition":"Z"}]})");

  ExpandResult expand;
  EXPECT_EQ(keys_of(to_json(expand)),
            (Keys{"found", "key", "text", "tags", "heading_path", "source", "created_at", "source_date",
                  "source_date_kind", "pending", "authoritative", "injection_flagged", "partition", "partition_id",
                  "deleted", "status"}));
  expand.truncated = true;
  expand.incomplete = true;
  expand.chunk_keys = {"A", "B"};
  expand.requested_piece = 1;
  // Set to false on purpose: `glued` is missing from the default record above but must appear
  // here, so its presence depends on whether it was set and not on whether it is true.
  expand.glued = false;
  Json written = to_json(expand);
  EXPECT_EQ(written["truncated"], true);
  EXPECT_EQ(written["requested_piece"], 1);
  EXPECT_EQ(written["glued"], false);

  AuthorOut author;
  author.client = "claude";
  EXPECT_EQ(to_json(author).dump(), R"({"client":"claude"})");
}

// The same partition goes through both result types. The first puts the partition's four members
// beside `status`; the second wraps them in a `partition` object. In both, the unset message is
// left out.
TEST(EncodePartitions, PartitionResultIsFlatAndUseResultNested) {
  PartitionOut unsorted{std::string(26, '0'), "unsorted", false, true};
  EXPECT_EQ(to_json(PartitionResult{unsorted, ToolStatus::kOk, std::nullopt}).dump(),
            R"({"id":"00000000000000000000000000","display_name":"unsorted","archived":false,"is_default":true,)"
            R"("status":"ok"})");
  EXPECT_EQ(to_json(PartitionUseResult{unsorted, ToolStatus::kOk, std::nullopt}).dump(),
            R"({"partition":{"id":"00000000000000000000000000","display_name":"unsorted","archived":false,)"
            R"("is_default":true},"status":"ok"})");
  EXPECT_EQ(to_json(PartitionListResult{}).dump(), R"({"partitions":[],"status":"ok"})");
}

// Ping is an exception to the omission rule: its two unset paths are written as null. The
// diagnostics half builds a default report and separates the parts that are written regardless
// from those that appear once they have a value.
TEST(EncodePingDiagnostics, PingWritesAbsentPathsAsNullAndReportCarriesUnlistedParts) {
  PingResult ping;
  ping.version = "2.1.2";
  ping.uptime_seconds = 4;
  ping.degraded = false;
  EXPECT_EQ(to_json(ping).dump(),
            R"({"alive":true,"version":"2.1.2","uptime_seconds":4,"store_dir":null,"model_path":null,)"
            R"("degraded":false})");

  DiagnosticsResult report;
  Json written = to_json(report);
  for (const char* key : {"format_versions", "startup", "hook", "placement", "reranker", "reasoning_hardware",
                          "reasoning_tier", "connectors", "degraded_records", "recovery_losses", "torn_files"})
    EXPECT_TRUE(written.contains(key)) << key;
  for (const char* key : {"reasoning_benchmark", "last_backup", "relay", "model_workers", "live_breakdown",
                          "storage", "message", "note", "bound_partition"})
    EXPECT_FALSE(written.contains(key)) << key;
  // The 7 comes from the record's default, since nothing here sets it. Changing that default means
  // changing this expectation too.
  EXPECT_EQ(written["chunker_version"], 7);
  EXPECT_EQ(written["startup"], Json::parse(R"({"open_ms":0})"));
  EXPECT_EQ(written["hook"], Json::parse(R"({"recalls":0,"over_budget":0,"slowest_ms":0})"));
}

TEST(EncodeDiagnosticsParts, ConnectorAndWorkerOmissions) {
  ConnectorDiagnosticsOut connector;
  connector.id = "c1";
  // Zero counters such as `pending_files` are written, but the missing-root flag, the retry list,
  // the kind and the private file list are not, as none of them has been set.
  EXPECT_EQ(keys_of(to_json(connector)),
            (Keys{"id", "root", "files", "synced", "failed", "last_sync", "failures", "duplicate_live_sources",
                  "pass_budget_exhausted", "pending_files", "reindex_remaining_files", "injection_flagged_chunks",
                  "secret_redacted_chunks", "private_files_skipped"}));
  connector.skipped_missing_root = true;
  connector.retrying_files = {{"a.md", "stalled"}};
  connector.kind = "chatgpt-export";
  connector.private_files_skipped = 1;
  // Each entry pairs a path with a reason. `retrying_files` has the same shape, but its second
  // member is written as `error`.
  connector.private_files = {{"keys/deploy.key", "looks like a private key"}};
  Json written = to_json(connector);
  EXPECT_EQ(written["skipped_missing_root"], true);
  EXPECT_EQ(written["kind"], "chatgpt-export");
  EXPECT_EQ(written["retrying_files"], Json::parse(R"([{"source_uri":"a.md","error":"stalled"}])"));
  EXPECT_EQ(written["private_files_skipped"], 1);
  EXPECT_EQ(written["private_files"],
            Json::parse(R"([{"source_uri":"keys/deploy.key","reason":"looks like a private key"}])"));

  WorkerStatus worker{"embedder", true, false, 0, 0, std::nullopt, std::nullopt};
  // The false `busy` and the zero `consecutive_connect_failures` are left out, while the zero
  // `crash_count` stays. Omission is chosen field by field, not by a general rule about zeros.
  EXPECT_EQ(to_json(worker).dump(), R"({"kind":"embedder","running":true,"crash_count":0})");
  worker.busy = true;
  worker.consecutive_connect_failures = 2;
  worker.pid = 42;
  EXPECT_EQ(to_json(worker).dump(),
            R"({"kind":"embedder","running":true,"busy":true,"crash_count":0,"consecutive_connect_failures":2,)"
            R"("pid":42})");

  StorageReportOut storage;
  storage.tombstones_by_created_age = {1, 2, 3, 4};
  EXPECT_EQ(to_json(storage)["tombstones_by_created_age"], Json::parse("[1,2,3,4]"));

  ExitSnapshot exits;
  exits.version = "2.1.2";
  exits.by_version = {{"2.1.1", 1}, {"2.1.2", 2}};
  // A map becomes an object with one member per entry, here version to count. The zero totals are
  // all written.
  EXPECT_EQ(to_json(exits).dump(),
            R"({"version":"2.1.2","abnormal_exits_total":0,"abnormal_exits_this_version":0,)"
            R"("abnormal_exits_this_version_recent":0,"panics_this_version":0,"by_version":{"2.1.1":1,"2.1.2":2}})");
}

TEST(EncodeLiveStorageKeys, DataNullAndOptionalKeys) {
  LiveCallResult live;
  live.summary = "done";
  // `data` holds arbitrary JSON and is written as null when nothing was assigned, unlike an unset
  // optional, which would be dropped.
  EXPECT_EQ(to_json(live).dump(), R"({"status":"ok","data":null,"summary":"done"})");

  LaunchResult launch;
  EXPECT_EQ(keys_of(to_json(launch)),
            (Keys{"status", "url", "name", "version", "first_launch", "files", "total_bytes", "skipped", "summary"}));

  StorageFetchResult fetch;
  fetch.path = "menus/winter.pdf";
  fetch.link = "https://x";
  fetch.summary = "menus/winter.pdf is ready to download for the next 10 minutes.";
  EXPECT_EQ(keys_of(to_json(fetch)), (Keys{"status", "path", "link", "summary"}));

  EXPECT_EQ(to_json(SecretListResult{}).dump(), R"({"status":"ok","saved":[],"needed":[],"summary":""})");
}

TEST(EncodeUsage, RatiosAndClientNamesAreLeftOutWhenAbsent) {
  UsageSummary summary;
  Json written = to_json(summary);
  // With no figures to divide, a ratio is left out instead of written as 0, so a reader can tell
  // "unknown" from "none". The two lists below stay as empty arrays.
  for (const char* key : {"window_start", "recall_session_share", "recall_empty_rate", "remember_saves_per_session"})
    EXPECT_FALSE(written.contains(key)) << key;
  EXPECT_EQ(written["tools"], Json::array());
  EXPECT_EQ(written["recent_sessions"], Json::array());
  EXPECT_EQ(to_json(ClientUsage{}).dump(), R"({"sessions":0,"calls":0})");
  UsageToolResult result;
  result.recording = false;
  result.status = ToolStatus::kDegraded;
  result.message = "not recording";
  EXPECT_EQ(keys_of(to_json(result)), (Keys{"recording", "summary", "status", "message"}));
}

TEST(EncodeAdmin, ResultsAndSharedRecords) {
  EXPECT_EQ(to_json(CompactAdminResult{}).dump(),
            R"({"compacted":false,"relocated":0,"codebook_refit":false,"has_codebook":false,"codebook_version":0})");
  RecentForget archive;
  archive.key = "P";
  archive.kind = ForgetKind::kPartitionArchive;
  archive.partition_id = "P";
  archive.deleted_at_unix_ms = 5;
  archive.client = "claude";
  // The enum value is written as its word, "partition_archive", and the optional partition id and
  // client appear because both were set.
  EXPECT_EQ(to_json(archive).dump(),
            R"({"key":"P","deleted_at_unix_ms":5,"kind":"partition_archive","partition_id":"P","client":"claude"})");
  KnownClient client;
  client.name = "cursor";
  client.decision = Decision::kAllowed;
  EXPECT_EQ(to_json(client).dump(),
            R"({"name":"cursor","first_seen_unix_ms":0,"last_seen_unix_ms":0,"decision":"allowed"})");
  EXPECT_EQ(keys_of(to_json(KeysReport{})),
            (Keys{"pulled", "pushed", "withdrawn", "kept_local", "conflicts", "skipped", "send_held"}));
  EXPECT_EQ(reclaim_message(false),
            "Forgotten folder content older than one hour was purged. Forgotten memories keep their 30 day undo "
            "window.");
  // The flag widens the purge from folder content to memories too, and the text must say that undo
  // is gone. The false form promises the 30 day window instead.
  EXPECT_EQ(reclaim_message(true),
            "Forgotten folder content and forgotten memories older than one hour were purged. Undo no longer works "
            "for them.");
  // The outer braces build the result, the next pair its list, and the innermost the single item.
  EXPECT_EQ(to_json(InboxListAdminResult{{PendingItemOut{"K", "t", {"a"}, "2024-01-02T03:04:05Z"}}}).dump(),
            R"({"items":[{"key":"K","text":"t","tags":["a"],"created_at":"2024-01-02T03:04:05Z"}]})");
}

TEST(EncodeReasoning, OnlyContextTooLongSaysWhatToDo) {
  // Runs over the whole reason table, so a newly added reason is covered too. `next` may accompany
  // index 8 alone; inserting an entry ahead of it shifts the index and fails here.
  for (size_t code = 0; code < kReasoningUnavailableReasons.size(); ++code) {
    Json written = to_json(reasoning_unavailable(code));
    EXPECT_EQ(written["reason"], std::string(kReasoningUnavailableReasons[code]));
    EXPECT_EQ(written.contains("next"), code == 8) << code;
  }
  EXPECT_EQ(to_json(reasoning_unavailable(8)).dump(),
            R"({"reason":"context_too_long","next":"lower k or narrow scope or partition_scope"})");
  EXPECT_EQ(to_json(reasoning_unavailable(5)).dump(), R"({"reason":"busy"})");
}

TEST(CallResult, TextItemAndStructuredContentHoldTheSameRecord) {
  RecallResult recall = full_sample<RecallResult>();
  auto outcome = encode_result(recall);
  ASSERT_TRUE(outcome.ok());
  // This is a reference into `outcome`, which therefore has to outlive every use below.
  const Json& result = outcome.value();
  EXPECT_EQ(keys_of(result), (Keys{"content", "structuredContent", "isError"}));
  // An assertion rather than an expectation, because the lines after it index element 0.
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  const std::string& text = result["content"][0]["text"].get_ref<const std::string&>();
  // Clients may read either form, so the text must be byte for byte the compact dump of the
  // structured record, not just an equal value.
  EXPECT_EQ(text, result["structuredContent"].dump());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);  // compact: the samples hold no blanks
  EXPECT_EQ(keys_of(Json::parse(text)), keys_of(result["structuredContent"]));
  EXPECT_EQ(result["isError"], false);
}

TEST(CallResult, ARecordThatIsNotValidTextIsRefusedWithTheWritersReason) {
  SecretListResult broken;
  // The byte 0xff cannot occur in UTF-8, so the record has no valid JSON text. The failure must
  // come back as an error value.
  broken.summary = std::string("bad \xff byte");
  auto outcome = encode_result(broken);
  ASSERT_FALSE(outcome.ok());
  // `rfind` with position 0 tests for a prefix. The rest of the message is the writer's own reason
  // and is left unpinned.
  EXPECT_EQ(outcome.error().rfind("Failed to serialize structured content: ", 0), 0u);
}

TEST(DebugText, NamesRecordAndFieldsInOrder) {
  EXPECT_EQ(debug_text(PartitionOut{"0", "unsorted", false, true}),
            R"(PartitionOut { id: "0", display_name: "unsorted", archived: false, is_default: true })");
  EXPECT_EQ(debug_text(ForgetConnectorOutcome{true, 12}),
            "ForgetConnectorOutcome { was_registered: true, records_tombstoned: 12 }");
  // Debug text keeps what JSON drops: an optional holding false prints as Some(false) and an unset
  // one as None.
  EXPECT_EQ(debug_text(ReasoningHardwareOut{"linux", "x86_64", 15.5, 8, false, std::nullopt, std::nullopt}),
            R"(ReasoningHardwareOut { os: "linux", arch: "x86_64", ram_gb: 15.5, usable_cores: 8, )"
            R"(dotprod: Some(false), i8mm: None, chip: None })");
  // The debug form is the capitalised name, while JSON writes the same value as "degraded".
  EXPECT_EQ(debug_text(ToolStatus::kDegraded), "Degraded");
}

}  // namespace
}  // namespace tq::catalogue
