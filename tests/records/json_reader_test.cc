// The reading rules on small probe records: one table row per rule, with
// the exact error text and position the rules give.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "probe_types.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::records::json {
namespace {

using probe::Box;
using probe::Probe;

// Folds success and failure into one string, so a table row can state either. The value itself is
// not looked at; tests that care about it read it separately.
template <typename T>
std::string outcome(const JsonResult<T>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

// Describes a record with the single required field `v`. Each T gets its own static, built on the
// first call, so the returned reference stays valid for later reads.
template <typename T>
const RecordDesc<Box<T>>& box_desc() {
  static const auto desc = record<Box<T>>("Box", {required<&Box<T>::v>("v")});
  return desc;
}

// Passed to `read_json` by name as the reader for `Box<T>`, so no specialization is needed for
// each T that a test puts in a box.
template <typename T>
struct BoxRead {
  using value_type = Box<T>;
  template <typename D>
  static JsonResult<Box<T>> read(D& de) {
    return read_record(de, box_desc<T>());
  }
};

// Wraps any type under test in a one-field object. The prefix `{"v": ` is six bytes long, so the
// value starts at column 7; the columns expected in the tests below are counted from there.
template <typename T>
JsonResult<Box<T>> read_box(std::string_view text) {
  return read_json<Box<T>, BoxRead<T>>(text);
}

struct Case {
  const char* text;
  const char* expected;  // "ok" or the full error text
};

// Compares the full text, so the wording and the position are both pinned. A failing row does not
// stop the ones after it.
void check_probe_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json<Probe>(c.text)), c.expected) << "text: " << c.text;
  }
}

TEST(JsonRecordRules, ObjectForm) {
  check_probe_cases({
      // keys in any order; unknown keys skipped whatever they hold
      {R"({"name": "x", "id": 7})", "ok"},
      {R"({"id": 7, "extra": [1, {"a": null}], "name": "x"})", "ok"},
      // ...but a skipped value must still be valid JSON
      {R"({"id": 7, "extra": tru, "name": "x"})", "expected ident at line 1 column 23"},
      {R"({"id": 7, "extra": [1,], "name": "x"})", "expected value at line 1 column 23"},
      // a repeated key is refused at once, even with the same value
      {R"({"id": 7, "id": 7, "name": "x"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id": 7, "name": "x", "name": 5})", "duplicate field `name` at line 1 column 29"},
      // keys match exactly: another case is an unknown key
      {R"({"ID": 7, "name": "x"})", "missing field `id` at line 1 column 22"},
      // escapes in a key are resolved before matching
      {R"({"\u0069d": 7, "name": "x"})", "ok"},
      // of two absent required keys the first in declaration order is named
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"count\": 1\n}", "missing field `id` at line 3 column 1"},
      // optional: absent or null is none; defaulted: absent is the default, null refused
      {R"({"id": 7, "name": "x", "note": null})", "ok"},
      {R"({"id": 7, "name": "x", "count": null})", "invalid type: null, expected u32 at line 1 column 36"},
      // strict punctuation
      {R"({"id": 7, "name": "x",})", "trailing comma at line 1 column 23"},
      {R"({"id": 7 "name": "x"})", "expected `,` or `}` at line 1 column 10"},
      {R"({"id" 7})", "expected `:` at line 1 column 7"},
      {R"({7: 1})", "key must be a string at line 1 column 2"},
      {R"({"id": 7, "name": "x")", "EOF while parsing an object at line 1 column 21"},
      // only a record may stand here
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
  });
}

TEST(JsonRecordRules, DuplicateKeysInsideValuesFollowTheirType) {
  // A map keeps the later value; a nested record refuses the repeat.
  auto map = read_box<std::map<std::string, uint64_t>>(R"({"v": {"a": 1, "b": 2, "a": 3}})");
  ASSERT_TRUE(map.ok()) << map.error().to_string();
  EXPECT_EQ(map->v, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}}));

  auto nested = read_box<Probe>(R"({"v": {"id": 1, "name": "a", "id": 2}})");
  ASSERT_FALSE(nested.ok());
  // The column counts from the start of the whole text, not of the nested record: the second `id`
  // key ends at column 33.
  EXPECT_EQ(nested.error().to_string(), "duplicate field `id` at line 1 column 33");

  // A repeated key inside a skipped value is not looked at.
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": 1, "name": "a", "z": {"k": 1, "k": 2}})")), "ok");
}

