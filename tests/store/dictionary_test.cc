// Dictionary-compressed sections: wrapping and expansion, the bounds on a
// damaged declared length, dictionary records, and interchange with the zstd
// command-line tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "store/coding.h"
#include "store/dictionary.h"
#include "store/dictionary_loader.h"
#include "store/segment_scan.h"
#include "store/vector_bridge.h"
#include "store/write_log.h"
#include "workers/worker_pool.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::TempDir;
using Kind = EngineError::Kind;

// Builds 400 short JSON-like notes with no randomness, so each run trains on the same bytes. The
// shared phrasing gives the trainer repeated substrings to pick up, while the step and source
// numbers vary. Since 7 leaves remainder 1 when divided by 6, (i * 7) % 6 equals i % 6, so each
// tag names the same topic as its note: i = 4 gives index 4 both times.
std::vector<std::vector<uint8_t>> sample_texts() {
  std::vector<std::vector<uint8_t>> samples;
  const char* topics[] = {"garden", "kitchen", "project alpha", "tax return", "holiday", "bicycle repair"};
  for (int i = 0; i < 400; ++i) {
    std::string s = "{\"note\":\"remember the " + std::string(topics[i % 6]) + " plan, step " + std::to_string(i) +
                    "\",\"tags\":[\"role:user\",\"topic:" + topics[(i * 7) % 6] + "\"],\"source\":\"notes/" +
                    std::to_string(i % 13) + ".md\"}";
    samples.emplace_back(s.begin(), s.end());
  }
  return samples;
}

// Ties one trained dictionary to both directions: the compressor and the set are built from the
// same bytes under the same id, so a frame made by one can be expanded with the other.
struct Fixture {
  std::vector<uint8_t> dict;
  DictionarySet set;
  std::unique_ptr<SectionCompressor> compressor;
};

// Calls abort on failure because the ASSERT macros only work in functions that return void. The
// default id of 1 has to match the id that tests pass to body_with, or decoding stops at the
// dictionary lookup.
Fixture make_fixture(uint16_t id = 1, int level = 9) {
  Fixture f;
  auto trained = train_dictionary(sample_texts());
  if (!trained) std::abort();
  f.dict = *trained;
  if (!f.set.insert(id, f.dict).ok()) std::abort();
  auto c = SectionCompressor::create(id, f.dict, level);
  if (!c.ok()) std::abort();
  f.compressor = std::move(c).value();
  return f;
}

// Lays out a wrapped section by hand: the inner kind byte, the declared uncompressed length as a
// varint, then the frame. The length is taken as given and not derived from the frame, which lets
// tests declare a wrong one. For example, wrapper(0, 10, {1, 2, 3}) holds the bytes 0, 10, 1, 2,
// 3.
Section wrapper(uint8_t inner, uint64_t declared, const std::vector<uint8_t>& frame) {
  Section s{kind_byte(SectionKind::DictCompressed), {inner}};
  put_varint(s.bytes, declared);
  s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
  return s;
}

// The header's dict_id selects the dictionary that decode_sections looks up in the set it is
// given.
RecordBody body_with(uint16_t dict_id, std::vector<Section> sections) {
  DataBody d;
  d.header.dict_id = dict_id;
  d.sections = std::move(sections);
  return d;
}

TEST(DictionaryTest, TrainingNeedsEightSamples) {
  auto samples = sample_texts();
  // Seven is one short of the minimum, so training must return no value and not a poor dictionary.
  samples.resize(7);
  EXPECT_FALSE(train_dictionary(samples).has_value());
  auto dict = train_dictionary(sample_texts());
  ASSERT_TRUE(dict.has_value());
  EXPECT_LE(dict->size(), kMaxDictionaryBytes);
}

