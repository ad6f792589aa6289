// The helpers the tool handlers share: result conversions, the
// similar-memory choice of remember and its embedding task.
#include <gtest/gtest.h>

#include <stdexcept>

#include "handlers/arg_checks.h"
#include "handlers/memory/remember_embed.h"
#include "handlers/memory/similar_memories.h"
#include "handlers/partitions/partition_views.h"
#include "handlers/result_helpers.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers {
namespace {

TEST(ResultHelpers, DatesSourcesAndTexts) {
  EXPECT_EQ(source_date_of({}, std::nullopt, 999).date, "1970-01-01T00:00:00Z");
  const SourceDate tagged = source_date_of({"x", "src_date_ms:+86400000"}, 5, 0);
  EXPECT_EQ(tagged.kind, "source");
  EXPECT_EQ(tagged.date, "1970-01-02T00:00:00Z");
  EXPECT_EQ(source_date_of({"src_date_ms:1x"}, 3, 0).kind, "stamp");
  // A stamp before 1970 is shown as its own day, not as 1970-01-01.
  const SourceDate landing = source_date_of({}, -165, 0);
  EXPECT_EQ(landing.kind, "stamp");
  EXPECT_EQ(landing.date, "1969-07-20T00:00:00Z");
  EXPECT_EQ(memory_source_fields(std::nullopt).source, "user");
  EXPECT_EQ(memory_source_fields(std::make_pair(std::string("c1"), std::string("a.md"))).connector_id, "c1");

  const std::string text = "ab\xe2\x82\xac";  // "ab€": the euro sign is three bytes
  EXPECT_EQ(truncate_at_char_boundary(text, 3), std::make_pair(std::string_view("ab"), true));
  EXPECT_EQ(truncate_at_char_boundary(text, 5).second, false);

  const CollapsedHits folded = collapse_source_hits(
      {{"c", "f.md"}, {"c", "f.md"}, {std::nullopt, std::nullopt}, {"c", "f.md"}}, 1);
  EXPECT_EQ(folded.kept, std::vector<size_t>{0});
  EXPECT_EQ(folded.folded, 2u);

  EXPECT_EQ(memories_phrase(0), "0 memories");
  EXPECT_EQ(memories_phrase(1), "1 memory");
  EXPECT_FALSE(join_notes({}));
  EXPECT_EQ(join_notes({"a", "b"}), "a; b");
  EXPECT_EQ(json_summary_or(mcp::Json(json_literal(R"json({"summary":"s"})json")), "d"), "s");
  EXPECT_EQ(json_summary_or(mcp::Json(json_literal(R"json({"summary":1})json")), "d"), "d");
  EXPECT_EQ(hex_lower("\x01\xab"), "01ab");
  EXPECT_TRUE(partition_view(ObjectKey{}, "unsorted", false).is_default);
  EXPECT_EQ(partition_view(*ObjectKey::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "work", true).id,
            "01ARZ3NDEKTSV4RRFFQ69G5FAV");
}

TEST(ResultHelpers, EdgesKeepTheirOrderAndDirection) {
  const ObjectKey a = *ObjectKey::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  const ObjectKey b = *ObjectKey::parse("01HZX3V5Q8R9S0T1V2W3X4Y5Z6");
  const std::vector<ranking::MemoryEdge> edges = {
      {b, "relates_to", ranking::EdgeDirection::Out, false},
      {a, "supersedes", ranking::EdgeDirection::Out, true},
      {a, "supersedes", ranking::EdgeDirection::In, false},
  };
  const std::vector<catalogue::EdgeOut> out = edges_out_for(edges);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].to, "01HZX3V5Q8R9S0T1V2W3X4Y5Z6");
  EXPECT_EQ(out[0].relation_type, "relates_to");
  EXPECT_EQ(out[0].direction, "out");
  EXPECT_FALSE(out[0].stale);
  EXPECT_EQ(out[1].to, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_TRUE(out[1].stale);
  EXPECT_EQ(out[2].direction, "in");
  EXPECT_TRUE(edges_out_for({}).empty());
}

TEST(ResultHelpers, NearDuplicatesAndFilters) {
  EXPECT_TRUE(is_near_duplicate("Coffee: black, no sugar!", "coffee black no SUGAR", 0.95, true));
  EXPECT_FALSE(is_near_duplicate("Coffee: black, no sugar!", "coffee black no SUGAR", 0.89, true));
  EXPECT_FALSE(is_near_duplicate("Coffee: black, no sugar!", "coffee black no SUGAR", 0.95, false));
  EXPECT_TRUE(is_near_duplicate("ΣΟΦΊΑ", "σοφία", 0.95, true));
  EXPECT_FALSE(is_near_duplicate("...", "!!!", 1.0, true));
  const ObjectKey p = parse_object_key("01ARZ3NDEKTSV4RRFFQ69G5FAV").value();
  EXPECT_FALSE(hit_passes_filters(0.3, 0.9, ObjectKey{}, {}));
  EXPECT_TRUE(hit_passes_filters(0.1, 0.9, ObjectKey{}, {}));
  EXPECT_FALSE(hit_passes_filters(0.1, std::nullopt, p, {p}));
  EXPECT_TRUE(any_tag_matches({"a", "b"}, {"c", "b"}));
}

