// The reasoning model's replies and the reasoning settings file.
#include <gtest/gtest.h>

#include "records/reasoning_records.h"
#include "test_util.h"

namespace tq::records {
namespace {

using testing::outcome;
using testing::TempFolder;
using Step = ReasoningStep;

// The tag "action" decides which variant is read, so in an object it may stand before or after the
// fields that depend on it. In an array it must come first, followed by the variant's fields in
// order. A missing "reasoning" becomes empty text, and keys the variant does not know are skipped.
TEST(ReasoningStepTest, ReadsEachVariantWhereverTheTagStands) {
  struct Case {
    const char* text;
    Step expected;
  };
  const std::vector<Case> cases = {
      {R"({"reasoning": "r", "action": "expand", "id": "m7"})", {Step::Expand{"r", "m7"}}},
      {R"({"id": "m7", "action": "expand", "reasoning": "r"})", {Step::Expand{"r", "m7"}}},
      {R"(["expand", "r", "m7"])", {Step::Expand{"r", "m7"}}},
      {R"({"action": "abstain"})", {Step::Abstain{""}}},
      {R"(["abstain"])", {Step::Abstain{""}}},
      {R"({"action": "answer", "answer": "x", "cited": []})", {Step::Answer{"", "x", {}}}},
      {R"({"action": "conflict", "cited": ["a", "b"], "summary": "s", "extra": {"x": 1}})",
       {Step::Conflict{"", {"a", "b"}, "s"}}},
  };
  for (const Case& c : cases) {
    auto step = read_reasoning_step(c.text);
    ASSERT_TRUE(step.ok()) << c.text << ": " << step.error().to_string();
    EXPECT_EQ(*step, c.expected) << c.text;
  }
}

// The text is first read whole to find the tag, and the fields are then taken from the kept value,
// which no longer knows its columns. In an array the tag is not counted, so ["abstain", "r", "x"]
// has length 2. For ["expand"] the length is 1 and not 0, because "reasoning" has a default and
// the first element really missed is the id after it.
TEST(ReasoningStepTest, FaultsOfTheTextAndTagArePlacedFieldFaultsAreNot) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      // about the text and the tag: with a position
      {R"({"reasoning": "r", "id": "m7"})", "missing field `action` at line 1 column 30"},
      {R"({"action": "expand", "action": "expand", "id": "m"})", "duplicate field `action` at line 1 column 29"},
      {R"({"action": "Answer", "answer": "x"})",
       "unknown variant `Answer`, expected one of `expand`, `answer`, `abstain`, `conflict` at line 1 column 19"},
      {R"({"action": 3})", "invalid type: integer `3`, expected variant identifier at line 1 column 12"},
      {R"("abstain")", "invalid type: string \"abstain\", expected internally tagged enum ReasoningStep at line 1 column 9"},
      {"null", "invalid type: null, expected internally tagged enum ReasoningStep at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ReasoningStep at line 1 column 4"},
      {"[]", "missing field `action` at line 1 column 2"},
      // about the variant's fields: no position
      {R"({"action": "answer", "answer": "x"})", "missing field `cited`"},
      {R"({"action": "expand", "id": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"action": "expand", "id": null})", "invalid type: null, expected a string"},
      {R"({"action": "expand", "id": "m", "id": "n"})", "duplicate field `id`"},
      {R"({"action": "answer", "answer": "x", "cited": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"action": "answer", "answer": "x", "cited": [1]})", "invalid type: integer `1`, expected a string"},
      {R"(["abstain", "r", "x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["expand"])", "invalid length 1, expected struct variant ReasoningStep::Expand with 2 elements"},
      {R"(["expand", "r", "m7", "x"])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_reasoning_step(c.text)), c.error) << c.text;
}

TEST(ReasoningStepTest, WholeValueIsReadBeforeItsFields) {
  // A syntax fault anywhere wins over a missing field, and kept values count
  // toward the nesting limit even under keys no variant uses.
  EXPECT_EQ(outcome(read_reasoning_step(R"({"action": "answer", "answer": "x", "z": [1,]})")),
            "trailing comma at line 1 column 45");
  // The object is one level and the brackets add 127, which makes 128. The brackets start at
  // column 28, so the last opening one, at 154, is where the limit is reported.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(read_reasoning_step(R"({"action": "abstain", "x": )" + deep + "}")),
            "recursion limit exceeded at line 1 column 154");
}

TEST(ReasoningRepliesTest, PlainRecords) {
  // The outer array is the record and the inner one its only field. A bare list of strings would
  // not be this record.
  auto variants = read_widening_variants(R"([["a", "b"]])");
  ASSERT_TRUE(variants.ok());
  EXPECT_EQ(variants->variants, (std::vector<std::string>{"a", "b"}));
  // Five variants are accepted: reading sets no limit at that number, so a caller that wants fewer
  // has to cut the list itself.
  EXPECT_EQ(read_widening_variants(R"({"variants": ["1","2","3","4","5"]})")->variants.size(), 5u);
  EXPECT_EQ(outcome(read_widening_variants("{}")), "missing field `variants` at line 1 column 2");
  EXPECT_EQ(outcome(read_widening_variants("[]")),
            "invalid length 0, expected struct WideningVariants with 1 element at line 1 column 2");

  EXPECT_EQ(*read_agreement_completion(R"({"agree": true})"), (AgreementCompletion{"", true}));
  EXPECT_EQ(outcome(read_agreement_completion(R"({"reasoning": "r"})")), "missing field `agree` at line 1 column 18");
  EXPECT_EQ(outcome(read_agreement_completion(R"({"reasoning": "r", "agree": "yes"})")),
            "invalid type: string \"yes\", expected a boolean at line 1 column 33");
  // The reported length is 1 although the array is empty: "reasoning" comes first and has a
  // default, so the fault is raised for the second element, "agree".
  EXPECT_EQ(outcome(read_agreement_completion("[]")),
            "invalid length 1, expected struct AgreementCompletion with 2 elements at line 1 column 2");
  EXPECT_EQ(*read_groundedness_completion(R"({"grounded": false, "note": 1})"), (GroundednessCompletion{"", false}));
}

// In array form the order is keep loaded, enabled, tier, so "[true]" keeps the model loaded but
// does not enable reasoning. The tier is stored as the text given: "High" is accepted here, and
// only parse_reasoning_tier refuses it. Both switches default to false and the tier to "auto".
TEST(ReasoningSettingsTest, Record) {
  struct Case {
    const char* text;
    ReasoningSettings expected;
  };
  const std::vector<Case> cases = {
      {"{}", {false, false, "auto"}},
      {"[]", {false, false, "auto"}},
      {R"({"reasoning_enabled": true})", {false, true, "auto"}},
      {R"({"reasoning_tier": "minimal"})", {false, false, "minimal"}},
      {"[true]", {true, false, "auto"}},
      {R"([true, true, "off"])", {true, true, "off"}},
      {R"({"reasoning_tier": "High"})", {false, false, "High"}},
      {R"({"reasoning_enabled": true, "theme": "dark"})", {false, true, "auto"}},
  };
  for (const Case& c : cases) EXPECT_EQ(*read_reasoning_settings_text(c.text), c.expected) << c.text;
  // Leaving the tier out gives "auto", but null does not count as leaving it out.
  EXPECT_EQ(outcome(read_reasoning_settings_text(R"({"reasoning_tier": null})")),
            "invalid type: null, expected a string at line 1 column 23");
  EXPECT_EQ(outcome(read_reasoning_settings_text(R"({"reasoning_enabled": 1})")),
            "invalid type: integer `1`, expected a boolean at line 1 column 23");
  // Column 42 is the closing quote of the second key, so the repeat is refused before its value is
  // read.
  EXPECT_EQ(outcome(read_reasoning_settings_text(R"({"reasoning_tier": "off", "reasoning_tier": "high"})")),
            "duplicate field `reasoning_tier` at line 1 column 42");
  EXPECT_EQ(outcome(read_reasoning_settings_text("{} {}")), "trailing characters at line 1 column 4");
}

TEST(ReasoningSettingsTest, File) {
  TempFolder folder;
  // A folder without the file is the normal first state, so it gives the defaults and no error.
  auto missing = read_reasoning_settings(folder.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, ReasoningSettings{});

  folder.write("reasoning_settings.json", R"({"reasoning_enabled": "yes", "reasoning_tier": "high"})");
  auto bad = read_reasoning_settings(folder.path());
  ASSERT_FALSE(bad.ok());
  // The message begins with the full path, so the user can tell which file to mend, and the
  // position counts within that file. The valid tier beside the bad field is not kept: one fault
  // fails the whole read.
  EXPECT_EQ(bad.error().message, (folder.path() / "reasoning_settings.json").string() +
                                     " is not valid JSON: invalid type: string \"yes\", expected a boolean at line 1 column 27");

  folder.write("reasoning_settings.json", R"({"keep_reasoning_model_loaded": true, "reasoning_tier": "default"})");
  EXPECT_EQ(*read_reasoning_settings(folder.path()), (ReasoningSettings{true, false, "default"}));

  // A file that exists but cannot be read is that failure, not the defaults.
  testing::TempFolder other;
  // A directory under the file's name exists but has no text to read. This causes the failure
  // without changing permissions, which would not stop a test run as root.
  std::filesystem::create_directory(other.path() / "reasoning_settings.json");
  auto unreadable = read_reasoning_settings(other.path());
  ASSERT_FALSE(unreadable.ok());
  // Only this part of the message is matched, because the wording and number around it depend on
  // the system.
  EXPECT_NE(unreadable.error().message.find("(os error"), std::string::npos) << unreadable.error().message;
}

// Words match exactly, with no folding of case or trimming of blanks. An unknown word gives
// kInvalid and not kAuto, so a caller can tell a mistyped setting from a real choice of "auto".
TEST(ReasoningSettingsTest, TierWords) {
  EXPECT_EQ(parse_reasoning_tier("off"), ReasoningTierChoice::kOff);
  EXPECT_EQ(parse_reasoning_tier("minimal"), ReasoningTierChoice::kMinimal);
  EXPECT_EQ(parse_reasoning_tier("default"), ReasoningTierChoice::kDefault);
  EXPECT_EQ(parse_reasoning_tier("high"), ReasoningTierChoice::kHigh);
  EXPECT_EQ(parse_reasoning_tier("auto"), ReasoningTierChoice::kAuto);
  EXPECT_EQ(parse_reasoning_tier("High"), ReasoningTierChoice::kInvalid);
  EXPECT_EQ(parse_reasoning_tier(" high"), ReasoningTierChoice::kInvalid);
}

}  // namespace
}  // namespace tq::records