TEST(DictionaryTest, WrapsOnlyTextLikeKindsAndExpandsBack) {
  Fixture f = make_fixture();
  const std::string text = "remember the garden plan, step 12345, with many words";
  // Each entry covers a different rule. Tags is only two bytes long, which shows that a short
  // section is still wrapped. Embedding has content, so it is its kind that keeps it unwrapped.
  std::vector<Section> plain = {
      {kind_byte(SectionKind::Text), std::vector<uint8_t>(text.begin(), text.end())},
      {kind_byte(SectionKind::Tags), {'[', ']'}},
      {kind_byte(SectionKind::Embedding), {1, 2, 3, 4}},
      {kind_byte(SectionKind::Provenance), {}},
  };
  std::vector<Section> stored;
  for (const Section& s : plain) {
    auto w = compress_section(*f.compressor, s);
    ASSERT_TRUE(w.ok());
    stored.push_back(*w);
  }
  EXPECT_EQ(stored[0].kind, kind_byte(SectionKind::DictCompressed));
  EXPECT_EQ(stored[1].kind, kind_byte(SectionKind::DictCompressed));
  EXPECT_EQ(stored[2], plain[2]);  // embeddings are never wrapped
  EXPECT_EQ(stored[3], plain[3]);  // nor empty sections

  auto expanded = decode_sections(body_with(1, stored), f.set);
  ASSERT_TRUE(expanded.ok()) << expanded.error().to_string();
  const DataBody& out = std::get<DataBody>(*expanded);
  // Once expanded, the body no longer depends on a dictionary, so its id goes back to 0. Comparing
  // whole sections on the next line also proves that the inner kinds came back from the wrappers.
  EXPECT_EQ(out.header.dict_id, 0);
  EXPECT_EQ(out.sections, plain);
}

TEST(DictionaryTest, MissingDictionaryIsNotDamage) {
  DictionarySet empty;
  // The only section is plain text and needs no expansion, yet decoding is still refused: a
  // nonzero id in the header that the set lacks is enough. The error carries that id, so a caller
  // can tell which dictionary to look for.
  auto r = decode_sections(body_with(7, {{kind_byte(SectionKind::Text), {'a'}}}), empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::DictionaryUnavailable);
  EXPECT_EQ(r.error().dict_id(), 7);
}

TEST(DictionaryTest, WrapperRefusals) {
  Fixture f = make_fixture();
  struct Case {
    std::string name;
    Section section;
    Kind kind;
    std::string message_start;
  };
  // The rows move further into the wrapper one step at a time. An inner kind of 17 is reported as
  // needing a newer engine, not as damage. The byte 0x80 has its continuation bit set with nothing
  // after it, so the varint runs off the end. In the last row the declared length of 10 is
  // acceptable, and the failure comes from decompressing three bytes that are no zstd frame.
  const std::vector<Case> cases = {
      {"empty wrapper", {kind_byte(SectionKind::DictCompressed), {}}, Kind::Corrupt,
       "dict-compressed section wrapper truncated"},
      {"unknown inner kind", wrapper(17, 1, {}), Kind::RequiresNewerEngine,
       "a dictionary-compressed section wraps section kind byte 17"},
      {"huge declared length", wrapper(0, 1ull << 32, {}), Kind::Corrupt,
       "dict-compressed section declares an uncompressed length larger than any record"},
      {"length runs off", {kind_byte(SectionKind::DictCompressed), {0, 0x80}}, Kind::Truncated,
       "varint ran past buffer end"},
      {"not a frame", wrapper(0, 10, {1, 2, 3}), Kind::Io, ""},
  };
  for (const Case& c : cases) {
    // Id 1 is present in the set, so each refusal comes from the section and not from a missing
    // dictionary.
    auto r = decode_sections(body_with(1, {c.section}), f.set);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().to_string();
  }
}

TEST(DictionaryTest, DeclaredLengthBoundsTheOutput) {
  Fixture f = make_fixture();
  struct Case {
    std::string name;
    size_t actual;
    int64_t declared_delta;
    bool ok;
    // Read only when ok is false; in the succeeding rows it is a filler.
    Kind kind;
  };
  // The declared length is an upper bound, not an exact size. For 1000 actual bytes, declaring 999
  // fails, while declaring 1050 succeeds and yields the 1000 real bytes. The sizes sit on either
  // side of 1 MiB (1048576) because an overrun is reported differently there: Io for the small
  // payload, Corrupt for the large one.
  const Case cases[] = {
      {"small, frame larger than declared", 1000, -1, false, Kind::Io},
      {"small, frame shorter than declared", 1000, +50, true, Kind::Io},
      {"large, frame larger than declared", (1 << 20) + 5000, -1, false, Kind::Corrupt},
      {"large, frame shorter than declared", (1 << 20) + 5000, +50, true, Kind::Io},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(c.actual);
    // 7919 leaves remainder 7 when divided by 23, so the letters step by 7 and wrap: a, h, o, v, f
    // and so on. The pattern repeats every 23 bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>('a' + (i * 7919) % 23);
    auto frame = f.compressor->compress(payload);
    ASSERT_TRUE(frame.ok());
    uint64_t declared = static_cast<uint64_t>(static_cast<int64_t>(c.actual) + c.declared_delta);
    auto r = decode_sections(body_with(1, {wrapper(0, declared, *frame)}), f.set);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::get<DataBody>(*r).sections[0].bytes, payload) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
      if (c.kind == Kind::Corrupt) {
        EXPECT_EQ(r.error().message(), "dict-compressed section decompresses past its declared length");
      }
    }
  }
}

