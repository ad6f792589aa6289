// Decoding of the memory tools' arguments: remember, recall, list_memories,
// forget and expand. Types only, in the request's member order, with the
// decoder's exact wording.
#include "decode_cases.h"
#include "catalogue/tool_records.h"

#include <cmath>

namespace tq::catalogue {
namespace {

using testing::DecodeCase;
using testing::expect_decoding;
using testing::names_of;
using Strings = std::vector<std::string>;

// Leaving a member out and sending null are different things. tags and inferred have defaults when
// absent but refuse null, while optional fields such as speaker and partition read null as absent.
// text has no default, so an object without it is refused.
TEST(DecodeRemember, FieldsDefaultsNullsAndUnknownNames) {
  // expect_decoding uses ASSERT to tell success from refusal. A case that decodes when it should
  // be refused, or the reverse, ends this call and the cases below it do not run; a failed EXPECT
  // inside a check lets the loop go on.
  expect_decoding<RememberParams>({
      {R"({"text":"hi"})", "",
       [](const RememberParams& p) {
         EXPECT_EQ(p.text, "hi");
         EXPECT_TRUE(p.tags.empty());
         EXPECT_TRUE(p.relations.empty());
         EXPECT_FALSE(p.inferred);
         // These fields are optional, so the test is for presence, not value: a
         // similar_min_relevance of 0.0 would still make the expression true.
         EXPECT_FALSE(p.speaker || p.object_type || p.supersedes || p.partition || p.similar_min_relevance);
         EXPECT_TRUE(p.extra_arguments.empty());
       }},
      {R"({"text":"hi","Tags":["a"],"limit":3})", "",
       [](const RememberParams& p) {
         EXPECT_TRUE(p.tags.empty());
         // Names match by exact case, so Tags is an unknown name and does not fill tags. The
         // extras come back sorted with capitals first, not in request order: the next case sends
         // type before Text and expects Text first. The outer parentheses stop the macro from
         // splitting its arguments at the comma inside the braces.
         EXPECT_EQ(names_of(p.extra_arguments), (Strings{"Tags", "limit"}));
         EXPECT_EQ(p.extra_arguments.at("limit"), 3);
       }},
      {R"({"text":"hi","type":"x","Text":null})", "",
       [](const RememberParams& p) { EXPECT_EQ(names_of(p.extra_arguments), (Strings{"Text", "type"})); }},
      {R"({"text":"hi","tags":[]})", ""},
      {R"({"text":"hi","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"text":"hi","tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"text":"hi","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"text":"hi","inferred":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"hi","speaker":null,"object_type":null,"supersedes":null,"partition":null,)"
       R"("similar_min_relevance":null})", "",
       [](const RememberParams& p) {
         EXPECT_FALSE(p.speaker || p.object_type || p.supersedes || p.partition || p.similar_min_relevance);
       }},
      {R"({"text":"hi","supersedes":["A","B"]})", "invalid type: sequence, expected a string"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"tags":["a"]})", "missing field `text`"},
      {R"({})", "missing field `text`"},
      // The first refused member ends decoding, in the request's order.
      {R"({"tags":"x","text":5})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"text":5,"tags":"x"})", "invalid type: integer `5`, expected a string"},
  });
}

// The object form must hold exactly one key, the variant's word, with null as its value.
// {"user":1} gets past the word and fails on the value, hence "expected unit". With two keys both
// words are valid, so it is the count that is refused, in the same words as for an empty object.
TEST(DecodeRemember, SpeakerIsAWordOrItsTaggedForm) {
  expect_decoding<RememberParams>({
      {R"({"text":"t","speaker":"user"})", "", [](const RememberParams& p) { EXPECT_EQ(p.speaker, Speaker::kUser); }},
      {R"({"text":"t","speaker":"assistant"})", "",
       [](const RememberParams& p) { EXPECT_EQ(p.speaker, Speaker::kAssistant); }},
      {R"({"text":"t","speaker":{"assistant":null}})", "",
       [](const RememberParams& p) { EXPECT_EQ(p.speaker, Speaker::kAssistant); }},
      {R"({"text":"t","speaker":"User"})", "unknown variant `User`, expected `user` or `assistant`"},
      {R"({"text":"t","speaker":{"robot":null}})", "unknown variant `robot`, expected `user` or `assistant`"},
      {R"({"text":"t","speaker":{"user":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"text":"t","speaker":{}})", "invalid value: map, expected map with a single key"},
      {R"({"text":"t","speaker":{"user":null,"assistant":null}})", "invalid value: map, expected map with a single key"},
      {R"({"text":"t","speaker":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"text":"t","speaker":["user"]})", "invalid type: sequence, expected string or map"},
  });
}

