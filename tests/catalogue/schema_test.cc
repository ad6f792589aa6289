// The advertised JSON Schemas: the nullable rule, shared definitions and
// references, required lists, defaults, bounds and the exact texts a client
// reads.
#include "catalogue/catalogue.h"
#include "catalogue/record_schema.h"

#include <gtest/gtest.h>

#include <functional>

namespace tq::catalogue {
namespace {

using Names = std::vector<std::string>;

// Returns names in document order, so comparing with a `Names` list also fixes the order in which
// a client sees the members.
Names member_names(const Json& object) {
  Names keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A schema without `required` and one with an empty list both give an empty result. A test that
// must tell them apart has to look for the member itself.
Names required_of(const Json& schema) {
  Names names;
  if (schema.contains("required"))
    for (const auto& name : schema["required"]) names.push_back(name.get<std::string>());
  return names;
}

// The lookup result is dereferenced at once, so `tool` must be a name the catalogue holds.
const Json& input_of(const char* tool) { return *find_tool(tool)->input_schema; }
const Json& output_of(const char* tool) { return *find_tool(tool)->output_schema; }

// Visits a node before its children and descends through object values and array items. Strings,
// numbers and other leaves reach `visit` too, so a visitor has to check the kind of node itself.
void walk(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (node.is_object() || node.is_array())
    for (const auto& child : node) walk(child, visit);
}

// Adding null takes a different form for each shape of schema, and a schema that already admits
// null must come back unchanged, so that applying the rule twice adds nothing.
TEST(Nullable, FollowsTheRuleForEachSchemaShape) {
  struct Case {
    const char* schema;
    const char* nullable;
  };
  // A `type` or `enum` gains null inside its own list, and a `const` turns into a two-value
  // `enum`. A reference or `oneOf` is wrapped in `anyOf` beside a null type. An `anyOf` lacking
  // null is wrapped whole, not extended, which gives the nested case. The schema `true` accepts
  // everything, null included.
  for (const Case& c : {
           Case{R"({"type":"string"})", R"({"type":["string","null"]})"},
           Case{R"({"type":["integer","string"]})", R"({"type":["integer","string","null"]})"},
           Case{R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
           Case{R"({"const":"x"})", R"({"enum":["x",null]})"},
           Case{R"({"enum":["a","b"]})", R"({"enum":["a","b",null]})"},
           Case{R"({"enum":["a",null]})", R"({"enum":["a",null]})"},
           Case{R"({"$ref":"#/$defs/PieceOut"})", R"({"anyOf":[{"$ref":"#/$defs/PieceOut"},{"type":"null"}]})"},
           Case{R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
           Case{R"({"anyOf":[{"type":"string"},{"type":"array"}]})",
                R"({"anyOf":[{"anyOf":[{"type":"string"},{"type":"array"}]},{"type":"null"}]})"},
           Case{R"({"oneOf":[{"type":"string"}]})", R"({"anyOf":[{"oneOf":[{"type":"string"}]},{"type":"null"}]})"},
           Case{"true", "true"},
       }) {
    EXPECT_EQ(nullable(Json::parse(c.schema)), Json::parse(c.nullable)) << c.schema;
  }
}

TEST(Schemas, RememberInputSchemaIsExact) {
  // Compares the entire document, so a changed word, bound or default fails here. Optional
  // parameters take several forms: `speaker` is a nullable reference without a default,
  // `relations` a plain list without one, and `tags` a list defaulting to []. Only `text` is
  // required.
  EXPECT_EQ(input_of("remember"), Json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "text": {"type": "string", "description": "The text to remember."},
      "tags": {"type": "array", "items": {"type": "string"},
               "description": "Optional tags to attach to this memory.", "default": []},
      "speaker": {"anyOf": [{"$ref": "#/$defs/Speaker"}, {"type": "null"}],
                  "description": "`user` for the user's own words, `assistant` for yours."},
      "object_type": {"type": ["string", "null"],
                      "description": "Optional free-text label for what kind of memory.", "default": null},
      "relations": {"type": "array", "items": {"$ref": "#/$defs/RelationParam"},
                    "description": "Optional edges from this new memory to existing ones."},
      "supersedes": {"type": ["string", "null"],
                     "description": "Optional: the key of an existing memory this one corrects or replaces.",
                     "default": null},
      "inferred": {"type": "boolean",
                   "description": "True for your own inference rather than something the user stated; hidden until reviewed.",
                   "default": false},
      "partition": {"type": ["string", "null"], "description": "Partition to save into; see `partition_list`.",
                    "default": null},
      "similar_min_relevance": {"type": ["number", "null"], "format": "float",
                                "description": "Optional cutoff on `similar[].relevance`.",
                                "minimum": 0.0, "maximum": 1.0, "default": null}
    },
    "required": ["text"],
    "$defs": {
      "RelationParam": {
        "description": "A link from the new memory to an existing one.",
        "type": "object",
        "properties": {
          "to": {"type": "string", "description": "The existing memory's key, as returned by `remember`/`recall`."},
          "relation_type": {"type": "string", "description": "Also accepted as `type`."}
        },
        "required": ["to", "relation_type"]
      },
      "Speaker": {"type": "string", "enum": ["user", "assistant"]}
    }
  })"));
}

TEST(Schemas, ToolStatusIsOneSharedDefinition) {
  const Json& status = output_of("recall")["$defs"]["ToolStatus"];
  EXPECT_EQ(status, Json::parse(R"({"description":"Whether the call did everything asked: \"ok\" or \"degraded\".",)"
                                R"("type":"string","enum":["ok","degraded"]})"));
  // Counts the decoded text, in which each of the four double quotes is one character. A
  // description that had kept its backslashes would be 62 long.
  EXPECT_EQ(status["description"].get<std::string>().size(), 58u);
  // Looks at the `$ref` member alone, so a description written next to the reference would not
  // matter.
  EXPECT_EQ(output_of("recall")["properties"]["status"]["$ref"], "#/$defs/ToolStatus");
}

// References are written from the document root as "#/$defs/Name", so a definition nested inside
// another would be out of their reach. Both schemas of every tool are checked.
TEST(Schemas, DefinitionsAreFlatAndEveryReferenceResolves) {
  for (const CatalogueEntry& entry : tool_catalogue()) {
    for (const Json* root : {entry.input_schema.get(), entry.output_schema.get()}) {
      SCOPED_TRACE(std::string(entry.name));
      // A schema without `$defs` gives an empty object here, and then a single reference anywhere
      // in it fails the lookup below.
      Json defs = root->value("$defs", Json::object());
      for (auto& [name, def] : defs.items()) EXPECT_FALSE(def.contains("$defs")) << name;
      walk(*root, [&](const Json& node) {
        // The walk also passes strings and arrays, for which a member lookup makes no sense, so
        // these return early.
        if (!node.is_object() || !node.contains("$ref")) return;
        const std::string ref = node["$ref"];
        // The assertion leaves only this lambda, so the walk goes on to the next node. It guards
        // the `substr` below, which drops the eight characters of the prefix: "#/$defs/PieceOut"
        // becomes "PieceOut".
        ASSERT_EQ(ref.rfind("#/$defs/", 0), 0u) << ref;
        EXPECT_TRUE(defs.contains(ref.substr(8))) << ref;
      });
    }
  }
}

TEST(Schemas, ListMemoriesInputAndOutput) {
  const Json& input = input_of("list_memories");
  // Every parameter is optional, and then the member must be absent altogether; `required_of`
  // could not tell that from an empty list.
  EXPECT_FALSE(input.contains("required"));
  EXPECT_EQ(member_names(input["properties"]),
            (Names{"scope", "tags", "limit", "newest_first", "partition_scope", "branch_scope", "after_key",
                   "object_type", "created_after", "created_before"}));
  EXPECT_EQ(input["properties"]["limit"],
            Json::parse(R"({"type":"integer","format":"uint","minimum":1,"description":"Maximum number of results.",)"
                        R"("maximum":50,"default":20})"));
  // The default is an explicit JSON null, which compares equal to `nullptr`.
  EXPECT_EQ(input["properties"]["after_key"]["default"], nullptr);
  EXPECT_EQ(input["properties"]["object_type"]["anyOf"],
            Json::parse(R"([{"type":"string"},{"type":"array","items":{"type":"string"}}])"));
  // The default is the empty list, which fits the array branch of the `anyOf` above.
  EXPECT_EQ(input["properties"]["object_type"]["default"], Json::array());
  EXPECT_EQ(input["properties"]["scope"]["description"], "Same syntax as `recall`'s `scope` - default `\"all\"`.");

  const Json& output = output_of("list_memories");
  EXPECT_EQ(required_of(output), (Names{"memories", "partition_scope_resolved", "count", "status"}));
  // Lists exactly the definitions this schema needs, including `EdgeOut` and `PieceOut`, which are
  // used from within `MemoryOut`. They stand in alphabetical order, unlike properties, which keep
  // their declared order.
  EXPECT_EQ(member_names(output["$defs"]), (Names{"EdgeOut", "MemoryOut", "PieceOut", "ToolStatus"}));
  const Json& memory = output["$defs"]["MemoryOut"];
  EXPECT_FALSE(memory.contains("description"));
  // An optional record becomes an `anyOf` of its reference and null, with the field's description
  // beside it and not inside the shared definition.
  EXPECT_EQ(memory["properties"]["piece"],
            Json::parse(R"({"anyOf":[{"$ref":"#/$defs/PieceOut"},{"type":"null"}],)"
                        R"("description":"Set for a piece of a split memory."})"));
  // These are the same thirteen names that the encoder writes for a memory with only its key set.
  // `edges` and `piece` may be missing from the output, so they must not be promised here.
  EXPECT_EQ(required_of(memory),
            (Names{"key", "text", "tags", "heading_path", "source", "created_at", "source_date", "source_date_kind",
                   "pending", "authoritative", "injection_flagged", "partition", "partition_id"}));
  // The list can be left out but is not written as null, so its type stays a plain "array".
  EXPECT_EQ(memory["properties"]["edges"]["type"], "array");
  EXPECT_EQ(output["$defs"]["EdgeOut"]["properties"]["direction"], Json::parse(R"({"type":"string"})"));
}

TEST(Schemas, RecallInputDefaultsAndDescriptions) {
  const Json& properties = input_of("recall")["properties"];
  EXPECT_EQ(required_of(input_of("recall")), Names{"query"});
  // A count catches any added or removed parameter, including those that no line here names.
  EXPECT_EQ(properties.size(), 17u);
  EXPECT_EQ(properties["k"]["default"], 5);
  // Unlike `similar_min_relevance` of `remember`, this cutoff advertises no minimum or maximum.
  EXPECT_EQ(properties["min_relevance"],
            Json::parse(R"({"type":["number","null"],"format":"float",)"
                        R"("description":"Drop hits below this `relevance`; off by default.","default":null})"));
  EXPECT_EQ(properties["collapse_sources"]["type"], Json::parse(R"(["boolean","null"])"));
  // The line break inside the description is part of the expected text, so the wrapping must
  // survive unchanged.
  EXPECT_EQ(properties["created_after"]["description"],
            "Keep only memories written at or after this UTC date (YYYY-MM-DD) or RFC 3339\ntimestamp.");
  EXPECT_EQ(properties["branch_scope"]["description"],
            "Which git branch's synced chunks to search: \"current\" (default), \"all\", or a branch name.");
}

TEST(Schemas, RecallAndExpandOutputs) {
  const Json& recall = output_of("recall");
  EXPECT_EQ(required_of(recall), (Names{"hits", "partition_scope_resolved", "status"}));
  // Nullable because the field is an optional list: absent, empty and filled are three different
  // answers.
  EXPECT_EQ(recall["properties"]["cited"]["type"], Json::parse(R"(["array","null"])"));
  // The two counters differ in integer width, and the advertised format has to follow each field's
  // own type.
  EXPECT_EQ(recall["properties"]["reasoning_calls"]["format"], "uint");
  EXPECT_EQ(recall["properties"]["collapsed_chunks"]["format"], "uint64");
  // Checks presence only, so a further definition would not fail. A missing one is named in the
  // message.
  for (const char* def : {"RecallHitOut", "EdgeOut", "PieceOut", "AlsoInSourceOut", "VaultNoteOut",
                          "ReasoningStatusOut", "ReasoningUnavailableOut", "ToolStatus"})
    EXPECT_TRUE(recall["$defs"].contains(def)) << def;
  EXPECT_EQ(recall["$defs"]["RecallHitOut"]["properties"]["relevance"]["format"], "float");
  EXPECT_EQ(recall["$defs"]["VaultNoteOut"]["description"], "Where a vault chunk lives, in Obsidian's own terms.");

  const Json& expand = output_of("expand");
  // Matches the members that a default `ExpandResult` writes. `truncated` is not among them, since
  // the encoder leaves it out until it is set.
  EXPECT_EQ(required_of(expand),
            (Names{"found", "key", "text", "tags", "heading_path", "source", "created_at", "source_date",
                   "source_date_kind", "pending", "authoritative", "injection_flagged", "partition", "partition_id",
                   "deleted", "status"}));
  // `truncated` is optional by omission and so a plain boolean, whereas `requested_piece` below is
  // an optional value and therefore admits null.
  EXPECT_EQ(expand["properties"]["truncated"], Json::parse(R"({"type":"boolean","description":)"
                                                           R"("`true` when `text` was cut to fit the size limit for one `expand` reply."})"));
  EXPECT_EQ(expand["properties"]["requested_piece"]["type"], Json::parse(R"(["integer","null"])"));
  // All four members are nullable, and the definition carries no `required` list at all, not an
  // empty one.
  EXPECT_EQ(expand["$defs"]["AuthorOut"],
            Json::parse(R"({"description":"Who saved a memory.","type":"object","properties":{)"
                        R"("client":{"type":["string","null"]},"session":{"type":["string","null"]},)"
                        R"("account":{"type":["string","null"]},"device":{"type":["string","null"]}}})"));
  EXPECT_TRUE(expand["$defs"].contains("VaultLinksOut") && expand["$defs"].contains("VaultLinkOut"));

  const Json& forget = output_of("forget");
  EXPECT_EQ(required_of(forget), (Names{"forgotten", "tombstoned", "status"}));
  EXPECT_EQ(forget["properties"]["candidates"]["type"], Json::parse(R"(["array","null"])"));
  EXPECT_EQ(required_of(forget["$defs"]["GroupCandidateOut"]), (Names{"key", "index", "lsn", "partition"}));
}

TEST(Schemas, PartitionResultsAreFlatOrNested) {
  const Json& flat = output_of("partition_rename");
  EXPECT_EQ(member_names(flat["properties"]), (Names{"id", "display_name", "archived", "is_default", "status", "message"}));
  EXPECT_EQ(required_of(flat), (Names{"id", "display_name", "archived", "is_default", "status"}));
  // The partition's members are merged into the result, so nothing refers to `PartitionOut` and it
  // must not be listed as a definition.
  EXPECT_EQ(member_names(flat["$defs"]), Names{"ToolStatus"});

  const Json& use = output_of("partition_use");
  // A bare reference without the null branch, because the nested partition is always part of this
  // result.
  EXPECT_EQ(use["properties"]["partition"], Json::parse(R"({"$ref":"#/$defs/PartitionOut"})"));
  EXPECT_EQ(use["$defs"]["PartitionOut"]["description"], "One partition.");
  EXPECT_EQ(required_of(output_of("partition_list")), (Names{"partitions", "status"}));
  EXPECT_EQ(input_of("partition_use")["properties"]["partition"]["description"],
            "Partition name or \"id:<ulid>\"; \"all\" and \"all_active\" are invalid.");
}

TEST(Schemas, PingAndDiagnostics) {
  const Json& ping = output_of("ping");
  // The store and model paths are not required even though the encoder writes them as null when
  // unset. Their nullable type is what makes that null valid.
  EXPECT_EQ(required_of(ping), (Names{"alive", "version", "uptime_seconds"}));
  EXPECT_EQ(ping["properties"]["store_dir"]["type"], Json::parse(R"(["string","null"])"));

  const Json& report = output_of("diagnostics");
  EXPECT_EQ(report["properties"].size(), 41u);
  // These names belong to the report but are kept out of its advertised properties. The encoder
  // writes the first three even for a default report, so a match between output and schema must
  // not be assumed.
  for (const char* unlisted : {"format_versions", "startup", "hook", "last_backup", "relay"})
    EXPECT_FALSE(report["properties"].contains(unlisted)) << unlisted;
  // A 16-bit field states its upper limit, 65535, besides the zero minimum. The "uint" fields
  // checked below state only the minimum.
  EXPECT_EQ(report["properties"]["embedding_dim"],
            Json::parse(R"({"type":"integer","format":"uint16","minimum":0,"maximum":65535})"));
  EXPECT_EQ(report["properties"]["status"]["description"], "\"ok\" or \"degraded\"; see `message`.");
  EXPECT_EQ(report["properties"]["message"]["description"], "Why `status` is not \"ok\".");
  for (const char* def : {"ExitSnapshot", "WorkerStatus", "WatcherHealth", "LiveBreakdownOut", "StorageReportOut",
                          "CompactionPassOut", "RememberLatencyOut", "RecallLatencyOut", "PlacementSummaryOut",
                          "RerankerOut", "DegradedRecordOut", "RecoveryLossOut", "ConnectorDiagnosticsOut",
                          "ConnectorFailureOut", "PartitionOut", "ReasoningHardwareOut", "ReasoningTierOut",
                          "ReasoningBenchmarkOut", "ToolStatus"})
    EXPECT_TRUE(report["$defs"].contains(def)) << def;
  const Json& defs = report["$defs"];
  EXPECT_EQ(defs["RecallLatencyOut"]["properties"].size(), 16u);
  EXPECT_EQ(defs["RememberLatencyOut"]["properties"].size(), 31u);
  EXPECT_EQ(defs["PlacementSummaryOut"]["description"], "Usage-tracking summary.");
  // Agrees with the encoder, which writes just these three members for an idle worker that has no
  // failures and no process id.
  EXPECT_EQ(required_of(defs["WorkerStatus"]), (Names{"kind", "running", "crash_count"}));
  EXPECT_EQ(required_of(defs["ExitSnapshot"]).size(), 6u);
  // A map has no fixed member names, so its value type is described once, under
  // `additionalProperties`.
  EXPECT_EQ(defs["ExitSnapshot"]["properties"]["by_version"]["additionalProperties"]["format"], "uint64");
  // A fixed-size array of four is expressed by equal lower and upper item counts.
  EXPECT_EQ(defs["StorageReportOut"]["properties"]["tombstones_by_deleted_age"],
            Json::parse(R"({"type":"array","items":{"type":"integer","format":"uint","minimum":0},)"
                        R"("minItems":4,"maxItems":4})"));
  const Json& connector = defs["ConnectorDiagnosticsOut"];
  // Eight names are required, although the encoder writes fourteen for a default connector. The
  // other six, `pending_files` among them, are written but not promised.
  EXPECT_EQ(required_of(connector),
            (Names{"id", "root", "files", "synced", "failed", "last_sync", "failures", "duplicate_live_sources"}));
  EXPECT_EQ(connector["properties"]["pending_files"],
            Json::parse(R"({"type":"integer","format":"uint","minimum":0,"default":0})"));
}

// Clients see the written text, and 0 and 0.0 compare equal as JSON
// values: each bound and default keeps the type it is stated with.
TEST(Schemas, BoundsAndDefaultsAreWrittenWithTheirOwnType) {
  struct Case {
    // A reference into the catalogue's schema, not a copy, so the schemas must stay alive while
    // the table is in use.
    const Json& properties;
    const char* property;
    const char* key;
    const char* text;
  };
  const Json& tool_usage = output_of("usage")["$defs"]["ToolUsage"]["properties"];
  const Case cases[] = {
      {input_of("remember")["properties"], "similar_min_relevance", "minimum", "0.0"},
      {input_of("remember")["properties"], "similar_min_relevance", "maximum", "1.0"},
      {input_of("remember")["properties"], "similar_min_relevance", "default", "null"},
      {input_of("remember")["properties"], "tags", "default", "[]"},
      {input_of("list_memories")["properties"], "limit", "minimum", "1"},
      {input_of("list_memories")["properties"], "limit", "maximum", "50"},
      {input_of("list_memories")["properties"], "limit", "default", "20"},
      {input_of("recall")["properties"], "partition_scope", "default", R"("current")"},
      {input_of("recall")["properties"], "reasoning", "default", "false"},
      {output_of("usage")["$defs"]["UsageSummary"]["properties"], "internal_probes", "default", "0"},
      {tool_usage, "p50_latency_ms", "default", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "." + c.key);
    // Must come before the lookup below, because indexing a constant JSON object with a missing
    // name is not checked. A failure here ends the whole test, so later rows do not run.
    ASSERT_TRUE(c.properties.contains(c.property));
    // Comparing dumped text tells "0.0" from "0", for instance for `p50_latency_ms` against
    // `internal_probes`.
    EXPECT_EQ(c.properties[c.property][c.key].dump(), c.text);
  }
}

TEST(Schemas, UsageLiveAndStorage) {
  // The range 1 to 90 and the default 7 appear both as schema members and in the description, so a
  // change to either number has to be made in both places.
  EXPECT_EQ(input_of("usage")["properties"]["days"],
            Json::parse(R"({"type":"integer","format":"uint32","minimum":1,"description":)"
                        R"("Summarize the last this-many days (1-90; default 7; the log keeps 90).","maximum":90,"default":7})"));
  const Json& summary = output_of("usage")["$defs"]["UsageSummary"];
  EXPECT_EQ(summary["properties"]["internal_probes"]["default"], 0);
  EXPECT_EQ(output_of("usage")["$defs"]["ToolUsage"]["properties"]["p50_latency_ms"]["default"], 0.0);
  EXPECT_FALSE(output_of("usage").contains("description"));

  const Json& launch = input_of("launch");
  // Having no default is checked separately, since list parameters differ here: `tags` of
  // `remember` does state an empty one.
  EXPECT_FALSE(launch["properties"]["files"].contains("default"));
  EXPECT_EQ(launch["properties"]["files"]["items"], Json::parse(R"({"$ref":"#/$defs/LaunchFileParam"})"));
  EXPECT_EQ(required_of(launch["$defs"]["LaunchFileParam"]), (Names{"path", "content"}));
  EXPECT_EQ(input_of("live_site_delete")["properties"]["name"]["description"],
            "The site's address name (the part before .tavelquorn.site), as `live_sites` lists it.");
  EXPECT_EQ(input_of("live_domain")["properties"]["action"]["type"], "string");
  // There is a description but no `type`, so any JSON value is valid, including the null that the
  // encoder writes when there is no data.
  EXPECT_EQ(output_of("live_sites")["properties"]["data"],
            Json::parse(R"({"description":"What TavelQuorn Live answered (sites, domains, DNS records, files, links)."})"));
  EXPECT_EQ(required_of(output_of("live_sites")), (Names{"status", "data", "summary"}));
  EXPECT_EQ(input_of("storage_fetch")["properties"]["overwrite"]["default"], false);
  EXPECT_EQ(required_of(input_of("storage_fetch")), Names{"path"});
  // `link` is not promised, so a client has to be ready for a reply without it.
  EXPECT_EQ(required_of(output_of("storage_fetch")), (Names{"status", "path", "summary"}));
}

}  // namespace
}  // namespace tq::catalogue
