// Decoding of the partition, usage, hosted-site, storage, key and
// administration records: form only; rules between fields are the
// handlers'.
#include "decode_cases.h"
#include "record_samples.h"
#include "catalogue/record_json.h"
#include "catalogue/admin_records.h"
#include "catalogue/tool_records.h"

namespace tq::catalogue {
namespace {

using testing::DecodeCase;
using testing::expect_decoding;

TEST(DecodePartitions, RequiredTextsAndTheOneFlag) {
  expect_decoding<PartitionListParams>({
      {R"({})", "", [](const PartitionListParams& p) { EXPECT_FALSE(p.include_archived); }},
      {R"({"include_archived":true})", "", [](const PartitionListParams& p) { EXPECT_TRUE(p.include_archived); }},
      {R"({"include_archived":null})", "invalid type: null, expected a boolean"},
      {R"({"include_archived":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
  });
  expect_decoding<PartitionCreateParams>({
      {R"({"display_name":"work"})", ""},
      {R"({})", "missing field `display_name`"},
  });
  expect_decoding<PartitionRenameParams>({
      {R"({"id":"X","display_name":"new"})", ""},
      {R"({"id":"X"})", "missing field `display_name`"},
      {R"({"display_name":"new"})", "missing field `id`"},
  });
  expect_decoding<PartitionArchiveParams>({
      {R"({"id":"X","force":true})", "", [](const PartitionArchiveParams& p) { EXPECT_EQ(p.id, "X"); }},
      {R"({})", "missing field `id`"},
  });
  expect_decoding<PartitionRestoreParams>({{R"({"id":7})", "invalid type: integer `7`, expected a string"}});
  expect_decoding<PartitionUseParams>({
      {R"({"partition":"all"})", ""},
      {R"({})", "missing field `partition`"},
  });
  // Records of the same shape still name themselves.
  EXPECT_EQ(decode_record<PartitionArchiveParams>(Json(1)).error().text,
            "invalid type: integer `1`, expected struct PartitionArchiveParams");
  EXPECT_EQ(decode_record<PartitionRestoreParams>(Json(1)).error().text,
            "invalid type: integer `1`, expected struct PartitionRestoreParams");
}

// Both counts have defaults, 7 and 10, yet null is refused for days instead of giving its default.
// 4294967295 is the largest value 32 bits can hold and passes; one more is refused as an invalid
// value rather than an invalid type, since it is still an integer.
TEST(DecodeUsage, DaysIsU32AndSessionsUsize) {
  expect_decoding<UsageParams>({
      {R"({})", "", [](const UsageParams& p) {
         EXPECT_EQ(p.days, 7u);
         EXPECT_EQ(p.sessions, 10u);
       }},
      {R"({"days":0,"sessions":51})", "", [](const UsageParams& p) {
         EXPECT_EQ(p.days, 0u);
         EXPECT_EQ(p.sessions, 51u);
       }},
      {R"({"days":91})", ""},
      {R"({"days":4294967295})", ""},
      {R"({"days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"days":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"days":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"days":null})", "invalid type: null, expected u32"},
      {R"({"sessions":-3})", "invalid value: integer `-3`, expected usize"},
  });
}

// A file given as an object may leave out encoding, but in the array form each position must be
// filled, so a file without an encoding needs a null third element: ["a","x",null] decodes and
// ["a","x"] fails with length 2. The encoding is free text here, which is why utf16 passes.
TEST(DecodeLive, LaunchAcceptsEitherBothOrNeitherAndChecksFileForm) {
  // folder and files together decode, and so does a request with neither. The misspelt foldr is
  // not refused either: it leaves folder absent, just as if the caller had sent no folder.
  expect_decoding<LaunchParams>({
      {R"({"name":"Harbor Pottery","folder":"/srv/site","files":[{"path":"a","content":"x"}]})", ""},
      {R"({"name":"n"})", "", [](const LaunchParams& p) { EXPECT_FALSE(p.folder || p.files || p.preview); }},
      {R"({"name":"n","foldr":"/srv/site"})", "", [](const LaunchParams& p) { EXPECT_FALSE(p.folder || p.files); }},
      {R"({"name":"n","files":[]})", "",
       [](const LaunchParams& p) {
         // An empty list counts as present, unlike null, which reads as absent. The ASSERT keeps
         // the dereference below from running on an absent list.
         ASSERT_TRUE(p.files);
         EXPECT_TRUE(p.files->empty());
       }},
      {R"({"name":"n","files":null})", "", [](const LaunchParams& p) { EXPECT_FALSE(p.files); }},
      {R"({"name":"n","files":[{"path":"a","encoding":"utf8"}]})", "missing field `content`"},
      {R"({"name":"n","files":[{"content":"x"}]})", "missing field `path`"},
      {R"({"name":"n","files":[{"path":"a","content":"x","encoding":"utf16"}]})", "",
       [](const LaunchParams& p) { EXPECT_EQ((*p.files)[0].encoding, "utf16"); }},
      {R"({"name":"n","files":[["a","x",null]]})", "",
       [](const LaunchParams& p) { EXPECT_FALSE((*p.files)[0].encoding); }},
      {R"({"name":"n","files":[["a","x"]]})", "invalid length 2, expected struct LaunchFileParam with 3 elements"},
      {R"({"name":"n","files":[["a","x","utf8","more"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"name":"n","files":{"path":"a"}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","preview":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":"n","preview":null})", "", [](const LaunchParams& p) { EXPECT_FALSE(p.preview); }},
      {R"({"folder":"/srv/site"})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
  });
}

TEST(DecodeLive, VersionsDaysAndFlags) {
  // version is optional, so null means that no version was given. -1 and 2.5 fail with different
  // wording: the first is an integer out of range, the second is not an integer at all.
  expect_decoding<LiveSitePublishParams>({
      {R"({"name":"n","version":null})", "", [](const LiveSitePublishParams& p) { EXPECT_FALSE(p.version); }},
      {R"({"name":"n","version":3})", "", [](const LiveSitePublishParams& p) { EXPECT_EQ(p.version, 3u); }},
      {R"({"name":"n","version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","version":2.5})", "invalid type: floating point `2.5`, expected u64"},
  });
  expect_decoding<LiveSitePreviewParams>({
      {R"({"name":"n","days":30})", "", [](const LiveSitePreviewParams& p) { EXPECT_EQ(p.days, 30u); }},
  });
  expect_decoding<LiveSiteRollbackParams>({
      {R"({"name":"n","list_only":true})", "", [](const LiveSiteRollbackParams& p) { EXPECT_EQ(p.list_only, true); }},
      {R"({"name":"n","list_only":1})", "invalid type: integer `1`, expected a boolean"},
  });
  // The decoder limits days by the 32-bit range alone: 0 and 500 pass, while 5000000000 is above
  // 4294967295 and does not.
  expect_decoding<LiveSiteStatsParams>({
      {R"({"name":"n","days":0})", "", [](const LiveSiteStatsParams& p) { EXPECT_EQ(p.days, 0u); }},
      {R"({"name":"n","days":500})", "", [](const LiveSiteStatsParams& p) { EXPECT_EQ(p.days, 500u); }},
      {R"({"name":"n","days":5000000000})", "invalid value: integer `5000000000`, expected u32"},
  });
  expect_decoding<LiveSitesParams>({{R"({"anything":[1],"at":{"all":null}})", ""}});
  expect_decoding<LiveInboxParams>({
      {R"({})", "", [](const LiveInboxParams& p) { EXPECT_FALSE(p.site || p.unread_only || p.mark_read); }},
      {R"({"mark_read":"true"})", R"(invalid type: string "true", expected a boolean)"},
  });
  // confirm must be present, but it may differ from name without being refused; the two are not
  // compared at this stage.
  expect_decoding<LiveSiteDeleteParams>({
      {R"({"name":"a","confirm":"b"})", ""},
      {R"({"name":"a"})", "missing field `confirm`"},
  });
  expect_decoding<LiveDomainParams>({
      {R"({"site":"s","action":"explode"})", "", [](const LiveDomainParams& p) { EXPECT_EQ(p.action, "explode"); }},
      {R"({"site":"s"})", "missing field `action`"},
  });
  expect_decoding<LiveDomainSearchParams>({{R"({"site":"s"})", "missing field `query`"}});
}

TEST(DecodeStorageAndKeys, FormOnly) {
  expect_decoding<StorageFetchParams>({
      {R"({"path":"p"})", "", [](const StorageFetchParams& p) { EXPECT_FALSE(p.overwrite); }},
      {R"({"path":"p","overwrite":true})", "",
       [](const StorageFetchParams& p) { EXPECT_TRUE(p.overwrite && !p.save_to); }},
      {R"({"path":"p","overwrite":null})", "invalid type: null, expected a boolean"},
      {R"({"save_to":"/tmp/x"})", "missing field `path`"},
  });
  // An empty folder name is kept as a present value, while null and omission both mean absent, so
  // a reader of the field must tell the two states apart.
  expect_decoding<StorageListParams>({
      {R"({"folder":""})", "", [](const StorageListParams& p) { EXPECT_EQ(p.folder, ""); }},
      {R"({"folder":null})", "", [](const StorageListParams& p) { EXPECT_FALSE(p.folder); }},
      {R"({})", "", [](const StorageListParams& p) { EXPECT_FALSE(p.folder); }},
  });
  // Content and file together pass, as does a path with neither, so a decoded record does not
  // promise that there is exactly one source to save.
  expect_decoding<StorageSaveParams>({
      {R"({"path":"p","content":"x","file":"/f","encoding":"utf16"})", ""},
      {R"({"path":"p"})", ""},
  });
  expect_decoding<SecretRequestParams>({
      {R"({"name":"openai_api_key"})", ""},
      {R"({"reason":"r"})", "missing field `name`"},
  });
  expect_decoding<SecretListParams>({{R"({"name":"x"})", ""}});
}

TEST(DecodeAdmin, DefaultsRequiredFieldsAndIntegers) {
  expect_decoding<InboxListAdminParams>({
      {R"({})", "", [](const InboxListAdminParams& p) { EXPECT_EQ(p.limit, 100u); }},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
  });
  expect_decoding<ReclaimAdminParams>({
      {R"({})", "", [](const ReclaimAdminParams& p) { EXPECT_FALSE(p.include_memories); }},
  });
  expect_decoding<CompactAdminParams>({
      {R"({})", "",
       [](const CompactAdminParams& p) {
         // Defaults to true, so a caller has to send false to turn it off.
         EXPECT_TRUE(p.refit_codebook);
         // selective is a plain flag and the two retention fields are optional, so null is refused
         // for the first and means absent for the others. A retention_days of 0 is a present value
         // and must not be mistaken for absence: test the optional, not the number.
         EXPECT_FALSE(p.selective || p.retention_days || p.connector_retention_hours);
       }},
      {R"({"retention_days":null,"connector_retention_hours":null})", "",
       [](const CompactAdminParams& p) { EXPECT_FALSE(p.retention_days || p.connector_retention_hours); }},
      {R"({"retention_days":0})", "", [](const CompactAdminParams& p) { EXPECT_EQ(p.retention_days, 0u); }},
      {R"({"selective":null})", "invalid type: null, expected a boolean"},
  });
  // retain is 7 when left out. -2 is refused by the unsigned type, while 0 has a rule and a
  // message of its own, checked in the next test.
  expect_decoding<BackupSnapshotAdminParams>({
      {R"({"dest":"/b","key_file":"/k"})", "", [](const BackupSnapshotAdminParams& p) { EXPECT_EQ(p.retain, 7u); }},
      {R"({"dest":"/b","key_file":"/k","retain":1})", ""},
      {R"({"dest":"/b"})", "missing field `key_file`"},
      {R"({"dest":"/b","key_file":"/k","retain":-2})", "invalid value: integer `-2`, expected u64"},
  });
  expect_decoding<InboxApproveAdminParams>({{R"({"key":"K","extra":[1]})", ""}, {R"({})", "missing field `key`"}});
  // authoritative has no default, unlike include_memories or refit_codebook above, so the caller
  // must state true or false.
  expect_decoding<SetAuthoritativeAdminParams>({
      {R"({"key":"K"})", "missing field `authoritative`"},
      {R"({"authoritative":true})", "missing field `key`"},
  });
  expect_decoding<ForgetConnectorAdminParams>({{R"({})", "missing field `connector_id`"}});
}

// Pruning runs after the snapshot is written, so keeping 0 would delete the
// new snapshot as well and leave no backup behind a successful answer.
TEST(DecodeAdmin, BackupRefusesRetainZero) {
  auto decoded = decode_record<BackupSnapshotAdminParams>(Json::parse(R"({"dest":"/b","key_file":"/k","retain":0})"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text,
            "invalid value: integer `0`, expected a retain count of 1 or more (0 would delete the new snapshot as "
            "well)");
}

}  // namespace
}  // namespace tq::catalogue

namespace tq::catalogue {
namespace {

// Writes a sample record to JSON, decodes that and writes the result again. Comparing the two JSON
// values needs no equality operator on the records, and a sample field that decoding lost or
// changed shows up as a difference.
template <ToolRecord P>
void expect_round_trip() {
  // The same assertions run for many record types, so the name is needed to tell which one failed.
  SCOPED_TRACE(std::string(RecordInfo<P>::kName));
  const Json written = to_json(tq::catalogue::testing::full_sample<P>());
  auto decoded = decode_record<P>(written);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(to_json(decoded.value()), written);
}

TEST(DecodeRoundTrip, EveryParameterRecordReadsBackWhatItsFieldsWrite) {
// TQ_TOOL_LIST applies this macro to its entries with three arguments, of which P, the parameter
// record, is used. A tool added to that list is then covered here without another line.
#define TQ_ROUND_TRIP(name, P, R) expect_round_trip<P>();
  TQ_TOOL_LIST(TQ_ROUND_TRIP)
#undef TQ_ROUND_TRIP
  expect_round_trip<SetAuthoritativeAdminParams>();
  // These records are called by hand; one that is not in TQ_TOOL_LIST needs its own line here to
  // be covered.
  expect_round_trip<InboxListAdminParams>();
  expect_round_trip<InboxApproveAdminParams>();
  // The sample must carry a retain of at least 1, since the decoder refuses 0 and the round trip
  // would stop there.
  expect_round_trip<BackupSnapshotAdminParams>();
  expect_round_trip<CompactAdminParams>();
  expect_round_trip<ReclaimAdminParams>();
  expect_round_trip<ForgetConnectorAdminParams>();
}

}  // namespace
}  // namespace tq::catalogue
