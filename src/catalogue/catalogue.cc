/*
 * Builds the table of tools once and answers lookups and listings from it. build_catalogue expands
 * the tool list, and make_entry joins each tool's title, hints, description, schemas and call
 * limits into one entry. tool_catalogue keeps the entries in registration order, so an id works as
 * an index. tools_by_name keeps pointers into that same vector sorted by name, which find_tool
 * searches and tools_list_json walks. The ToolId values, the rows of kToolTexts and the tool list
 * must therefore keep one common order.
 */
#include "catalogue/catalogue.h"

#include "catalogue/live_site_settings.h"
#include "catalogue/record_schema.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace tq::catalogue {
namespace {

// Rows hold no id and are matched to tools by position alone, so a row inserted out of step gives
// the tools after it the wrong title and hints. A row too many does not compile, but one too few
// leaves an empty title at the end of the table.
struct ToolText {
  std::string_view title;
  // Filled by position: {false, true, true, false} for "Forget a memory" means it writes, may
  // destroy, can be repeated without further effect, and stays within a closed world.
  ToolHints hints;  // read_only, destructive, idempotent, open_world
};

// Titles and hints in registration order.
constexpr std::array<ToolText, kToolCount> kToolTexts = {{
    {"Save a memory", {false, false, false, false}},
    {"Recall memories", {true, false, true, false}},
    {"List memories", {true, false, true, false}},
    {"Forget a memory", {false, true, true, false}},
    {"Expand a memory", {true, false, true, false}},
    {"List partitions", {true, false, true, false}},
    {"Create a partition", {false, false, false, false}},
    {"Put a site online", {false, false, false, true}},
    {"List my sites", {true, false, true, true}},
    {"Publish a previewed site", {false, false, true, true}},
    {"New preview link", {false, false, false, true}},
    {"Undo changes to a site", {false, false, false, true}},
    {"Visitors to a site", {true, false, true, true}},
    {"Messages from my sites", {false, false, true, true}},
    {"Delete a site", {false, true, true, true}},
    {"Connect a domain", {false, true, false, true}},
    {"Find a domain to buy", {true, false, true, true}},
    {"Ask for a key", {false, false, false, false}},
    {"List saved keys", {true, false, true, false}},
    {"List stored files", {true, false, true, true}},
    {"Save a file to storage", {false, true, true, true}},
    // storage_fetch writes a local file when given save_to, and with
    // overwrite replaces one, so clients must ask before running it.
    {"Get a file from storage", {false, true, true, true}},
    {"Rename a partition", {false, false, true, false}},
    {"Archive a partition", {false, true, true, false}},
    {"Restore a partition", {false, false, true, false}},
    {"Use a partition", {false, false, true, false}},
    {"Show usage", {true, false, true, false}},
    {"Run diagnostics", {true, false, true, false}},
    {"Check that TavelQuorn is reachable", {true, false, true, false}},
}};

// Clients show these texts to a model, which picks a tool and fills its arguments by them. Tool
// names, parameter names and limits are typed by hand inside the literals, so a change in any of
// them has to be carried over here. The switch has no default label, which lets a compiler with
// switch warnings on report an enumerator that has no text.
std::string description_of(ToolId id) {
  // Held as std::string so that + can join them to the literals below, since two literals or
  // character pointers cannot be added. Only `live_domain`, `storage_list` and `storage_save` use
  // them.
  const std::string help_url(kLiveDomainsHelpUrl);
  const std::string storage_url(kLiveStorageSettingsUrl);
  switch (id) {
    // Refers to `partition_use`, `forget` and `expand` by name, so renaming one of those tools
    // touches this text too.
    case ToolId::remember:
      return "Save a fact, preference or decision so a later conversation can recall it. Use it when the user "
             "asks to remember something, and whenever the user states a fact, preference or decision worth "
             "keeping. Required: `text`. Optional: `tags`, `speaker`, `object_type`, `partition`, `supersedes`, "
             "`relations`, `inferred`, `similar_min_relevance`. Returns `key`. It is separate from Claude's "
             "built-in memory. `partition_use` sets the session's default partition. Set `speaker` to \"user\" "
             "when the text is the user's own words. Correct an earlier memory with `supersedes: <key>`; "
             "`forget` on the new key reverts. `similar` lists up to 3 close existing memories; "
             "`suggested_forget` names a near-exact duplicate that may be forgotten. `inferred: true` saves the "
             "model's own inference, hidden from default results until reviewed. `object_type` is a free-text "
             "label. Long text is split into pieces; `key` still works for `expand`/`forget`. Never store "
             "secrets.";
    // The default for an unbound connection is also described under `partition_use`, so the two
    // texts have to agree.
    case ToolId::recall:
      return "Find the memories nearest a query, best first. Required: `query`. Check it before saying you "
             "don't know something about the user; it is not consulted automatically. Hits carry `key`, `text`, "
             "`relevance`, `created_at`, `source_date`, `partition`, `source`, `tags`. Read dates from "
             "`source_date` (when the content happened), not `created_at` (when it was indexed): resolve "
             "relative dates against it, and prefer the later one when two hits disagree on a fact. For a "
             "\"connector\" hit cite `source_uri`, not `key`. Unbound connections search every active "
             "partition; `partition_scope` narrows (\"all\" adds archived). Use `scope: \"user\"` for what the "
             "user said. Pending and superseded memories are hidden by default. Filters: `tags`, `object_type`, "
             "`created_after`, `created_before`, `scope`. Use `list_memories` to browse without a query.";
    case ToolId::list_memories:
      return "List memories by scope without a query, newest first. Use `scope: \"user\"` for what the user "
             "said, or `scope: \"connector:<id>\"` for a synced source. Filters work as in `recall`. `count` is "
             "the total match count; pass `next_cursor` as `after_key` for the next page. Pending and superseded "
             "memories are hidden by default. Unknown arguments are listed in `ignored_params`.";
    // For example, if B was saved with `supersedes` A, "revert" on B tombstones B and brings A
    // back, "chain" tombstones both, and "object" tombstones B alone.
    case ToolId::forget:
      return "Forget a remembered object by key. `mode` defaults to \"revert\": on a chain head created with "
             "`supersedes` it tombstones the head and restores the predecessor; otherwise it tombstones the "
             "target. \"chain\" tombstones every version of the chain; \"object\" tombstones only this object. "
             "On a synced chunk `mode` is ignored: the whole source is forgotten and never re-ingested "
             "(`sync_source_id` names it).";
    case ToolId::expand:
      return "Fetch one memory by key: full text, tags and provenance. A split memory comes back whole "
             "whichever piece is asked for (`chunk_keys` lists the pieces; `piece_only: true` returns just the "
             "one). `truncated: true` means the text was cut at 64 KB. Unlike `recall`, it reaches pending, "
             "superseded and deleted objects. Cite `source_uri` for a \"connector\" source. `edges: true` adds "
             "links; `history: true` walks the `supersedes` chain.";
    case ToolId::partition_list:
      return "List partitions, the namespaces that keep memories apart (for example one per client). Every "
             "store has a default \"unsorted\" partition. `include_archived: true` also lists archived ones.";
    // The refused names are kept free because they have meanings elsewhere: "all" is a value of
    // `partition_scope`, and "id:" introduces a partition id, so a partition called that could not
    // be told from the special form.
    case ToolId::partition_create:
      return "Create a partition by name. The name may not be \"current\", \"all\", \"all_active\" or \"none\", "
             "may not start with \"id:\", and may not match an active partition. Call `partition_use` to save "
             "into it.";
    // The advice not to launch again for an expired preview link stands in `live_site_preview` as
    // well; change the two together. The path described is launch with `preview`, then
    // `live_site_publish` once the person agrees.
    case ToolId::launch:
      return "TavelQuorn Live: publish a website and get a public https link. Pass `name` and either `folder` "
             "(absolute path of a folder on this computer with index.html at its top level; best for sites with "
             "images) or `files` (each with `path`, `content` and optional `encoding` utf8 or base64). An app "
             "that reaches TavelQuorn through the relay, such as ChatGPT, must pass `files`: `folder` works only "
             "for apps on this computer. Launching the same name again updates that site. For a new site or a "
             "big change, pass `preview: true` first: the person gets a private 24-hour link to check, and "
             "`live_site_publish` puts it live when they say so. When that link has run out, "
             "`live_site_preview` makes a new one for the stored version; do not launch again for that. Forms "
             "work on every published site: a form posted with method \"post\" sends its message to the owner by "
             "email and to `live_inbox`; a hidden input named `_gotcha` (styled \"display:none\") stops spam "
             "bots, and a hidden `_redirect` field (a path on the site, like /thanks) shows the site's own "
             "thank-you page. Returns `url`, and saves a project record memory tagged \"tavelquorn-live\" so that "
             "later conversations know what is online. Up to 25 megabytes per launch. Hidden files such as .env, "
             ".git and node_modules are never published. Only available once TavelQuorn Live is turned on.";
    case ToolId::live_sites:
      return "TavelQuorn Live: list the person's published sites (name, address, status), their limits, and the "
             "domains they bought through TavelQuorn. Use it before deleting a site or connecting a domain, to "
             "get the site's address name.";
    case ToolId::live_site_publish:
      return "TavelQuorn Live: put a site's newest version live after the person has checked its private "
             "preview (from `launch` with `preview: true`) and said to publish. Pass `version` to publish a "
             "specific version instead.";
    case ToolId::live_site_preview:
      return "TavelQuorn Live: make a fresh private preview link for a version of a site that is already "
             "stored, without uploading the files again and without publishing anything. Use it when a preview "
             "link has run out, or to show a client a prototype before it is approved; do not call `launch` "
             "again for that. Without `version` it previews the newest version waiting to be published; "
             "`live_site_rollback` with `list_only` shows the stored versions. The link works for 24 hours; "
             "`days` (1 to 7) gives a longer one. Anyone with the link can see the page until it runs out.";
    // With versions 1, 2 and 3 stored and 3 live, a call without `version` goes back to 2.
    case ToolId::live_site_rollback:
      return "TavelQuorn Live: put a site back to an earlier version, for example \"put my site back how it was "
             "yesterday\". Without `version` it goes back one version. Pass `list_only: true` first to see the "
             "versions with their dates, then pick one. Every version is kept, so the rollback can itself be "
             "undone.";
    case ToolId::live_site_stats:
      return "TavelQuorn Live: how many people visited one of the person's sites, by day, with the top pages, "
             "the sites that sent visitors and their countries. No cookies are used. Default: the last 7 days.";
    // `mark_read` changes what counts as unread, which is why the hints table does not mark this
    // tool read-only.
    case ToolId::live_inbox:
      return "TavelQuorn Live: the messages people sent through forms on the person's sites (contact forms, "
             "booking or quote requests), newest first, with how many are unread and the monthly allowance. "
             "Each one was also emailed to the owner. Show them to the person; pass `mark_read: true` only once "
             "they have seen them.";
    // Asks for the address name twice, in `name` and `confirm`, so that a single mistaken argument
    // does not name a site for deletion.
    case ToolId::live_site_delete:
      return "TavelQuorn Live: take one of the person's sites offline and delete its files. Use it only when the "
             "person has explicitly asked to delete that exact site; pass its address name in both `name` and "
             "`confirm`. The address stays reserved for them for 30 days (publishing the same name brings it "
             "back).";
    // The adjacent literals before the first + are merged by the compiler, so only the help
    // address and the last sentence are joined at run time.
    case ToolId::live_domain:
      return "TavelQuorn Live: connect a domain the person already owns to one of their sites (action "
             "\"connect\"), check what is connected and which DNS records are still needed (\"status\"), or "
             "disconnect it (\"disconnect\"). Connecting returns the DNS records to add at the person's "
             "registrar; read them out plainly and point to the help page on domains, " + help_url +
             ". To buy a new domain, use `live_domain_search`.";
    // Marked read-only in the hints table: the purchase takes place on the web site behind
    // `buy_url`, not in this call.
    case ToolId::live_domain_search:
      return "TavelQuorn Live: check which domains are available for a name, with the exact price (our "
             "registrar's price, nothing added) and the yearly renewal price. Each available result has a "
             "`buy_url`: give the person that link to finish buying on the TavelQuorn Live web site, where they "
             "enter the owner's details, confirm that domain purchases are final (no refunds once registered), "
             "and pay. Never ask for card details or buy on their behalf. The domain is then connected to the "
             "site automatically.";
    case ToolId::secret_request:
      return "Ask the person for an API key for another service (like OPENAI_API_KEY) without it passing "
             "through chat. The request shows in the TavelQuorn menu under Keys, with the calling app's name; "
             "the person pastes the key there once and it stays in this computer's keystore. Never ask for a key "
             "in chat, and never ask for a password to the person's computer, email or accounts. Use the key "
             "with `tavelquorn_secret run NAME -- command`; the person approves each program before it is given "
             "a key.";
    case ToolId::secret_list:
      return "Names of the keys saved on this computer and of any still needed. Names only, never a value.";
    case ToolId::storage_list:
      return "TavelQuorn Live storage: list the files and folders in the person's private storage (a folder at "
             "a time), with sizes, plus how much is stored this month. Storage must first be turned on in the "
             "account's storage settings, " + storage_url + ".";
    // The 100 megabyte limit also appears under `storage_fetch`, each time as plain text.
    case ToolId::storage_save:
      return "TavelQuorn Live storage: save a file to the person's private storage at `path` (replacing any "
             "file already there). Send `content` (text, or base64 with `encoding` \"base64\"), or, for apps on "
             "this computer, `file` (an absolute path). Up to 100 megabytes; bigger files go through the "
             "account's storage page, " + storage_url + ", where storage must first be turned on.";
    // Describes `save_to` and `overwrite`, the two arguments that make this tool destructive in
    // the hints table.
    case ToolId::storage_fetch:
      return "TavelQuorn Live storage: get a file from the person's private storage. Small text files come back "
             "as text; anything else as a download link that works for 10 minutes. Apps on this computer can "
             "pass `save_to` (an absolute path) to save the file there instead (up to 100 megabytes; an existing "
             "file is replaced only with `overwrite` true).";
    case ToolId::partition_rename:
      return "Rename a partition by id. Refused for the default partition and for reserved or taken names.";
    case ToolId::partition_archive:
      return "Archive a partition by id. Its memories stay reachable with `partition_scope: \"id:<ulid>\"`. "
             "Refused for the default partition. Idempotent.";
    case ToolId::partition_restore:
      return "Restore an archived partition by id. Refused if an active partition now has its name. Idempotent.";
    // The binding belongs to the connection, so a client that reconnects has to call this again
    // before relying on it.
    case ToolId::partition_use:
      return "Bind this connection to one partition (an unbound connection searches every active partition): "
             "later `remember` calls without `partition` land there, and `recall`/`list_memories` without "
             "`partition_scope` search only there. Not persisted across connections. Accepts a name or "
             "\"id:<ulid>\"; \"all\" is invalid. Returns the bound partition.";
    case ToolId::usage:
      return "Summarize this server's local tool-call log over the last `days`: calls per session by tool, "
             "empty recalls, saves per session and errors by code. The log holds no memory content. Not needed "
             "for normal use.";
    case ToolId::diagnostics:
      return "Report health: version, store location, `live_count`, search mode, uptime, connector sync state "
             "and degraded status. `live_breakdown` explains why `list_memories` may show fewer than "
             "`live_count`. Check `connectors[].failures` for files that did not index and `degraded` for "
             "skipped corrupt records. Not needed for normal use.";
    // Agrees with call_limits_of, where this tool takes no in-flight permit, so it can answer
    // while other calls hold them.
    case ToolId::ping:
      return "Liveness check that never touches the store. Use `diagnostics` for anything more.";
  }
  // An id without a case above gets an empty description rather than an error.
  return {};
}

// ping and the two secret tools touch neither the store nor the hosted-site
// service, so they take no in-flight permit; forget and partition_archive
// are the tools whose calls remove memories, counted per minute.
CallLimits call_limits_of(ToolId id) {
  switch (id) {
    case ToolId::ping:
    case ToolId::secret_request:
    case ToolId::secret_list:
      // The first flag says whether a call takes an in-flight permit, the second whether it counts
      // towards the per-minute limit on removals.
      return CallLimits{false, false};
    case ToolId::forget:
    case ToolId::partition_archive:
      return CallLimits{true, true};
    // A new tool lands here without further notice: it takes a permit but is not counted. One that
    // removes memories has to be added to the case above.
    default:
      return CallLimits{true, false};
  }
}

// P is the parameter record and gives the input schema; R is the result record and gives the
// output schema. The check on the schema's root is an assert, so a build with NDEBUG leaves it
// out.
template <class P, class R>
CatalogueEntry make_entry(ToolId id, std::string_view name) {
  // The id is used as a row number, so the enumerators have to start at 0 and run without gaps in
  // the order of the table.
  const ToolText& text = kToolTexts[static_cast<size_t>(id)];
  // Filled by position: name before title, input schema before output schema. A change in the
  // order of CatalogueEntry's members has to be repeated here.
  CatalogueEntry entry{id, name, text.title, description_of(id), record_schema<P>(), record_schema<R>(), text.hints,
                       call_limits_of(id)};
  // Every tool takes an arguments object; a parameter record without an
  // object root would be a fault of this build.
  assert(entry.input_schema->value("type", Json()) == "object");
  return entry;
}

std::vector<CatalogueEntry> build_catalogue() {
  std::vector<CatalogueEntry> entries;
  // Reserves the full size up front, so the entries, with their long descriptions, are not moved
  // while the vector grows.
  entries.reserve(kToolCount);
// Takes the enumerator and the public name from one token, so they cannot drift apart: `recall`
// gives ToolId::recall and "recall". Renaming an enumerator therefore renames the tool for
// clients. The name is a string literal, so a view of it stays valid for the whole run.
#define TQ_CATALOGUE_ENTRY(name, P, R) entries.push_back(make_entry<P, R>(ToolId::name, #name));
  // The order of this list decides each entry's position, which catalogue_entry later relies on.
  TQ_TOOL_LIST(TQ_CATALOGUE_ENTRY)
#undef TQ_CATALOGUE_ENTRY
  return entries;
}

}  // namespace