TEST(JsonRecordRules, ArrayForm) {
  // Elements fill the fields in declaration order: id, name, count, note, tags. The length in the
  // error is the index of the field that could not be filled. For `[7, "x"]`, count at index 2
  // falls back to its default, then note at index 3 has no element, so the text says 3 although
  // two were given.
  check_probe_cases({
      {R"([7, "x", 3, "n", ["t"]])", "ok"},
      // an optional field's element must be there; defaulted ones may be left off the end
      {R"([7, "x", 3, null])", "ok"},
      {R"([7, "x"])", "invalid length 3, expected struct Probe with 5 elements at line 1 column 8"},
      {R"([7])", "invalid length 1, expected struct Probe with 5 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Probe with 5 elements at line 1 column 2"},
      {R"([7, "x", 3, null, [], 1])", "trailing characters at line 1 column 23"},
      {R"([7, "x", 3, null, [],])", "trailing comma at line 1 column 22"},
      {R"([7, "x",])", "trailing comma at line 1 column 9"},
  });
  // The table shows only that the text is accepted; this checks that each element reached its own
  // field.
  auto probe = read_json<Probe>(R"([7, "x", 3, "n", ["t"]])");
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->id, 7u);
  EXPECT_EQ(probe->name, "x");
  EXPECT_EQ(probe->count, 3u);
  EXPECT_EQ(probe->note, "n");
  EXPECT_EQ(probe->tags, std::vector<std::string>{"t"});
}