// A relation given as an array is read by position, to first, and needs exactly two elements. In
// the object form an unknown member such as weight is ignored, and an empty object is refused for
// to, the first of the two fields.
TEST(DecodeRemember, RelationsAsObjectsOrPairs) {
  // The inner lambda outlives this call inside a std::function, so it must copy to and type;
  // capturing them by reference would leave it with dead parameters. The copied pointers stay
  // valid because the cases pass string literals.
  auto one_edge = [](const char* to, const char* type) {
    return [=](const RememberParams& p) {
      // Stops before the indexing below when the list is empty. ASSERT returns from this lambda
      // alone, so expect_decoding goes on to its next case.
      ASSERT_EQ(p.relations.size(), 1u);
      EXPECT_EQ(p.relations[0].to, to);
      // type and relation_type are two names for this one field. That is why a relation holding
      // both is refused as a duplicate, although neither name is repeated.
      EXPECT_EQ(p.relations[0].relation_type, type);
    };
  };
  expect_decoding<RememberParams>({
      {R"({"text":"t","relations":[{"to":"K","relation_type":"r"}]})", "", one_edge("K", "r")},
      {R"({"text":"t","relations":[{"to":"K","type":"r"}]})", "", one_edge("K", "r")},
      {R"({"text":"t","relations":[{"to":"K","relation_type":"r","weight":2}]})", "", one_edge("K", "r")},
      {R"({"text":"t","relations":[["K","r"]]})", "", one_edge("K", "r")},
      {R"({"text":"t","relations":[{"to":"K","relation_type":"supersedes"}]})", "", one_edge("K", "supersedes")},
      {R"({"text":"t","relations":[{"to":"K","type":"t","relation_type":"u"}]})",
       "duplicate field `relation_type`"},
      {R"({"text":"t","relations":[{"relation_type":"r"}]})", "missing field `to`"},
      {R"({"text":"t","relations":[{}]})", "missing field `to`"},
      {R"({"text":"t","relations":[{"to":"K"}]})", "missing field `relation_type`"},
      {R"({"text":"t","relations":[{"to":null,"type":"r"}]})", "invalid type: null, expected a string"},
      {R"({"text":"t","relations":[["K"]]})", "invalid length 1, expected struct RelationParam with 2 elements"},
      {R"({"text":"t","relations":[["K","r","x"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"text":"t","relations":["K"]})", R"(invalid type: string "K", expected struct RelationParam)"},
      {R"({"text":"t","relations":null})", "invalid type: null, expected a sequence"},
  });
}

TEST(DecodeRemember, SimilarMinRelevanceTakesAnyNumberAsF32) {
  // Whole numbers convert, so 1 becomes 1.0f. 1e300 is far above the largest float, about 3.4e38,
  // and must come out as infinity instead of being refused, so code using this field can meet an
  // infinite value after a successful decode.
  expect_decoding<RememberParams>({
      {R"({"text":"t","similar_min_relevance":1})", "",
       [](const RememberParams& p) { EXPECT_EQ(p.similar_min_relevance, 1.0f); }},
      {R"({"text":"t","similar_min_relevance":1.5})", "",
       [](const RememberParams& p) { EXPECT_EQ(p.similar_min_relevance, 1.5f); }},
      {R"({"text":"t","similar_min_relevance":0.9})", "",
       [](const RememberParams& p) { EXPECT_EQ(p.similar_min_relevance, 0.9f); }},
      {R"({"text":"t","similar_min_relevance":1e300})", "",
       [](const RememberParams& p) { EXPECT_TRUE(std::isinf(*p.similar_min_relevance)); }},
      {R"({"text":"t","similar_min_relevance":"0.5"})", R"(invalid type: string "0.5", expected f32)"},
      {R"({"text":"t","similar_min_relevance":true})", "invalid type: boolean `true`, expected f32"},
  });
}