const std::vector<CatalogueEntry>& tool_catalogue() {
  // Built on the first call; C++ runs the initializer of a local static once even when several
  // threads arrive together. The vector is const from then on, so references and pointers to its
  // entries stay good.
  static const std::vector<CatalogueEntry> entries = build_catalogue();
  return entries;
}

// Works as a plain index with no bounds check, so `id` has to be a real enumerator and not a
// number cast from input. Use find_tool for a name that comes from a client.
const CatalogueEntry& catalogue_entry(ToolId id) { return tool_catalogue()[static_cast<size_t>(id)]; }

// Holds pointers instead of copies, so an entry found by name is the same object as the one found
// by id.
const std::vector<const CatalogueEntry*>& tools_by_name() {
  static const std::vector<const CatalogueEntry*> sorted = [] {
    std::vector<const CatalogueEntry*> entries;
    // Calling tool_catalogue here completes that vector before this one, and local statics are
    // destroyed in reverse order, so the pointers do not outlive the entries.
    for (const auto& entry : tool_catalogue()) entries.push_back(&entry);
    // Compares plain character values, in which "_" comes before the lower-case letters:
    // "live_site_stats" sorts ahead of "live_sites". find_tool has to search by this same order.
    std::sort(entries.begin(), entries.end(),
              [](const CatalogueEntry* a, const CatalogueEntry* b) { return a->name < b->name; });
    return entries;
  }();
  return sorted;
}