TEST(SimilarMemories, OwnPiecesGroupsAndMinimumRelevance) {
  EXPECT_EQ(similar_search_limit(3), 6u);
  const std::string text = "the cat sleeps on the red mat";
  const std::vector<SimilarCandidate> hits = {
      {"OWN1", text, 0.0, true},
      {"GROUPED", "the cat sleeps on the red mat", 0.1, false},
      {"OLD", "The cat sleeps on the red mat.", 0.2, true},
      {"OTHER", "dogs bark", 0.8, true},
      {"FIFTH", "never kept", 0.9, true},
  };
  auto outside = [](const std::string& key) -> Result<bool, EngineError> { return key != "GROUPED"; };
  const SimilarMemories chosen = choose_similar_memories(text, hits, {"OWN1"}, false, 0.95f, outside);
  EXPECT_EQ(chosen.suggested_forget, "OLD");  // relevance 0.9: suggested, though below the listing minimum
  ASSERT_EQ(chosen.similar.size(), 1u);
  EXPECT_EQ(chosen.similar[0].key, "GROUPED");
  EXPECT_FALSE(choose_similar_memories(text, hits, {"OWN1"}, true, std::nullopt, outside).suggested_forget);
  EXPECT_EQ(choose_similar_memories(text, hits, {"OWN1"}, false, std::nullopt, outside).similar.size(), 3u);
  EXPECT_TRUE(choose_similar_memories(text, {}, {}, false, std::nullopt, outside).similar.empty());
}

struct Piece {
  std::string text;
};

struct FakeEmbedder {
  uint64_t limit = 100;
  bool pieces_fail = false;
  bool count_throws = false;
  std::vector<std::string> queries;
  std::mutex mutex;

  Result<uint64_t, EngineError> count_document_tokens(const std::string& text) {
    if (count_throws) throw std::runtime_error("boom");
    return static_cast<uint64_t>(text.size());
  }
  uint64_t document_token_limit() const { return limit; }
  Result<std::vector<float>, EngineError> embed_query_vector(const std::string& text) {
    std::lock_guard lock(mutex);
    queries.push_back(text);
    return std::vector<float>{1.0f};
  }
  Result<std::vector<Piece>, EngineError> embed_memory_pieces(const std::string& text) {
    if (pieces_fail) return make_err(embedding_failure("model crashed"));
    const size_t cut = std::min<size_t>(10, text.size());
    return std::vector<Piece>{{text.substr(0, cut)}, {text.substr(cut)}};
  }
  // One pass for both, as the in-process model gives them.
  Result<std::pair<std::vector<Piece>, Result<std::vector<float>, EngineError>>, EngineError>
  embed_memory_pieces_and_query(const std::string& text) {
    ++passes_for_both;
    auto pieces = embed_memory_pieces(text);
    if (!pieces.ok()) return make_err(std::move(pieces).error());
    return std::make_pair(std::move(pieces).value(), embed_query_vector(text));
  }
  int passes_for_both = 0;
};

TEST(RememberEmbedTask, WholeTextOrFirstPiece) {
  FakeEmbedder fits;
  auto short_text = remember_embed_task(fits, std::string(60, 'a'));
  ASSERT_TRUE(short_text.duplicate_check && short_text.duplicate_check->ok());
  EXPECT_EQ(fits.queries, std::vector<std::string>{std::string(60, 'a')});
  EXPECT_EQ(fits.passes_for_both, 1);
  ASSERT_TRUE(short_text.pieces.ok());
  EXPECT_EQ(short_text.pieces.value().size(), 2u);

  FakeEmbedder tight;
  auto long_text = remember_embed_task(tight, std::string(80, 'b'));  // 80 > 100 - 32
  EXPECT_EQ(tight.queries, std::vector<std::string>{std::string(10, 'b')});
  EXPECT_EQ(tight.passes_for_both, 0);
  ASSERT_TRUE(long_text.duplicate_check);

  FakeEmbedder broken;
  broken.pieces_fail = true;
  auto failed = remember_embed_task(broken, "text");
  EXPECT_EQ(broken.passes_for_both, 1);
  ASSERT_FALSE(failed.pieces.ok());
  EXPECT_EQ(failed.pieces.error().message(), "model crashed");
  EXPECT_FALSE(failed.duplicate_check);

  FakeEmbedder throwing;
  throwing.count_throws = true;
  auto panicked = remember_embed_task(throwing, "text");
  ASSERT_TRUE(panicked.duplicate_check);
  EXPECT_EQ(panicked.duplicate_check->error().message(), "the duplicate check's embedding thread panicked");
}

}  // namespace
}  // namespace tq::handlers
