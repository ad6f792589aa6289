// The service's time stamps read at their fixed places, and the saved
// recovery phrase file as it is written.
#include <gtest/gtest.h>

#include "account_pages/page_text.h"

namespace tq::account_pages {
namespace {

TEST(ParseTimeSeconds, FieldsAtTheirPlacesWhateverStandsAround) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00", 0},
      {"2026-12-19T18:52:31Z", 1'797'706'351},
      // Fractions and offsets after the nineteenth character are not read.
      {"2026-12-19T18:52:31.999+05:00", 1'797'706'351},
      // Nor what stands between the fields.
      {"2026/12/19 18.52.31", 1'797'706'351},
      {"1969-12-31T23:59:59", -1},
      // A field may carry a sign; no range checks.
      {"1970-01-01T00:00:+5", 5},
      {"1970-01-01T00:-1:00", -60},
      {"1970-01-02T24:00:00", 2 * 86'400},
      // Too short, or a field that is no number.
      {"1970-01-01T00:00:0", std::nullopt},
      {"", std::nullopt},
      {"1970-01-0xT00:00:00", std::nullopt},
      {"1970-01-01T00:00:+ ", std::nullopt},
      {"197 -01-01T00:00:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time_seconds(c.text), c.seconds) << c.text;
}

TEST(RecoveryPhraseFileText, CommentLinesThenTheNumberedWords) {
  const std::vector<std::string> words = {"zoo", "zone", "zero", "youth", "young", "you", "yellow"};
  EXPECT_EQ(recovery_phrase_file_text(words),
            "# TavelQuorn recovery phrase\n"
            "#\n"
            "# These 7 words are the only way back into your encrypted vault if you lose\n"
            "# every computer. Anyone who has them can open your synced data, so keep this\n"
            "# file somewhere private (a password manager or an encrypted drive), not in a\n"
            "# shared folder.\n"
            "#\n"
            "# To use it, paste the whole file, or just the numbered words, into the recovery\n"
            "# box as it is. The numbers don't need to be removed. Lines starting with # are ignored.\n"
            "\n" +
                phrase_lines(words) + "\n");
}

}  // namespace
}  // namespace tq::account_pages