TEST(DictionaryTest, SetOperations) {
  Fixture f = make_fixture();
  DictionarySet set;
  EXPECT_FALSE(set.max_id().has_value());
  ASSERT_TRUE(set.insert(3, f.dict).ok());
  ASSERT_TRUE(set.insert(1, f.dict).ok());
  // Kept to compare by address: equal pointers later prove that the prepared entry was reused,
  // which comparing bytes could not show.
  const PreparedDictionary* before = set.get(3);
  ASSERT_TRUE(set.insert(3, f.dict).ok());  // identical bytes: same prepared entry
  EXPECT_EQ(set.get(3), before);
  EXPECT_EQ(set.max_id(), 3);
  DictionarySet other;
  ASSERT_TRUE(other.insert(3, {1, 2, 3}).ok());
  // The target already holds different bytes under id 3. The copy must replace them with the very
  // entry the source holds, and add id 1, giving two entries in total.
  set.copy_into(other);
  EXPECT_EQ(other.size(), 2u);
  EXPECT_EQ(other.get(3), before);
  // Id 2 is a gap between 1 and 3; a lookup there gives no value even though it lies below max_id.
  EXPECT_FALSE(set.bytes_of(2).has_value());
}

TEST(DictionaryTest, LoadsDictionariesAcrossSegmentsUntilGapless) {
  TempDir dir;
  Fixture f = make_fixture();
  // A tweak of 0 leaves the dictionary unchanged, and any other value alters only its last byte.
  // Comparing full contents therefore tells which record a loaded dictionary came from.
  auto dict_with = [&](uint8_t tweak) {
    auto d = f.dict;
    d.back() ^= tweak;  // distinct bytes per id, still a usable raw-content dictionary tail
    return d;
  };
  {
    // The inner scope closes this writer before the next one opens, which puts the records in
    // separate segments. The newer segment supplies ids 1 and 3, so the load has to go back to
    // this older one to fill the gap at 2.
    auto w = testing::open_writer(dir.path());  // segment 1
    ASSERT_TRUE(w.append_group(record_type::kDictionary, ObjectKey{}, dictionary_record_body(2, dict_with(2))).ok());
  }
  {
    auto w = testing::open_writer(dir.path());  // segment 2
    ASSERT_TRUE(w.append_group(record_type::kDictionary, ObjectKey{}, dictionary_record_body(1, dict_with(1))).ok());
    // Stored with tweak 0 so that it differs from the record that replaces it. If the load kept
    // this one, the comparison for id 3 would fail on the last byte.
    ASSERT_TRUE(w.append_group(record_type::kDictionary, ObjectKey{}, dictionary_record_body(3, dict_with(0))).ok());
    // A later record with the same id in one segment replaces the earlier one.
    ASSERT_TRUE(w.append_group(record_type::kDictionary, ObjectKey{}, dictionary_record_body(3, dict_with(3))).ok());
  }
  auto set = read_dictionary_record(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  ASSERT_EQ(set->size(), 3u);
  for (uint16_t id : {1, 2, 3}) {
    auto bytes = set->bytes_of(id);
    ASSERT_TRUE(bytes.has_value()) << id;
    auto expected = dict_with(static_cast<uint8_t>(id));
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), expected.begin(), expected.end())) << id;
  }
}

TEST(DictionaryTest, DictionaryRecordWithoutPayloadFailsTheLoad) {
  TempDir dir;
  auto w = testing::open_writer(dir.path());
  // A well-formed record of dictionary type that carries the wrong section. The append accepts it,
  // so the problem first shows when the dictionaries are loaded.
  DataBody bad;
  bad.sections.push_back(Section{kind_byte(SectionKind::Text), {'x'}});
  ASSERT_TRUE(w.append_group(record_type::kDictionary, ObjectKey{}, bad).ok());
  auto set = read_dictionary_record(dir.path(), store::FileSystem::real());
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "dictionary record has no DictionaryPayload section");
}

