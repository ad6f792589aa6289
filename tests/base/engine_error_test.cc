// The engine error's display texts, the fixed order of its kinds, and the
// I/O errors it carries: which ones count as a missing file or a full disk.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/engine_error.h"

namespace tq {
namespace {

using Kind = EngineError::Kind;

TEST(EngineErrorTest, DisplayTexts) {
  struct Case {
    EngineError error;
    std::string text;
  };
  const Case cases[] = {
      {EngineError::crc_mismatch(18, 255), "crc mismatch: expected 0x00000012, computed 0x000000ff"},
      {EngineError::truncated("x"), "truncated: x"},
      {EngineError(Kind::DefaultPartitionImmutable, "m"), "refused for the default partition: m"},
      {EngineError::recovery_required("r"), "recovery required: r"},
      {EngineError::backup("b"), "backup/restore: b"},
      {EngineError(Kind::IncompleteGroup, "g"), "commit group incomplete: g"},
      {EngineError(Kind::CloudSyncedDataDir, "c"), "cloud-synced data directory: c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_NE(EngineError::dictionary_unavailable(7).to_string().find("dict_id=7, which"), std::string::npos);
}

TEST(EngineErrorTest, KindsKeepTheirDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(Kind::Io), 0);
  EXPECT_EQ(static_cast<int>(Kind::StoreLocked), 10);
  EXPECT_EQ(static_cast<int>(Kind::RequiresNewerEngine), 21);
  EXPECT_EQ(static_cast<int>(Kind::Backup), 23);
  EXPECT_EQ(engine_error_kind_name(Kind::DictionaryUnavailable), "DictionaryUnavailable");
}

TEST(EngineErrorTest, IoErrorsAreClassifiedAndCarried) {
  IoError missing = IoError::from_os(ENOENT);
  EngineError e = EngineError::from_io(missing);
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.to_string(), "i/o error: " + missing.text());
  EXPECT_TRUE(e.io_error()->is_not_found());

  EXPECT_TRUE(IoError::from_os(ENOSPC).is_disk_full());
  EXPECT_TRUE(IoError::from_os(EDQUOT).is_disk_full());
  EXPECT_FALSE(IoError::from_os(ENOTEMPTY).is_disk_full());  // 39 on Linux

  // Only a newer format survives the trip through an I/O error as its own kind.
  IoError carrying_other = IoError::carrying(EngineError::corrupt("x"), "x");
  EXPECT_EQ(EngineError::from_io(carrying_other).kind(), Kind::Io);
}

}  // namespace
}  // namespace tq
