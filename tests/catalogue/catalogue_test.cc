// The tool catalogue: names, titles, hints, registration and listing order,
// the frozen description texts, and the shape of the advertised entries.
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace tq::catalogue {
namespace {

// One row of the expected catalogue. The row's position is data too: row i is compared with
// catalogue entry i and with the number behind that entry's id, so a new tool needs its row at the
// same place as its registration. The texts are pointers to string literals, which live as long as
// the program, so the table owns nothing.
struct ExpectedTool {
  // The name is compared with the entry's name by content and also labels the failures of its row.
  // The sorted listing test keeps its own list of names, so renaming a tool means changing both
  // places.
  const char* name;
  // Checked here against the catalogue entry. The listing carries the title twice, and a later
  // test requires those two copies to be equal.
  const char* title;
  // The braces fill the four flags by position, so two swapped values still compile and show up
  // only as a failed comparison. For example recall has {true, false, true, false}, which is
  // read-only and idempotent, neither destructive nor open-world, while launch has {false, false,
  // false, true}, which is open-world alone.
  ToolHints hints;  // read_only, destructive, idempotent, open_world
  // Adjacent literals are joined with nothing between them, so a piece that lost its closing space
  // would run two words together. The comparison is exact to the last byte: a changed comma in the
  // catalogue needs the same change in its row.
  const char* description;
};

// Registration order. The descriptions are frozen: AI clients read them.
const ExpectedTool kExpected[] = {
    {"remember", "Save a memory", {false, false, false, false},
     "Save a fact, preference or decision so a later conversation can recall it. Use it when the user asks to "
     "remember something, and whenever the user states a fact, preference or decision worth keeping. Required: "
     "`text`. Optional: `tags`, `speaker`, `object_type`, `partition`, `supersedes`, `relations`, `inferred`, "
     "`similar_min_relevance`. Returns `key`. It is separate from Claude's built-in memory. `partition_use` sets "
     "the session's default partition. Set `speaker` to \"user\" when the text is the user's own words. Correct "
     "an earlier memory with `supersedes: <key>`; `forget` on the new key reverts. `similar` lists up to 3 close "
     "existing memories; `suggested_forget` names a near-exact duplicate that may be forgotten. `inferred: true` "
     "saves the model's own inference, hidden from default results until reviewed. `object_type` is a free-text "
     "label. Long text is split into pieces; `key` still works for `expand`/`forget`. Never store secrets."},
    {"recall", "Recall memories", {true, false, true, false},
     "Find the memories nearest a query, best first. Required: `query`. Check it before saying you don't know "
     "something about the user; it is not consulted automatically. Hits carry `key`, `text`, `relevance`, "
     "`created_at`, `source_date`, `partition`, `source`, `tags`. Read dates from `source_date` (when the content "
     "happened), not `created_at` (when it was indexed): resolve relative dates against it, and prefer the later "
     "one when two hits disagree on a fact. For a \"connector\" hit cite `source_uri`, not `key`. Unbound "
     "connections search every active partition; `partition_scope` narrows (\"all\" adds archived). Use "
     "`scope: \"user\"` for what the user said. Pending and superseded memories are hidden by default. Filters: "
     "`tags`, `object_type`, `created_after`, `created_before`, `scope`. Use `list_memories` to browse without a "
     "query."},
    {"list_memories", "List memories", {true, false, true, false},
     "List memories by scope without a query, newest first. Use `scope: \"user\"` for what the user said, or "
     "`scope: \"connector:<id>\"` for a synced source. Filters work as in `recall`. `count` is the total match "
     "count; pass `next_cursor` as `after_key` for the next page. Pending and superseded memories are hidden by "
     "default. Unknown arguments are listed in `ignored_params`."},
    {"forget", "Forget a memory", {false, true, true, false},
     "Forget a remembered object by key. `mode` defaults to \"revert\": on a chain head created with "
     "`supersedes` it tombstones the head and restores the predecessor; otherwise it tombstones the target. "
     "\"chain\" tombstones every version of the chain; \"object\" tombstones only this object. On a synced chunk "
     "`mode` is ignored: the whole source is forgotten and never re-ingested (`sync_source_id` names it)."},
    {"expand", "Expand a memory", {true, false, true, false},
     "Fetch one memory by key: full text, tags and provenance. A split memory comes back whole whichever piece "
     "is asked for (`chunk_keys` lists the pieces; `piece_only: true` returns just the one). `truncated: true` "
     "means the text was cut at 64 KB. Unlike `recall`, it reaches pending, superseded and deleted objects. Cite "
     "`source_uri` for a \"connector\" source. `edges: true` adds links; `history: true` walks the `supersedes` "
     "chain."},
    {"partition_list", "List partitions", {true, false, true, false},
     "List partitions, the namespaces that keep memories apart (for example one per client). Every store has a "
     "default \"unsorted\" partition. `include_archived: true` also lists archived ones."},
    {"partition_create", "Create a partition", {false, false, false, false},
     "Create a partition by name. The name may not be \"current\", \"all\", \"all_active\" or \"none\", may not "
     "start with \"id:\", and may not match an active partition. Call `partition_use` to save into it."},
    {"launch", "Put a site online", {false, false, false, true},
     "TavelQuorn Live: publish a website and get a public https link. Pass `name` and either `folder` (absolute "
     "path of a folder on this computer with index.html at its top level; best for sites with images) or `files` "
     "(each with `path`, `content` and optional `encoding` utf8 or base64). An app that reaches TavelQuorn "
     "through the relay, such as ChatGPT, must pass `files`: `folder` works only for apps on this computer. "
     "Launching the same name again updates that site. For a new site or a big change, pass `preview: true` "
     "first: the person gets a private 24-hour link to check, and `live_site_publish` puts it live when they say "
     "so. When that link has run out, `live_site_preview` makes a new one for the stored version; do not launch "
     "again for that. Forms work on every published site: a form posted with method \"post\" sends its message "
     "to the owner by email and to `live_inbox`; a hidden input named `_gotcha` (styled \"display:none\") stops "
     "spam bots, and a hidden `_redirect` field (a path on the site, like /thanks) shows the site's own "
     "thank-you page. Returns `url`, and saves a project record memory tagged \"tavelquorn-live\" so that later "
     "conversations know what is online. Up to 25 megabytes per launch. Hidden files such as .env, .git and "
     "node_modules are never published. Only available once TavelQuorn Live is turned on."},
    {"live_sites", "List my sites", {true, false, true, true},
     "TavelQuorn Live: list the person's published sites (name, address, status), their limits, and the domains "
     "they bought through TavelQuorn. Use it before deleting a site or connecting a domain, to get the site's "
     "address name."},
    {"live_site_publish", "Publish a previewed site", {false, false, true, true},
     "TavelQuorn Live: put a site's newest version live after the person has checked its private preview (from "
     "`launch` with `preview: true`) and said to publish. Pass `version` to publish a specific version instead."},
    {"live_site_preview", "New preview link", {false, false, false, true},
     "TavelQuorn Live: make a fresh private preview link for a version of a site that is already stored, without "
     "uploading the files again and without publishing anything. Use it when a preview link has run out, or to "
     "show a client a prototype before it is approved; do not call `launch` again for that. Without `version` it "
     "previews the newest version waiting to be published; `live_site_rollback` with `list_only` shows the "
     "stored versions. The link works for 24 hours; `days` (1 to 7) gives a longer one. Anyone with the link can "
     "see the page until it runs out."},
    {"live_site_rollback", "Undo changes to a site", {false, false, false, true},
     "TavelQuorn Live: put a site back to an earlier version, for example \"put my site back how it was "
     "yesterday\". Without `version` it goes back one version. Pass `list_only: true` first to see the versions "
     "with their dates, then pick one. Every version is kept, so the rollback can itself be undone."},
    {"live_site_stats", "Visitors to a site", {true, false, true, true},
     "TavelQuorn Live: how many people visited one of the person's sites, by day, with the top pages, the sites "
     "that sent visitors and their countries. No cookies are used. Default: the last 7 days."},
    {"live_inbox", "Messages from my sites", {false, false, true, true},
     "TavelQuorn Live: the messages people sent through forms on the person's sites (contact forms, booking or "
     "quote requests), newest first, with how many are unread and the monthly allowance. Each one was also "
     "emailed to the owner. Show them to the person; pass `mark_read: true` only once they have seen them."},
    {"live_site_delete", "Delete a site", {false, true, true, true},
     "TavelQuorn Live: take one of the person's sites offline and delete its files. Use it only when the person "
     "has explicitly asked to delete that exact site; pass its address name in both `name` and `confirm`. The "
     "address stays reserved for them for 30 days (publishing the same name brings it back)."},
    {"live_domain", "Connect a domain", {false, true, false, true},
     "TavelQuorn Live: connect a domain the person already owns to one of their sites (action \"connect\"), "
     "check what is connected and which DNS records are still needed (\"status\"), or disconnect it "
     "(\"disconnect\"). Connecting returns the DNS records to add at the person's registrar; read them out "
     "plainly and point to the help page on domains, https://tavelquorn.com/live-help.html#domains. To buy a new "
     "domain, use `live_domain_search`."},
    {"live_domain_search", "Find a domain to buy", {true, false, true, true},
     "TavelQuorn Live: check which domains are available for a name, with the exact price (our registrar's "
     "price, nothing added) and the yearly renewal price. Each available result has a `buy_url`: give the person "
     "that link to finish buying on the TavelQuorn Live web site, where they enter the owner's details, confirm "
     "that domain purchases are final (no refunds once registered), and pay. Never ask for card details or buy "
     "on their behalf. The domain is then connected to the site automatically."},
    {"secret_request", "Ask for a key", {false, false, false, false},
     "Ask the person for an API key for another service (like OPENAI_API_KEY) without it passing through chat. "
     "The request shows in the TavelQuorn menu under Keys, with the calling app's name; the person pastes the key "
     "there once and it stays in this computer's keystore. Never ask for a key in chat, and never ask for a "
     "password to the person's computer, email or accounts. Use the key with `tavelquorn_secret run NAME -- "
     "command`; the person approves each program before it is given a key."},
    {"secret_list", "List saved keys", {true, false, true, false},
     "Names of the keys saved on this computer and of any still needed. Names only, never a value."},
    {"storage_list", "List stored files", {true, false, true, true},
     "TavelQuorn Live storage: list the files and folders in the person's private storage (a folder at a time), "
     "with sizes, plus how much is stored this month. Storage must first be turned on in the account's storage "
     "settings, https://tavelquorn.com/account/storage."},
    {"storage_save", "Save a file to storage", {false, true, true, true},
     "TavelQuorn Live storage: save a file to the person's private storage at `path` (replacing any file already "
     "there). Send `content` (text, or base64 with `encoding` \"base64\"), or, for apps on this computer, `file` "
     "(an absolute path). Up to 100 megabytes; bigger files go through the account's storage page, "
     "https://tavelquorn.com/account/storage, where storage must first be turned on."},
    // Not read-only: with save_to it writes, and with overwrite replaces, a
    // file on this computer.
    {"storage_fetch", "Get a file from storage", {false, true, true, true},
     "TavelQuorn Live storage: get a file from the person's private storage. Small text files come back as "
     "text; anything else as a download link that works for 10 minutes. Apps on this computer can pass "
     "`save_to` (an absolute path) to save the file there instead (up to 100 megabytes; an existing file is "
     "replaced only with `overwrite` true)."},
    {"partition_rename", "Rename a partition", {false, false, true, false},
     "Rename a partition by id. Refused for the default partition and for reserved or taken names."},
    {"partition_archive", "Archive a partition", {false, true, true, false},
     "Archive a partition by id. Its memories stay reachable with `partition_scope: \"id:<ulid>\"`. Refused for "
     "the default partition. Idempotent."},
    {"partition_restore", "Restore a partition", {false, false, true, false},
     "Restore an archived partition by id. Refused if an active partition now has its name. Idempotent."},
    {"partition_use", "Use a partition", {false, false, true, false},
     "Bind this connection to one partition (an unbound connection searches every active partition): later "
     "`remember` calls without `partition` land there, and `recall`/`list_memories` without `partition_scope` "
     "search only there. Not persisted across connections. Accepts a name or \"id:<ulid>\"; \"all\" is invalid. "
     "Returns the bound partition."},
    {"usage", "Show usage", {true, false, true, false},
     "Summarize this server's local tool-call log over the last `days`: calls per session by tool, empty "
     "recalls, saves per session and errors by code. The log holds no memory content. Not needed for normal "
     "use."},
    {"diagnostics", "Run diagnostics", {true, false, true, false},
     "Report health: version, store location, `live_count`, search mode, uptime, connector sync state and "
     "degraded status. `live_breakdown` explains why `list_memories` may show fewer than `live_count`. Check "
     "`connectors[].failures` for files that did not index and `degraded` for skipped corrupt records. Not "
     "needed for normal use."},
    {"ping", "Check that TavelQuorn is reachable", {true, false, true, false},
     "Liveness check that never touches the store. Use `diagnostics` for anything more."},
};

// Walks the table and the catalogue in step, index by index, rather than looking tools up by name.
// A tool that is present but registered in another place therefore fails as well, with mismatches
// in the rows between its old and new positions.
TEST(Catalogue, HoldsTheTwentyNineToolsInRegistrationOrderWithTitlesHintsAndTexts) {
  const auto& catalogue = tool_catalogue();
  // This has to be an ASSERT. The loop below runs to catalogue.size() and indexes kExpected with
  // the same i, so with 30 entries against 29 rows it would read past the end of the array.
  ASSERT_EQ(catalogue.size(), std::size(kExpected));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    // The body makes eight checks that read the same for each row, and the trace adds a tool name
    // to their failures. It takes the name from the table, not from the entry, so the label stays
    // right when the entry is the one that is wrong.
    SCOPED_TRACE(kExpected[i].name);
    const CatalogueEntry& entry = catalogue[i];
    EXPECT_EQ(entry.name, kExpected[i].name);
    // The id's numeric value must equal the registration index. list_memories is the third row, i
    // = 2, so ToolId::list_memories must have the value 2. Reordering the enumeration without the
    // catalogue, or the other way round, fails here.
    EXPECT_EQ(static_cast<size_t>(entry.id), i);
    EXPECT_EQ(entry.title, kExpected[i].title);
    EXPECT_EQ(entry.description, kExpected[i].description);
    // The flags are compared one at a time so that a failure names the flag that differs.
    EXPECT_EQ(entry.hints.read_only, kExpected[i].hints.read_only);
    EXPECT_EQ(entry.hints.destructive, kExpected[i].hints.destructive);
    EXPECT_EQ(entry.hints.idempotent, kExpected[i].hints.idempotent);
    EXPECT_EQ(entry.hints.open_world, kExpected[i].hints.open_world);
  }
}

TEST(Catalogue, ToolsListIsSortedByNameAsBytes) {
  // Written out in byte order, which is not the order of kExpected, where remember comes first.
  // The underscore (0x5f) sorts below the lower-case letters, so live_site_stats comes before
  // live_sites: after the shared live_site the next bytes are '_' and 's' (0x73). A name that is a
  // prefix of another comes first, as with live_domain and live_domain_search. A new tool goes in
  // at its sorted place.
  const std::vector<std::string> expected = {
      "diagnostics", "expand", "forget", "launch", "list_memories", "live_domain", "live_domain_search",
      "live_inbox", "live_site_delete", "live_site_preview", "live_site_publish", "live_site_rollback",
      "live_site_stats", "live_sites", "partition_archive", "partition_create", "partition_list",
      "partition_rename", "partition_restore", "partition_use", "ping", "recall", "remember", "secret_list",
      "secret_request", "storage_fetch", "storage_list", "storage_save", "usage"};
  std::vector<std::string> listed;
  // The names are copied into strings of their own, so the comparison after the loop does not
  // depend on the listing still being there. Comparing the two vectors whole checks order,
  // duplicates and absent tools at once.
  for (const Json& tool : tools_list_json()) listed.push_back(tool["name"].get<std::string>());
  EXPECT_EQ(listed, expected);

  std::vector<std::string> kept;
  // The predicate returns true for an entry that stays. With position 0, rfind can match only at
  // the start of the name, so it gives 0 for a name beginning with live_ and npos otherwise;
  // launch and list_memories are therefore kept.
  for (const Json& tool : tools_list_json([](const CatalogueEntry& e) { return e.name.rfind("live_", 0) != 0; }))
    kept.push_back(tool["name"].get<std::string>());
  // Nine of the 29 names begin with live_, which leaves 20. Adding a tool changes the first
  // number, and adding one with that prefix changes the second as well.
  EXPECT_EQ(kept.size(), 29u - 9u);
  // Leaving entries out must not disturb the order of the rest. std::is_sorted also accepts an
  // empty list, so it is the size check above that shows something was kept.
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

// Looks at the shape of the listing rather than its wording. The loop takes its tools from the
// listing itself, so a newly registered tool is held to these rules without a new line here.
TEST(Catalogue, EveryListedToolCarriesItsFieldsInOrderWithAllFourHints) {
  for (const Json& tool : tools_list_json()) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    std::vector<std::string> keys;
    // The keys are gathered in the order in which the object yields them, because the next check
    // is about order as well as content.
    for (auto& [key, value] : tool.items()) keys.push_back(key);
    // A seventh field fails as surely as an absent one. The expected order is not alphabetical, so
    // the JSON type has to keep insertion order; one that sorted its keys would put annotations
    // first instead of last.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema", "outputSchema",
                                              "annotations"}));
    const Json& annotations = tool["annotations"];
    // A client may show either copy of the title, so the two must agree.
    EXPECT_EQ(annotations["title"], tool["title"]);
    // A hint must be written out even when it is false. contains runs first, and && stops there if
    // the key is absent, so the lookup after it is made only for a key that exists. The flag
    // values are not compared here; the first test does that on the catalogue entries.
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      EXPECT_TRUE(annotations.contains(hint) && annotations[hint].is_boolean()) << hint;
    // Input and output schemas follow the same rules at their root. Nested properties are not
    // examined, so a description further down, on a single parameter, does not fail.
    for (const char* schema : {"inputSchema", "outputSchema"}) {
      EXPECT_EQ(tool[schema]["type"], "object");
      EXPECT_FALSE(tool[schema].contains("title"));
      EXPECT_FALSE(tool[schema].contains("description"));
      // The dialect is stated in the schema itself. The comparison is between plain strings, so an
      // added '#' or slash at the end would count as a difference. The test of tools without
      // parameters expects the same string.
      EXPECT_EQ(tool[schema]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    }
  }
}