// The one walk that finds the codebook and the dictionaries for a compaction
// must answer as the two searches do on their own, across stores where one
// search ends before the other and where a record fails.
TEST(DictionaryTest, SharedWalkAnswersAsTheTwoSearches) {
  Fixture f = make_fixture();
  // All ids share the same bytes here, so the cases differ only in which ids are found and where.
  auto dictionary = [&](uint16_t id) { return dictionary_record_body(id, f.dict); };
  DataBody no_payload;
  no_payload.sections.push_back(Section{kind_byte(SectionKind::Text), {'x'}});
  DataBody bad_codebook;
  bad_codebook.sections.push_back(Section{kind_byte(SectionKind::CodebookPayload), {1, 2, 3}});
  struct Group {
    uint8_t type;
    DataBody body;
  };
  struct Case {
    const char* name;
    // The outer list is segments and the inner one is the groups in each. An empty inner list
    // still opens a writer but appends nothing.
    std::vector<std::vector<Group>> segments;  // oldest first
  };
  // The dictionary search reads from the newest segment back, so these lists are traced from their
  // end. In the last case it gathers 2, then 3, then 1; the ids 1 to 3 are then gapless before the
  // oldest segment, with id 4, is reached. In the gap case id 2 exists nowhere, so finding 3 and
  // then 1 never closes the gap.
  const Case cases[] = {
      {"no system records", {{}, {}}},
      {"dictionaries settle before the walk ends", {{{record_type::kDictionary, dictionary(2)}},
                                                     {{record_type::kDictionary, dictionary(1)}},
                                                     {}}},
      {"a gap keeps the dictionary search going", {{{record_type::kDictionary, dictionary(1)}},
                                                    {{record_type::kDictionary, dictionary(3)}}}},
      {"a bad dictionary record", {{{record_type::kDictionary, no_payload}}, {}}},
      {"a bad codebook record before a bad dictionary record",
       {{{record_type::kDictionary, no_payload}}, {{record_type::kCodebook, bad_codebook}}}},
      {"a bad codebook record the dictionaries never reach",
       {{{record_type::kCodebook, bad_codebook}}, {{record_type::kDictionary, dictionary(1)}}}},
      {"a bad dictionary record the search never reaches",
       {{{record_type::kDictionary, no_payload}}, {}, {{record_type::kDictionary, dictionary(1)}}, {}}},
      {"dictionaries spread over many segments",
       {{{record_type::kDictionary, dictionary(4)}},
        {{record_type::kDictionary, dictionary(1)}},
        {},
        {{record_type::kDictionary, dictionary(3)}},
        {},
        {{record_type::kDictionary, dictionary(2)}},
        {}}},
  };
  // Read with segments side by side, the search answers as it does alone.
  workers::WorkerPool one_helper(1, 1), three_helpers(3, 1);
  // Equal sizes plus a match for each id on one side make the two sets equal, so no second loop
  // the other way is needed. A failed ASSERT in here leaves only the lambda, and the calling test
  // carries on.
  const auto expect_same_set = [](const DictionarySet& alone, const DictionarySet& together) {
    ASSERT_EQ(together.size(), alone.size());
    for (const auto& [id, prepared] : alone.entries()) {
      auto bytes = together.bytes_of(id);
      ASSERT_TRUE(bytes.has_value()) << id;
      EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), prepared->bytes().begin(), prepared->bytes().end()));
    }
  };
  // The success flags are compared first, so that below this point both results hold an error or
  // both hold a value.
  const auto expect_same = [&](const EngineResult<DictionarySet>& alone, const EngineResult<DictionarySet>& together) {
    ASSERT_EQ(together.ok(), alone.ok());
    if (!alone.ok()) {
      EXPECT_EQ(together.error().message(), alone.error().message());
      return;
    }
    expect_same_set(*alone, *together);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& segment : c.segments) {
      // A fresh writer per pass, closed when the pass ends, gives each inner list its own segment.
      auto w = testing::open_writer(dir.path());
      for (const Group& g : segment) ASSERT_TRUE(w.append_group(g.type, ObjectKey{}, g.body).ok());
    }
    auto& fsys = store::FileSystem::real();
    // The two separate searches run first, without a pool, and their answers become the expected
    // values for the combined reads below.
    auto codebook = read_codebook_in_force(dir.path(), fsys);
    auto dictionaries = read_dictionary_record(dir.path(), fsys);
    for (workers::WorkerPool* pool : {&one_helper, &three_helpers})
      expect_same(dictionaries, read_dictionary_record(dir.path(), fsys, pool));
    // The shared walk, and the open's walk of every segment side by side,
    // which also finds what the writer scans the segments for.
    const auto expect_as_alone = [&](const auto& together) {
      if (!codebook.ok() || !dictionaries.ok()) {
        ASSERT_FALSE(together.ok());
        // When both searches fail, the codebook's error is the one the combined read must report.
        const EngineError& first = !codebook.ok() ? codebook.error() : dictionaries.error();
        EXPECT_EQ(together.error().message(), first.message());
        return;
      }
      ASSERT_TRUE(together.ok()) << together.error().to_string();
      // Only the presence of a codebook is compared, not its contents; the dictionaries are
      // compared byte for byte.
      EXPECT_EQ(together->codebook.has_value(), codebook->has_value());
      expect_same_set(*dictionaries, together->dictionaries);
    };
    expect_as_alone(read_codebook_and_dictionaries(dir.path(), fsys));
    // This must succeed even for the stores with bad records, since the highest LSN does not
    // depend on decoding their payloads.
    auto highest = max_origin_lsn(dir.path(), fsys);
    ASSERT_TRUE(highest.ok());
    for (workers::WorkerPool* pool : {&one_helper, &three_helpers}) {
      auto searched = read_open_searches(dir.path(), fsys, *pool);
      expect_as_alone(searched);
      // A failed search holds no value to read, so the LSN is compared only on success.
      if (searched.ok()) EXPECT_EQ(searched->highest_lsn, *highest);
    }
  }
}