// Returns null for an unknown name. The match is exact, so case and surrounding spaces count.
const CatalogueEntry* find_tool(std::string_view name) {
  const auto& sorted = tools_by_name();
  // Finds the first entry whose name is not less than `name`, which need not be equal to it:
  // "live_site" stops at "live_site_delete", and the comparison below then turns that into null.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const CatalogueEntry* entry, std::string_view key) { return entry->name < key; });
  // The end test has to come first, because a name beyond the last entry leaves nothing to
  // dereference.
  if (it == sorted.end() || (*it)->name != name) return nullptr;
  return *it;
}

// Builds a fresh object on each call and copies the schemas into it, so a caller may change the
// answer without touching the catalogue.
Json tool_json(const CatalogueEntry& entry) {
  Json tool = Json::object();
  tool["name"] = std::string(entry.name);
  tool["title"] = std::string(entry.title);
  tool["description"] = entry.description;
  tool["inputSchema"] = *entry.input_schema;
  tool["outputSchema"] = *entry.output_schema;
  Json annotations = Json::object();
  // The title is sent twice because MCP has a place for it both on the tool and in its
  // annotations, and a client may read either one.
  annotations["title"] = std::string(entry.title);
  annotations["readOnlyHint"] = entry.hints.read_only;
  // Written even when false: MCP takes a missing destructiveHint or openWorldHint as true, so
  // leaving out a false one would reverse its meaning.
  annotations["destructiveHint"] = entry.hints.destructive;
  annotations["idempotentHint"] = entry.hints.idempotent;
  annotations["openWorldHint"] = entry.hints.open_world;
  tool["annotations"] = std::move(annotations);
  return tool;
}

// Lists the tools in name order, so the answer does not depend on the registration order. `keep`
// sees the catalogue entry before any JSON is made for it.
Json tools_list_json(const std::function<bool(const CatalogueEntry&)>& keep) {
  Json tools = Json::array();
  // An empty `keep` lets all tools through. It has to be tested before the call, since calling an
  // empty std::function throws.
  for (const CatalogueEntry* entry : tools_by_name())
    if (!keep || keep(*entry)) tools.push_back(tool_json(*entry));
  return tools;
}

}  // namespace tq::catalogue