TEST(DecodeRecall, DefaultsAndUnknownNames) {
  expect_decoding<RecallParams>({
      {R"({"query":"q"})", "",
       [](const RecallParams& p) {
         EXPECT_EQ(p.query, "q");
         EXPECT_EQ(p.k, 5u);
         EXPECT_EQ(p.scope, "all");
         EXPECT_EQ(p.partition_scope, "current");
         EXPECT_EQ(p.branch_scope, "current");
         EXPECT_FALSE(p.reasoning || p.widen || p.verify);
         // Presence again, not value. collapse_sources can be absent, true or false, and the next
         // test checks that an explicit false is kept apart from absence.
         EXPECT_FALSE(p.min_relevance || p.folder || p.collapse_sources || p.dedupe_identical || p.as_of ||
                      p.created_after || p.created_before);
         EXPECT_TRUE(p.tags.empty() && p.object_type.empty() && p.extra_arguments.empty());
       }},
      {R"({"query":"q","limit":3})", "",
       [](const RecallParams& p) {
         EXPECT_EQ(p.k, 5u);
         EXPECT_EQ(names_of(p.extra_arguments), Strings{"limit"});
       }},
      {R"({"query":"q","limit":1,"Limit":2,"K":{},"z":null})", "",
       [](const RecallParams& p) { EXPECT_EQ(names_of(p.extra_arguments), (Strings{"K", "Limit", "limit", "z"})); }},
      {R"({})", "missing field `query`"},
      {R"({"query":null})", "invalid type: null, expected a string"},
  });
}

// k must be written as a whole number of zero or more. 5.0 is refused although its value is whole,
// and 5e0 is reported as 5.0 because the message prints the parsed number, not the request's text.
// Neither 0 nor 51 is out of bounds for the decoder.
TEST(DecodeRecall, NumbersBooleansAndLists) {
  // A lone object_type string becomes a list of one, and null gives an empty list. One wrong
  // element, as in ["a",1], spoils the whole list, and the message does not say which. Two cases
  // send the same bad k and object_type in opposite order and expect different refusals, which
  // works only if Json::parse keeps the order of members.
  expect_decoding<RecallParams>({
      {R"({"query":"q","k":0})", "", [](const RecallParams& p) { EXPECT_EQ(p.k, 0u); }},
      {R"({"query":"q","k":51})", "", [](const RecallParams& p) { EXPECT_EQ(p.k, 51u); }},
      {R"({"query":"q","k":5.0})", "invalid type: floating point `5.0`, expected usize"},
      {R"({"query":"q","k":5e0})", "invalid type: floating point `5.0`, expected usize"},
      {R"({"query":"q","k":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"query":"q","k":"5"})", R"(invalid type: string "5", expected usize)"},
      {R"({"query":"q","k":"5","object_type":3})", R"(invalid type: string "5", expected usize)"},
      {R"({"query":"q","object_type":3,"k":"5"})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"query":"q","object_type":"decision"})", "",
       [](const RecallParams& p) { EXPECT_EQ(p.object_type, Strings{"decision"}); }},
      {R"({"query":"q","object_type":["a","b"]})", "",
       [](const RecallParams& p) { EXPECT_EQ(p.object_type, (Strings{"a", "b"})); }},
      {R"({"query":"q","object_type":null})", "", [](const RecallParams& p) { EXPECT_TRUE(p.object_type.empty()); }},
      {R"({"query":"q","object_type":["a",1]})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"query":"q","object_type":{}})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"query":"q","collapse_sources":null,"dedupe_identical":null})", "",
       [](const RecallParams& p) { EXPECT_FALSE(p.collapse_sources || p.dedupe_identical); }},
      {R"({"query":"q","collapse_sources":false})", "",
       [](const RecallParams& p) { EXPECT_EQ(p.collapse_sources, false); }},
      {R"({"query":"q","collapse_sources":"no"})", R"(invalid type: string "no", expected a boolean)"},
      {R"({"query":"q","reasoning":null})", "invalid type: null, expected a boolean"},
      {R"({"query":"q","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"query":"q","tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"query":"q","min_relevance":null})", "", [](const RecallParams& p) { EXPECT_FALSE(p.min_relevance); }},
      {R"({"query":"q","min_relevance":1})", "", [](const RecallParams& p) { EXPECT_EQ(p.min_relevance, 1.0f); }},
      {R"({"query":"q","folder":""})", "", [](const RecallParams& p) { EXPECT_EQ(p.folder, ""); }},
      {R"({"query":"q","as_of":20240101})", "invalid type: integer `20240101`, expected a string"},
  });
}