// Returns the raw status from std::system; callers only test it against 0, which means the command
// succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

TEST(DictionaryTest, ZstdCommandLineReadsOurFramesAndWeReadItsFrames) {
  if (run("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd command not installed";
  TempDir dir;
  Fixture f = make_fixture();
  testing::write_bytes(dir / "dict", f.dict);

  const std::string text = "remember the kitchen plan, step 77, and the bicycle repair notes";
  auto ours = compress_section(*f.compressor, Section{0, std::vector<uint8_t>(text.begin(), text.end())});
  ASSERT_TRUE(ours.ok());
  // Skips the inner kind byte; read_varint then moves pos past the declared length. The text is 64
  // bytes, which fits in one varint byte, so the frame starts at offset 2. The tool needs the bare
  // frame, without this engine's wrapper in front.
  size_t pos = 1;
  ASSERT_TRUE(read_varint(ours->bytes, &pos).ok());
  testing::write_bytes(dir / "ours.zst", std::vector<uint8_t>(ours->bytes.begin() + static_cast<ptrdiff_t>(pos),
                                                               ours->bytes.end()));
  ASSERT_EQ(run("zstd -q -d -f -D " + (dir / "dict").string() + " " + (dir / "ours.zst").string() + " -o " +
                (dir / "ours.out").string()),
            0);
  auto out = testing::file_bytes(dir / "ours.out");
  EXPECT_EQ(std::string(out.begin(), out.end()), text);

  testing::write_bytes(dir / "theirs", std::vector<uint8_t>(text.begin(), text.end()));
  // Level 19 differs from the fixture's level 9 on purpose of the comparison: the reader needs the
  // same dictionary, not the same compression level.
  ASSERT_EQ(run("zstd -q -f -19 -D " + (dir / "dict").string() + " " + (dir / "theirs").string() + " -o " +
                (dir / "theirs.zst").string()),
            0);
  auto frame = testing::file_bytes(dir / "theirs.zst");
  // The tool's output is a bare frame, so the wrapper is added by hand with the true length of the
  // text.
  auto r = decode_sections(body_with(1, {wrapper(0, text.size(), frame)}), f.set);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& bytes = std::get<DataBody>(*r).sections[0].bytes;
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
}

}  // namespace
}  // namespace tq::store
