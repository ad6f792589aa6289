/*
 * Checks how a record is sorted into connector chunk, compressed or memory, or into none of these,
 * from its type, its data flag and its sections. The sections are built by hand, and a wrapper
 * supplies the ordinary type and flag so that most cases vary only the sections. A deletion time
 * has no part in the choice and is handed back with the result.
 */
#include "state/record_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq::state {
namespace {

struct FakeSection {
  uint8_t kind;
  std::vector<uint8_t> bytes;
};

// Copies the payload into the section's own bytes, so the section doesn't depend on the text it
// was made from.
FakeSection section(uint8_t kind, std::string_view payload = "") {
  return FakeSection{kind, std::vector<uint8_t>(payload.begin(), payload.end())};
}

constexpr uint8_t kText = 0;
constexpr uint8_t kProvenance = 4;
constexpr uint8_t kPartitionId = 11;
constexpr uint8_t kCompressed = 14;
// This and the next text differ only in source_uri, and that key decides whether a record with
// text counts as a connector chunk.
constexpr std::string_view kPiece = R"({"connector_id":"c","source_uri":"a.md"})";
constexpr std::string_view kNoUri = R"({"connector_id":"c"})";

// The deletion time comes first because it varies most often; the defaults, type 1 with data set,
// are the combination that can be classified.
std::optional<ClassifiedOrigin> classify(const std::vector<FakeSection>& sections,
                                         std::optional<uint64_t> deleted_at = std::nullopt, uint8_t type = 1,
                                         bool data = true) {
  return classify_record_origin(type, data, deleted_at, sections);
}

// The cases fix an order of precedence. Text with a provenance that has a source_uri is a
// connector chunk; failing that, a compressed section decides; what remains is memory. Provenance
// that isn't JSON counts as having no source_uri and isn't an error.
TEST(RecordOrigin, Classifies) {
  EXPECT_EQ(classify({section(kText), section(kProvenance, kPiece)}, 77),
            (ClassifiedOrigin{77, RecordOrigin::kConnectorChunk}));
  EXPECT_EQ(classify({section(kText), section(kProvenance, kPiece)}),
            (ClassifiedOrigin{std::nullopt, RecordOrigin::kConnectorChunk}));
  // A connector's per-file source record: provenance and partition only.
  EXPECT_EQ(classify({section(kProvenance, kPiece), section(kPartitionId, "0123456789abcdef")}), std::nullopt);
  EXPECT_EQ(classify({section(kText), section(kCompressed, "zz")}, 5),
            (ClassifiedOrigin{5, RecordOrigin::kCompressed}));
  EXPECT_EQ(classify({section(kText), section(kProvenance, kNoUri), section(kCompressed)}),
            (ClassifiedOrigin{std::nullopt, RecordOrigin::kCompressed}));
  EXPECT_EQ(classify({section(kText), section(kProvenance, kNoUri)}),
            (ClassifiedOrigin{std::nullopt, RecordOrigin::kMemory}));
  EXPECT_EQ(classify({section(kText), section(kProvenance, "not json")}),
            (ClassifiedOrigin{std::nullopt, RecordOrigin::kMemory}));
  // Only the first provenance section counts.
  EXPECT_EQ(classify({section(kText), section(kProvenance, kNoUri), section(kProvenance, kPiece)}),
            (ClassifiedOrigin{std::nullopt, RecordOrigin::kMemory}));
  EXPECT_EQ(classify({section(kText)}), (ClassifiedOrigin{std::nullopt, RecordOrigin::kMemory}));
}

TEST(RecordOrigin, NothingForOtherRecords) {
  // The same sections are a connector chunk under type 1, so the type alone rules this record out.
  // The next case does the same with the data flag.
  EXPECT_EQ(classify({section(kText), section(kProvenance, kPiece)}, std::nullopt, 8), std::nullopt);
  EXPECT_EQ(classify({section(kText)}, std::nullopt, 1, false), std::nullopt);
  EXPECT_EQ(classify({}), std::nullopt);
}

}  // namespace
}  // namespace tq::state