TEST(DecodeListMemories, DefaultsTypesAndUnknownNames) {
  expect_decoding<ListMemoriesParams>({
      {R"({})", "",
       [](const ListMemoriesParams& p) {
         EXPECT_EQ(p.scope, "all");
         EXPECT_EQ(p.limit, 20u);
         // This flag defaults to true, so a caller must send false to turn it off; null is refused
         // and does not stand for the default.
         EXPECT_TRUE(p.newest_first);
         EXPECT_EQ(p.partition_scope, "current");
         EXPECT_EQ(p.branch_scope, "current");
         EXPECT_FALSE(p.after_key || p.created_after || p.created_before);
         EXPECT_TRUE(p.tags.empty() && p.object_type.empty() && p.extra_arguments.empty());
       }},
      {R"({"limit":20.0})", "invalid type: floating point `20.0`, expected usize"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":0})", "", [](const ListMemoriesParams& p) { EXPECT_EQ(p.limit, 0u); }},
      {R"({"limit":51})", ""},
      {R"({"newest_first":null})", "invalid type: null, expected a boolean"},
      {R"({"newest_first":false})", "", [](const ListMemoriesParams& p) { EXPECT_FALSE(p.newest_first); }},
      {R"({"after_key":null})", "", [](const ListMemoriesParams& p) { EXPECT_FALSE(p.after_key); }},
      {R"({"tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"object_type":"note"})", "", [](const ListMemoriesParams& p) { EXPECT_EQ(p.object_type, Strings{"note"}); }},
      {R"({"object_type":7})", "data did not match any variant of untagged enum OneOrMany"},
      {R"({"query":"x","k":1,"cursor":"c","Limit":3,"limit":4})", "",
       [](const ListMemoriesParams& p) {
         // Limit and limit arrive together, and the exact name alone sets the field, so the result
         // is 4 and not 3.
         EXPECT_EQ(p.limit, 4u);
         EXPECT_EQ(names_of(p.extra_arguments), (Strings{"Limit", "cursor", "k", "query"}));
       }},
  });
}

// mode is kept as free text: Chain with a capital passes unchanged, so matching it to a known mode
// is no part of decoding. force is unknown to the record and causes no refusal.
TEST(DecodeForgetAndExpand, KeysModesAndFlags) {
  expect_decoding<ForgetParams>({
      {R"({"key":"K"})", "", [](const ForgetParams& p) { EXPECT_FALSE(p.mode); }},
      {R"({"key":"K","mode":null})", "", [](const ForgetParams& p) { EXPECT_FALSE(p.mode); }},
      {R"({"key":"K","mode":"Chain"})", "", [](const ForgetParams& p) { EXPECT_EQ(p.mode, "Chain"); }},
      {R"({"key":"K","mode":1})", "invalid type: integer `1`, expected a string"},
      {R"({"key":"K","force":true})", ""},
      {R"({"mode":"chain"})", "missing field `key`"},
      {R"({"key":null})", "invalid type: null, expected a string"},
  });
  expect_decoding<ExpandParams>({
      {R"({"key":"K"})", "",
       [](const ExpandParams& p) { EXPECT_FALSE(p.edges || p.history || p.piece_only); }},
      {R"({"key":"K","edges":true,"history":true,"piece_only":true})", "",
       [](const ExpandParams& p) { EXPECT_TRUE(p.edges && p.history && p.piece_only); }},
      {R"({"key":"K","edges":null})", "invalid type: null, expected a boolean"},
      {R"({"key":"K","history":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"edges":true})", "missing field `key`"},
  });
}

TEST(FromArguments, AbsentArgumentsAreAnEmptyObjectAndFailuresNameTheDecoding) {
  auto ping = from_arguments<PingParams>(std::nullopt);
  EXPECT_TRUE(ping.ok());
  // A JSON null in place of the whole arguments also counts as absent, although null for a
  // required field is refused.
  EXPECT_TRUE(from_arguments<PingParams>(Json(nullptr)).ok());
  EXPECT_TRUE(from_arguments<PingParams>(Json::parse(R"({"anything":[1,{"x":null}]})")).ok());
  EXPECT_TRUE(from_arguments<ListMemoriesParams>(std::nullopt).ok());

  // The same absence fails when a field is required. The message speaks of the missing query and
  // not of a wrong type, because the field was looked for in an empty object.
  auto recall = from_arguments<RecallParams>(std::nullopt);
  ASSERT_FALSE(recall.ok());
  // Here error() is the message itself, with a fixed prefix before the decoder's wording;
  // decode_record returns an error whose text member has no prefix.
  EXPECT_EQ(recall.error(), "failed to deserialize parameters: missing field `query`");

  auto refused = from_arguments<PingParams>(Json("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), R"(failed to deserialize parameters: invalid type: string "x", expected struct PingParams)");
}

}  // namespace
}  // namespace tq::catalogue