TEST(JsonRecordRules, WholeText) {
  check_probe_cases({
      {" \t\r\n{\"id\": 1, \"name\": \"a\"} \n\t", "ok"},
      {R"({"id": 1, "name": "a"} {})", "trailing characters at line 1 column 24"},
      {R"({"id": 1, "name": "a"}x)", "trailing characters at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
  });
}

// `value` is only the number's text; `check_numbers` puts it into a box, and the expected columns
// refer to that longer text.
struct NumberCase {
  const char* value;
  const char* expected;
};

template <typename T>
void check_numbers(const std::vector<NumberCase>& cases) {
  for (const NumberCase& c : cases) {
    std::string text = std::string(R"({"v": )") + c.value + "}";
    EXPECT_EQ(outcome(read_box<T>(text)), c.expected) << "value: " << c.value;
  }
}

TEST(JsonRecordRules, UnsignedIntegerRanges) {
  // An integer outside the 64-bit ranges is read as floating point, so one above the u64 maximum
  // is a wrong type, while -1 is an integer of the wrong value. `-0` is floating point too, since
  // no integer keeps its sign. For `[1]` the column is 6, one before the bracket, because the
  // bracket was looked at but not taken.
  check_numbers<uint64_t>({
      {"18446744073709551615", "ok"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 26"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 26"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 26"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
      {"0.001", "invalid type: floating point `0.001`, expected u64 at line 1 column 11"},
      {"\"12\"", "invalid type: string \"12\", expected u64 at line 1 column 10"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 10"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 6"},
      {"{}", "invalid type: map, expected u64 at line 1 column 6"},
  });
  // For narrower types the number is read as an integer first and then checked against the range,
  // so 256 for u8 is an invalid value and not an invalid type.
  check_numbers<uint8_t>({{"255", "ok"}, {"256", "invalid value: integer `256`, expected u8 at line 1 column 9"}});
  check_numbers<uint16_t>({{"65535", "ok"}, {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 11"}});
  check_numbers<uint32_t>(
      {{"4294967295", "ok"}, {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"}});
  // Both ends of the range are accepted and the next integer beyond each is refused. 2.0 is
  // refused although it is whole: the spelling decides the kind.
  check_numbers<int32_t>({
      {"-2147483648", "ok"},
      {"2147483647", "ok"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
      {"2.0", "invalid type: floating point `2.0`, expected i32 at line 1 column 9"},
  });
  check_numbers<json::SkippedList>({{"1", "invalid type: integer `1`, expected a sequence at line 1 column 7"}});

  // Guards against a detour through double, which would round this value up to 2^64.
  auto max = read_box<uint64_t>(R"({"v": 18446744073709551615})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->v, std::numeric_limits<uint64_t>::max());
}

TEST(JsonRecordRules, NumberSyntax) {
  // The target is double, which takes integers as well, so only the syntax or the size can fail.
  // For `01` the fault is the second digit, at column 8. Too large an exponent is an error, but
  // too small a one is accepted. `+` cannot begin a value at all, hence the different message at
  // column 7.
  check_numbers<double>({
      {"01", "invalid number at line 1 column 8"},
      {"-", "invalid number at line 1 column 8"},
      {"-x", "invalid number at line 1 column 8"},
      {"1.", "invalid number at line 1 column 9"},
      {"1.e5", "invalid number at line 1 column 9"},
      {"1e", "invalid number at line 1 column 9"},
      {"1e+", "invalid number at line 1 column 10"},
      {"1e999", "number out of range at line 1 column 11"},
      {"-1e999", "number out of range at line 1 column 12"},
      {"1e-999", "ok"},
      {"+1", "expected value at line 1 column 7"},
  });
}

TEST(JsonRecordRules, FloatsTakeAnyNumber) {
  auto f = read_box<float>(R"({"v": 1e2})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->v, 100.0f);
  // 1e39 fits a double but is above the largest float, about 3.4e38. Narrowing gives infinity, not
  // the range error that 1e999 draws.
  auto huge = read_box<float>(R"({"v": 1e39})");
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(std::isinf(huge->v));
  // This integer is 2^64, one too many for u64 but exact as a double, so plain equality can be
  // used.
  auto big_integer = read_box<double>(R"({"v": 18446744073709551616})");
  ASSERT_TRUE(big_integer.ok());
  EXPECT_EQ(big_integer->v, 18446744073709551616.0);
  // Decimal text is converted to the nearest double.
  auto nearest = read_box<double>(R"({"v": 0.1})");
  ASSERT_TRUE(nearest.ok());
  EXPECT_EQ(nearest->v, 0.1);
  auto tiny = read_box<double>(R"({"v": -1e-999})");
  ASSERT_TRUE(tiny.ok());
  // -0.0 == 0.0 holds, so the sign has to be checked on its own.
  EXPECT_TRUE(tiny->v == 0.0 && std::signbit(tiny->v));
}

TEST(JsonRecordRules, Strings) {
  // A row sets one of the two expectations; a null `expected_value` selects the error branch.
  struct StringCase {
    const char* json;
    const char* expected_value;  // nullptr when an error is expected
    const char* expected_error;
  };
  const std::vector<StringCase> cases = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", nullptr},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac", nullptr},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", nullptr},
      {R"("\ud83d")", nullptr, "unexpected end of hex escape at line 1 column 14"},
      {R"("\ud83dx")", nullptr, "unexpected end of hex escape at line 1 column 14"},
      {R"("\ud83d\u0041")", nullptr, "lone leading surrogate in hex escape at line 1 column 19"},
      {R"("\udc00")", nullptr, "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\q")", nullptr, "invalid escape at line 1 column 9"},
      {R"("\u12x4")", nullptr, "invalid escape at line 1 column 12"},
      {"\"a\x01\"", nullptr, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"\"a\xff\"", nullptr, "invalid unicode code point at line 1 column 10"},
      {"\"\xed\xa0\x80\"", nullptr, "invalid unicode code point at line 1 column 11"},
      {R"("abc)", nullptr, "EOF while parsing a string at line 1 column 11"},
      {R"(nul)", nullptr, "expected ident at line 1 column 10"},
      {R"("abc\u12)", nullptr, "EOF while parsing a string at line 1 column 15"},
      {R"(nulx)", nullptr, "expected ident at line 1 column 10"},
  };
  for (const StringCase& c : cases) {
    std::string text = std::string(R"({"v": )") + c.json + "}";
    // The optional accepts null as well as a string, so `nul` and `nulx` are tried as null and
    // fail at column 10, where the last letter should stand.
    auto result = read_box<std::optional<std::string>>(text);
    if (c.expected_value) {
      ASSERT_TRUE(result.ok()) << c.json << ": " << result.error().to_string();
      EXPECT_EQ(result->v, std::optional<std::string>(c.expected_value)) << c.json;
    } else {
      ASSERT_FALSE(result.ok()) << c.json;
      EXPECT_EQ(result.error().to_string(), c.expected_error) << c.json;
    }
  }
  // What ends a plain run, at every place around the eight-byte steps: the
  // value read, or the error, is that of a run read byte by byte.
  struct RunEnd {
    // `error` is only a part of the message, because the column moves with the length of the run
    // before it.
    std::string_view piece;
    std::string_view value;  // empty when an error is expected
    std::string_view error;
  };
  // 0x1f is the last control character that must be escaped, while 0x7f is an ordinary byte. The
  // two-byte character must pass through whole.
  const RunEnd ends[] = {{R"(\")", "\"", {}},     {R"(\\)", "\\", {}},     {"\xc3\xa9", "\xc3\xa9", {}},
                         {"\x7f", "\x7f", {}},     {"\x01", {}, "control character"}, {"\x1f", {}, "control character"},
                         {"\xff", {}, "invalid unicode"}};
  for (const RunEnd& end : ends) {
    // Lengths 0 to 17 cover two steps of eight and one byte more, so the piece lands at each
    // offset within a step, including just before and just after a boundary.
    for (size_t before = 0; before <= 17; ++before) {
      const std::string run(before, 'A');
      // The piece is followed either by the closing quote at once or by nine more bytes, enough
      // for another full step after it.
      for (const std::string& after : {std::string(), std::string(9, 'z')}) {
        auto result = read_box<std::string>(R"({"v": ")" + run + std::string(end.piece) + after + "\"}");
        if (end.error.empty()) {
          ASSERT_TRUE(result.ok()) << before << ": " << result.error().to_string();
          EXPECT_EQ(result->v, run + std::string(end.value) + after) << before;
        } else {
          ASSERT_FALSE(result.ok()) << before;
          EXPECT_NE(result.error().to_string().find(end.error), std::string::npos) << result.error().to_string();
        }
      }
    }
  }
  // Twenty bytes are two full steps and four left over, with no closing quote, so the scan has to
  // notice the end of the text within a partial step.
  auto cut = read_box<std::string>(R"({"v": ")" + std::string(20, 'A'));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().to_string().find("EOF while parsing a string"), std::string::npos);

  // A string whose bytes are not UTF-8 is refused even in a key.
  EXPECT_EQ(outcome(read_json<Probe>("{\"id\": 1, \"name\": \"a\", \"\xc3\": 1}")),
            "invalid unicode code point at line 1 column 26");
  // ...but a skipped value is checked for syntax only.
  EXPECT_EQ(outcome(read_json<Probe>("{\"id\": 1, \"name\": \"a\", \"z\": \"\xc3\"}")), "ok");
  // The found string is quoted with its quotes and backslashes escaped.
  EXPECT_EQ(outcome(read_box<uint64_t>(R"({"v": "a\"b\\c"})")),
            "invalid type: string \"a\\\"b\\\\c\", expected u64 at line 1 column 15");
}

TEST(JsonRecordRules, NestingLimit) {
  // Builds `depth` arrays one inside the other, the innermost empty; 2 gives `[[]]`.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The record's own object is level 1, so its field may open 126 more.
  EXPECT_EQ(outcome(read_box<nlohmann::ordered_json>(R"({"v": )" + nested(126) + "}")), "ok");
  // The fault is at the bracket that opens level 128: six bytes of prefix plus 127 brackets make
  // column 133.
  EXPECT_EQ(outcome(read_box<nlohmann::ordered_json>(R"({"v": )" + nested(127) + "}")),
            "recursion limit exceeded at line 1 column 133");
  // A whole text holds at most 127 levels.
  EXPECT_EQ(outcome(read_json_value(nested(127))), "ok");
  EXPECT_EQ(outcome(read_json_value(nested(128))), "recursion limit exceeded at line 1 column 128");
  // A skipped value does not count, however deep.
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": 1, "name": "a", "z": )" + nested(100000) + "}")), "ok");
  // An array of skipped elements counts only itself.
  EXPECT_EQ(outcome(read_box<SkippedList>(R"({"v": [)" + nested(300) + "]}")), "ok");
}

TEST(JsonRecordRules, AnyValueKeepsKindsAndOrder) {
  auto value = read_json_value(R"({"b": 1, "a": [-2, 3.5, -0, "s", null, true], "b": {"x": 18446744073709551615}})");
  ASSERT_TRUE(value.ok());
  // The repeated `b` takes the later value but keeps its first place, so it is still written
  // before `a`. `-0` comes back as -0.0 because it is held as floating point.
  EXPECT_EQ(value->dump(), R"({"b":{"x":18446744073709551615},"a":[-2,3.5,-0.0,"s",null,true]})");
  const auto& list = (*value)["a"];
  // `is_number_integer` is true for unsigned values too, so the second check is what shows that -2
  // is held as signed.
  EXPECT_TRUE(list[0].is_number_integer() && !list[0].is_number_unsigned());
  EXPECT_TRUE(list[1].is_number_float());
  EXPECT_TRUE(list[2].is_number_float());
  EXPECT_TRUE((*value)["b"]["x"].is_number_unsigned());
}

TEST(JsonRecordRules, TuplesOfTwo) {
  using Pair = std::pair<std::string, uint32_t>;
  // A pair is an array of exactly two elements. A short one is refused at its closing bracket with
  // the length found; a long one is refused where the third element starts, column 16 in the row
  // below.
  auto good = read_box<Pair>(R"({"v": ["g", 2]})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->v, Pair("g", 2));
  EXPECT_EQ(outcome(read_box<Pair>(R"({"v": ["g"]})")), "invalid length 1, expected a tuple of size 2 at line 1 column 11");
  EXPECT_EQ(outcome(read_box<Pair>(R"({"v": ["g", 2, 3]})")), "trailing characters at line 1 column 16");
  EXPECT_EQ(outcome(read_box<Pair>(R"({"v": "g"})")), "invalid type: string \"g\", expected a tuple of size 2 at line 1 column 9");
}

TEST(JsonRecordRules, StreamPositionsCountTheByteLookedAt) {
  // A stream reader has pulled the byte it looked at, so faults found by
  // looking ahead are one column further on than in a text held whole.
  JsonReader::Options stream{JsonReader::Positions::kStream};
  // This row and the next give the same columns as a text held whole, as the tables above show for
  // texts of the same shape.
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": 1, "name": "a"}x)", stream)), "trailing characters at line 1 column 23");
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": 1 "name": "a"})", stream)), "expected `,` or `}` at line 1 column 10");
  // The bracket is at column 8. The stream has already pulled it and reports 8; the whole text has
  // taken only the seven bytes before it and reports 7.
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": [], "name": "a"})", stream)),
            "invalid type: sequence, expected u64 at line 1 column 8");
  EXPECT_EQ(outcome(read_json<Probe>(R"({"id": [], "name": "a"})")), "invalid type: sequence, expected u64 at line 1 column 7");
}

