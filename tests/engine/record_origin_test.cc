// Where the store's storage figures say a record came from, decided from the
// record as it is stored, both over a record decoded whole and over one left
// in its bytes, with the payload documents the store reads everywhere else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/record_documents.h"
#include "store/record.h"
#include "store/record_documents.h"

namespace tq::engine {
namespace {

using store::RecordOrigin;
using store::RecordOriginClass;
using store::SectionKind;

// Holds both fields the chunk provenance reader needs, so a record with this payload can be read
// as a connector piece.
constexpr std::string_view kPiece = R"({"connector_id":"c","source_uri":"a.md"})";
// Valid JSON without source_uri: the reader refuses it, and the record has to be classed by its
// other sections.
constexpr std::string_view kNoUri = R"({"connector_id":"c"})";

// The one-byte default payload is for sections whose presence alone decides a case.
store::Section section(SectionKind kind, std::string_view payload = "x") {
  return store::Section{store::kind_byte(kind), std::vector<uint8_t>(payload.begin(), payload.end())};
}

// The deleted flag and deleted_at are both derived from one optional, so a case cannot set one
// without the other.
store::Record data_record(uint8_t record_type, std::vector<store::Section> sections,
                          std::optional<uint64_t> deleted_at) {
  store::DataBody body;
  body.header.deleted = deleted_at.has_value();
  body.header.deleted_at = deleted_at;
  body.sections = std::move(sections);
  store::Record record;
  record.record_type = record_type;
  record.key = *ObjectKey::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  record.body = std::move(body);
  return record;
}

// An empty expected means the record gets no class at all. A class whose first member is empty is
// something else: a classed record that is still live.
struct OriginCase {
  const char* name;
  uint8_t entry_record_type;
  std::vector<store::Section> sections;
  std::optional<uint64_t> deleted_at;
  std::optional<RecordOriginClass> expected;
};

// The rows fix an order of precedence. Without a Text section there is no class, even with
// readable provenance. With Text, a readable first Provenance section gives kConnectorChunk;
// failing that, DictCompressed gives kCompressed, and otherwise the answer is kMemory. So Text,
// kNoUri and DictCompressed together give kCompressed, while Text and kNoUri alone give kMemory. A
// partition record gets no class whatever its sections hold.
TEST(RecordOriginTest, DecidedFromTheSectionsAsStored) {
  using enum SectionKind;
  constexpr uint8_t kMemory = store::record_type::kMemory;
  const std::vector<OriginCase> cases = {
      {"connector piece, forgotten", kMemory, {section(Text), section(Provenance, kPiece)}, 77,
       RecordOriginClass{77, RecordOrigin::kConnectorChunk}},
      {"connector piece, live", kMemory, {section(Text), section(Provenance, kPiece)}, std::nullopt,
       RecordOriginClass{std::nullopt, RecordOrigin::kConnectorChunk}},
      {"source record shape", kMemory, {section(Provenance, kPiece), section(Partition, "0123456789abcdef")}, 5,
       std::nullopt},
      {"compressed memory", kMemory, {section(Text), section(DictCompressed, "zz")}, 5,
       RecordOriginClass{5, RecordOrigin::kCompressed}},
      {"unreadable provenance, compressed", kMemory,
       {section(Text), section(Provenance, kNoUri), section(DictCompressed)}, std::nullopt,
       RecordOriginClass{std::nullopt, RecordOrigin::kCompressed}},
      {"unreadable provenance", kMemory, {section(Text), section(Provenance, kNoUri)}, std::nullopt,
       RecordOriginClass{std::nullopt, RecordOrigin::kMemory}},
      {"provenance not JSON", kMemory, {section(Text), section(Provenance, "not json")}, std::nullopt,
       RecordOriginClass{std::nullopt, RecordOrigin::kMemory}},
      {"only the first provenance counts", kMemory,
       {section(Text), section(Provenance, kNoUri), section(Provenance, kPiece)}, std::nullopt,
       RecordOriginClass{std::nullopt, RecordOrigin::kMemory}},
      {"plain memory", kMemory, {section(Text)}, std::nullopt, RecordOriginClass{std::nullopt, RecordOrigin::kMemory}},
      {"no sections", kMemory, {}, 9, std::nullopt},
      {"partition record", store::record_type::kPartition, {section(Text), section(Provenance, kPiece)}, std::nullopt,
       std::nullopt},
  };
  const store::RecordDocuments& documents = record_documents();
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    const store::Record record = data_record(c.entry_record_type, c.sections, c.deleted_at);
    EXPECT_EQ(store::classify_record_origin(c.entry_record_type, record, documents), c.expected);

    // The same record goes through its encoded form, so the decoded overload and the view overload
    // must give one answer. The framed bytes stay in scope for as long as the view is used.
    const std::vector<uint8_t> framed = record.encode();
    store::RecordView view;
    ASSERT_TRUE(store::decode_record_view(framed, view).ok());
    EXPECT_EQ(store::classify_record_origin(c.entry_record_type, view, documents), c.expected);
  }
}

TEST(RecordOriginTest, NothingForCommitAndEvictRecords) {
  const store::RecordDocuments& documents = record_documents();
  // The type passed below is kMemory, which would allow a class, so the empty result has to come
  // from the body being a commit or an evict.
  for (store::RecordBody body : {store::RecordBody(store::CommitBody{1, 2}), store::RecordBody(store::EvictBody{})}) {
    store::Record record;
    record.body = body;
    EXPECT_EQ(store::classify_record_origin(store::record_type::kMemory, record, documents), std::nullopt);
  }
}

}  // namespace
}  // namespace tq::engine