// An unknown name is reported by a null pointer, so code that looks up a name from outside must
// test the result before using it. Other tests dereference the result directly because their names
// are fixed entries of the table above.
TEST(Catalogue, LookupIsExactAndCaseSensitive) {
  // This stops the test on failure, since the next line dereferences the same lookup.
  ASSERT_NE(find_tool("list_memories"), nullptr);
  EXPECT_EQ(find_tool("list_memories")->id, ToolId::list_memories);
  // These names come close in different ways: a capital, a trailing space, a hyphen for the
  // underscore, and nothing at all. "pin" is a prefix of ping and "pings" extends it. A lookup
  // that folded case, trimmed or matched on prefixes would find a tool for at least one of them.
  for (const char* near_miss : {"List_memories", "list_memories ", "list-memories", "", "pin", "pings"})
    EXPECT_EQ(find_tool(near_miss), nullptr) << near_miss;
}

// Sharing is checked by address, not by content: two schemas that are equal but were built
// separately would count as two and fail.
TEST(Catalogue, ToolsSharingAResultRecordShareOneOutputSchema) {
  // Inserting an address that is already in the set changes nothing, so the final size is the
  // number of distinct schema objects. get() takes no ownership, which is enough here because the
  // pointers are compared and not followed.
  std::set<const Json*> live_outputs;
  // Eleven tools go in. launch and storage_fetch are not on the list, so this test asks nothing of
  // their output schemas.
  for (const char* name : {"live_sites", "live_site_publish", "live_site_preview", "live_site_rollback",
                           "live_site_stats", "live_inbox", "live_site_delete", "live_domain",
                           "live_domain_search", "storage_list", "storage_save"})
    live_outputs.insert(find_tool(name)->output_schema.get());
  // Eleven insertions must leave one address. A tool given a result schema of its own would raise
  // the size to 2 and has to leave the list above.
  EXPECT_EQ(live_outputs.size(), 1u);
  std::set<const Json*> partition_outputs;
  // These four create or change a partition. partition_list and partition_use are not on the list,
  // so nothing is required of them here.
  for (const char* name : {"partition_create", "partition_rename", "partition_archive", "partition_restore"})
    partition_outputs.insert(find_tool(name)->output_schema.get());
  EXPECT_EQ(partition_outputs.size(), 1u);
  // Distinct parameter records keep distinct input schemas.
  EXPECT_NE(find_tool("partition_archive")->input_schema, find_tool("partition_restore")->input_schema);
}

TEST(Catalogue, ToolsWithoutParametersTakeAnEmptyObjectSchema) {
  // A tool that gains its first parameter has to leave this list, and a new tool without
  // parameters can join it.
  for (const char* name : {"ping", "live_sites", "secret_list", "diagnostics"}) {
    // A reference to the schema held by the catalogue entry, so nothing is copied.
    const Json& schema = *find_tool(name)->input_schema;
    // The comparison covers the whole object, so even an empty properties or required member would
    // fail. With no properties to look in, the argument check lists a given name as unrecognized,
    // as its own test shows with ping and {"a":1}.
    EXPECT_EQ(schema, Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})"))
        << name;
  }
}

}  // namespace
}  // namespace tq::catalogue