TEST(JsonErrorText, PositionIsShownOnlyWhenKnown) {
  EXPECT_EQ((JsonReadError{"missing field `x`", 2, 5}).to_string(), "missing field `x` at line 2 column 5");
  // Without a line and column the message stands alone, with no "at line" part.
  EXPECT_EQ((JsonReadError{"missing field `x`"}).to_string(), "missing field `x`");
}

TEST(JsonErrorText, FloatingPointText) {
  // The text never uses an exponent in these rows, and a whole number gets `.0`, so a message
  // cannot be mistaken for one about an integer.
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(0.25), "0.25");
  EXPECT_EQ(float_text(1e-7), "0.0000001");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(123.456), "123.456");
}

TEST(JsonErrorText, UnknownVariantLists) {
  // The wording depends on the count: one name stands alone, two are joined by "or", and three are
  // listed after "one of".
  EXPECT_EQ(unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"o", "p"}).message, "unknown variant `x`, expected `o` or `p`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  JsonWriter compact;
  // Each call returns the writer, so a document is one chain. Inside an object `key` comes before
  // its value; commas and colons are put in by the writer.
  compact.begin_object().key("a").unsigned_integer(1).key("b").begin_array().string("x").null().end_array();
  compact.key("c").begin_object().end_object().key("d").begin_array().end_array().end_object();
  EXPECT_EQ(compact.text(), R"({"a":1,"b":["x",null],"c":{},"d":[]})");

  // Each level is indented by two spaces, but an empty object stays `{}` on one line.
  JsonWriter pretty(JsonWriter::Style::kPretty);
  pretty.begin_object().key("a").unsigned_integer(1).key("b").begin_array().string("x").end_array();
  pretty.key("c").begin_object().end_object().end_object();
  EXPECT_EQ(pretty.text(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonWriterTest, EscapesAndNumbers) {
  JsonWriter w;
  w.begin_array().string("q\"b\\s/\b\f\n\r\t\x01\x7f\xc3\xa9").f32(0.1f).f32(1.0f).f64(0.1).signed_integer(-3);
  // JSON has no infinity, so null is written in its place and the array stays valid.
  w.f32(std::numeric_limits<float>::infinity()).end_array();
  EXPECT_EQ(w.text(), "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",0.1,1,0.1,-3,null]");
}

}  // namespace
}  // namespace tq::records::json
