// The per-call wrapper and the dispatcher on one server object: partition
// binding, usage rows, the relay checks, forwarding to the hosted-site
// service, tools/list and the owners the destructive-call limits count by.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "mcp/call_wrapper.h"
#include "mcp/dispatch.h"
#include "mcp/limits.h"
#include "mcp/partition_binding.h"
#include "state/relay_grants.h"
#include "common/temp_dir.h"

#include <fstream>
#include "fakes.h"
#include "mcp_test_support.h"

namespace tq::mcp::testing {
namespace {

using namespace std::chrono_literals;
using tq::testing::LogCapture;

// Runs tool calls and tool listings through the real wrapper and dispatcher, with fakes standing
// in for the store, usage log and hosted service. A test builds a server, sets the fields that
// matter (remote, live, usage log, identity) and then goes through `call` or `listed`, which both
// block until the coroutine finishes. State kept on the server, such as the partition binding or
// the opened log, lasts from one call to the next, so several tests call twice on the same object.
// Relay tests pass their scope as request metadata and check which error code comes back.
std::shared_ptr<TavelQuornServer> make_server(std::shared_ptr<StorePort> store = nullptr) {
  return std::make_shared<TavelQuornServer>(std::make_shared<TestRouter>(), std::move(store), false,
                                            std::chrono::steady_clock::now());
}

// Declared ahead of its body because the relay tests use it before it is defined. The default for
// `meta` belongs here only; C++ rejects repeating it on the definition.
std::vector<std::string> listed(TavelQuornServer& server, Json meta = nullptr);

// Null `arguments` or `meta` leaves the key out entirely instead of sending a JSON null.
// `request.meta` points into the local `params`, which is fine because `run_sync` returns before
// either local is destroyed.
ToolOutcome call(TavelQuornServer& server, const std::string& tool, Json arguments, Json meta = nullptr) {
  Json params = Json::object();
  params["name"] = tool;
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  RequestContext request;
  request.id = 1;
  // Taken after the last key is added, so no later insertion can move the value it points at.
  if (params.contains("_meta")) request.meta = &params["_meta"];
  return run_sync(call_tool_wrapped(server, params, request));
}

// Every case makes two calls on one server. The single expected log line and single
// `partition_use` entry show that the second call neither retries nor reports again, even when the
// first attempt was refused.
TEST(PartitionBinding, PreamblePartitionIsBoundOnceAtTheFirstCall) {
  struct Case {
    std::string text;
    std::string line;
    bool bound;
    int creates;
  };
  // "current" and a known id resolve to an existing partition, while an unknown plain name is
  // created. An unknown id is refused instead of created, as are "all" and the reserved name, and
  // a refusal leaves the connection unbound without failing the tool call.
  const std::vector<Case> cases = {
      {"current", "[tavelquorn] bound this connection to partition work", true, 0},
      {"id:01ARZ3NDEKTSV4RRFFQ69G5FAV", "[tavelquorn] bound this connection to partition work", true, 0},
      {"travel", "[tavelquorn] bound this connection to partition travel (created)", true, 1},
      {"all",
       "[tavelquorn] ignoring TAVELQUORN_PARTITION all: \"all\" is not a partition; next: use a partition name or "
       "id:<ulid>",
       false, 0},
      {"id:01BX5ZZKBKACTAV9WEVGEMMVRZ",
       "[tavelquorn] ignoring TAVELQUORN_PARTITION id:01BX5ZZKBKACTAV9WEVGEMMVRZ: partition not found: no such "
       "partition: 01BX5ZZKBKACTAV9WEVGEMMVRZ; next: use a partition name or id:<ulid>",
       false, 0},
      {"reserved",
       "[tavelquorn] ignoring TAVELQUORN_PARTITION reserved: reserved partition name: \"reserved\"; next: use a "
       "partition name or id:<ulid>",
       false, 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto store = std::make_shared<FakeStore>();
    auto server = make_server(store);
    server->with_partition(c.text);
    EXPECT_TRUE(call(*server, "remember", Json{{"text", "a"}}).ok());
    EXPECT_TRUE(call(*server, "remember", Json{{"text", "b"}}).ok());
    EXPECT_EQ(log.taken(), std::vector<std::string>{c.line}) << c.text;
    EXPECT_EQ(server->bound_partition_key.get().has_value(), c.bound) << c.text;
    EXPECT_EQ(store->creates, c.creates) << c.text;
    EXPECT_EQ(store->labels, std::vector<std::string>{"partition_use"}) << c.text;
  }
}

// A call with its own relay scope gets no bound partition even though the server has one set; a
// call without a scope still gets it.
TEST(PartitionBinding, ScopedRelayCallsIgnoreTheBinding) {
  auto server = make_server();
  server->bound_partition_key.set(FakeStore::key("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  CallInfo scoped;
  scoped.relay_scope = RelayScope{false, {"work", "home"}};
  EXPECT_FALSE(bound_partition(*server, &scoped));
  CallInfo unscoped;
  EXPECT_TRUE(bound_partition(*server, &unscoped));
}

// Three calls leave two rows: the first has the internal name without admission, the second has
// both and is skipped, and the third comes from another client and fails.
TEST(UsageRows, RecordEveryCallButTheSystemsOwn) {
  auto log = std::make_shared<FakeUsageLog>();
  auto server = make_server();
  server->usage_log = log;
  // The next test leaves this flag alone, and there the server's own opener runs on the first
  // call.
  server->usage_log_filled = true;
  server->peer.record_initialize(std::string("tavelquorn-internal"), std::string("9"), std::nullopt);

  // The internal name alone is not enough: admission must have found our program.
  EXPECT_TRUE(call(*server, "remember", Json{{"text", "x"}}).ok());
  server->admitted_as_own_program = true;
  EXPECT_TRUE(call(*server, "remember", Json{{"text", "x"}}).ok());
  server->admitted_as_own_program = false;
  server->peer.record_initialize(std::string("claude"), std::string("1.2"), std::nullopt);
  // The empty object lacks `text`, which gives the `invalid_params` row checked below. Failed
  // calls are recorded too, but without a hit count.
  EXPECT_FALSE(call(*server, "remember", Json::object()).ok());

  // An assertion that stops the test, since the lines below index both rows.
  ASSERT_EQ(log->rows.size(), 2u);
  EXPECT_EQ(log->rows[0].client_name, "tavelquorn-internal");
  EXPECT_EQ(log->rows[0].status, "ok");
  EXPECT_EQ(log->rows[0].hit_count, 1u);
  EXPECT_EQ(log->rows[0].empty, false);
  EXPECT_EQ(log->rows[0].session_id, server->connection_id);
  EXPECT_EQ(log->rows[1].tool, "remember");
  EXPECT_EQ(log->rows[1].status, "error");
  EXPECT_EQ(log->rows[1].error_code, "invalid_params");
  EXPECT_EQ(log->rows[1].client_version, "1.2");
  EXPECT_FALSE(log->rows[1].hit_count);

  // The counter is shared beyond this server, so only the difference is compared. A failed write
  // raises it by one and the tool call itself still succeeds.
  const uint64_t before = usage_write_failures_total().load();
  log->fail = true;
  EXPECT_TRUE(call(*server, "remember", Json{{"text", "x"}}).ok());
  EXPECT_EQ(usage_write_failures_total().load(), before + 1);
}

TEST(UsageRows, UnopenableLogIsReportedOncePerConnection) {
  LogCapture log;
  auto server = make_server();
  server->store_dir = "/nonexistent";
  int opens = 0;
  // Fails whatever path it is given, so the outcome does not depend on the folder set above.
  // `opens` staying at 1 after two calls shows that the failure is remembered and not retried.
  server->open_usage_log = [&](const std::filesystem::path&) -> Result<std::shared_ptr<UsageLog>, std::string> {
    ++opens;
    return make_err(std::string("unable to open database file"));
  };
  EXPECT_TRUE(call(*server, "remember", Json{{"text", "x"}}).ok());
  EXPECT_TRUE(call(*server, "remember", Json{{"text", "x"}}).ok());
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(log.taken(),
            std::vector<std::string>{"[tavelquorn_stdio] usage log unavailable, not recording tool calls this session: "
                                     "unable to open database file"});
}

TEST(RelayChecks, RemoteCallsNeedAGrantAndAReadableScope) {
  struct Case {
    std::string meta;
    std::string tool;
    // Empty means the call must succeed.
    std::optional<std::string> error_code;
  };
  // The grant is checked before the rest of the scope: with neither `grant_id` nor `read_only` the
  // answer is `relay_grant_missing`, and only once the grant is there does the absent `read_only`
  // give `relay_scope_invalid`. A read-only scope stops `remember` but lets `partition_list`
  // through.
  const std::vector<Case> cases = {
      {"null", "partition_list", "relay_grant_missing"},
      {R"({})", "partition_list", "relay_grant_missing"},
      {R"({"io.tavelquorn/relay_scope":{"partitions":[]}})", "partition_list", "relay_grant_missing"},
      {R"({"io.tavelquorn/relay_scope":{"grant_id":"g1","partitions":[]}})", "partition_list", "relay_scope_invalid"},
      {R"({"io.tavelquorn/relay_scope":{"grant_id":"g1","read_only":true,"partitions":[]}})", "remember",
       "relay_scope"},
      {R"({"io.tavelquorn/relay_scope":{"grant_id":"g1","read_only":true,"partitions":[]}})", "partition_list", std::nullopt},
      {R"({"io.tavelquorn/relay_scope":{"grant_id":"g2","read_only":false,"partitions":[]}})", "partition_list", std::nullopt},
      {R"({"io.tavelquorn/relay_scope":{"grant_id":"blocked","read_only":false,"partitions":[]}})",
       "partition_list", "client_blocked"},
  };
  // One identity serves the servers of all cases, so the decisions can be checked together after
  // the loop.
  auto identity = std::make_shared<SharedClientIdentity>();
  KnownClient blocked;
  // A grant is looked up as a client called "relay grant " plus its id, with "relay" as the host
  // program. Grant id "blocked" in the last case therefore matches this entry.
  blocked.name = "relay grant blocked";
  blocked.host_exe = "relay";
  blocked.decision = Decision::kBlocked;
  identity->settings.known.push_back(blocked);
  for (const Case& c : cases) {
    auto server = make_server();
    server->remote = true;
    server->client_identity = identity;
    ToolOutcome outcome = call(*server, c.tool, Json{{"text", "x"}}, Json::parse(c.meta));
    if (!c.error_code) {
      EXPECT_TRUE(outcome.ok()) << c.meta << " " << outcome.error().message;
      continue;
    }
    ASSERT_FALSE(outcome.ok()) << c.meta;
    EXPECT_EQ((*outcome.error().data)["error_code"], *c.error_code) << c.meta;
  }
  std::lock_guard lock(identity->mutex);
  EXPECT_EQ(identity->settings.decision_for("relay grant g1", std::string("relay")), Decision::kAllowed);
  EXPECT_EQ(identity->settings.decision_for("relay grant g2", std::string("relay")), Decision::kAllowed);
}

// The relay may claim full access; the daemon still serves a grant
// read-only until the person allowed it to write, and only that grant.
TEST(RelayChecks, AGrantWritesOnlyOnceThePersonAllowedIt) {
  // Write permission is kept in files under this folder, so the server and the `state::` helpers
  // must be given the same path.
  tq::testing::TempDir store("tq-grants");
  auto server = make_server();
  server->remote = true;
  server->store_dir = store.path();
  const Json full = Json::parse(R"({"io.tavelquorn/relay_scope":{"grant_id":"g1","read_only":false,"partitions":[]}})");
  const Json other = Json::parse(R"({"io.tavelquorn/relay_scope":{"grant_id":"g2","read_only":false,"partitions":["work"]}})");
  // Returns an empty string when the call succeeds, and "?" when the error data has no
  // `error_code`.
  auto refusal_of = [&](const Json& meta) -> std::string {
    ToolOutcome outcome = call(*server, "remember", Json{{"text", "x"}}, meta);
    if (outcome.ok()) return "";
    return (*outcome.error().data).value("error_code", "?");
  };
  EXPECT_EQ(refusal_of(full), "relay_scope");
  EXPECT_EQ(refusal_of(other), "relay_scope");
  // The listing is held to the same cap as the calls: the writing tool is hidden although the
  // relay claims full access.
  const std::vector<std::string> read_only = listed(*server, full);
  EXPECT_EQ(std::count(read_only.begin(), read_only.end(), "remember"), 0);
  EXPECT_EQ(std::count(read_only.begin(), read_only.end(), "recall"), 1);

  // The empty list allows writing in every partition. The server is not rebuilt, so the permission
  // has to take effect on the very next call, and g2 must stay refused.
  ASSERT_TRUE(state::allow_relay_grant_writing(store.path(), "g1", {}).ok());
  EXPECT_EQ(refusal_of(full), "");
  EXPECT_EQ(refusal_of(other), "relay_scope");
  const std::vector<std::string> names = listed(*server, full);
  EXPECT_EQ(std::count(names.begin(), names.end(), "remember"), 1);

  // A link in the grant's place is no permission, and taking it back works.
  ASSERT_TRUE(state::withdraw_relay_grant_writing(store.path(), "g1").ok());
  const auto file = state::relay_grant_write_file(store.path(), "g1");
  // The withdrawal above has to come first, as a symlink cannot be created over an existing file.
  // The target gets content that names g1 correctly, so the refusal is due to the link and not to
  // what it leads to.
  std::filesystem::create_symlink(store.path() / "elsewhere", *file);
  std::ofstream(store.path() / "elsewhere") << R"({"grant_id":"g1","partitions":[]})";
  EXPECT_EQ(refusal_of(full), "relay_scope");
  // g2 was never allowed, so withdrawing something that isn't there counts as success.
  EXPECT_TRUE(state::withdraw_relay_grant_writing(store.path(), "g2").ok());
}

// The cap keeps the claimed partitions, narrows them to what the person
// allowed the grant to write in, and never widens a claim.
TEST(RelayChecks, NarrowingToAGrantKeepsTheClaimedPartitions) {
  using Partitions = std::optional<std::vector<std::string>>;
  // `in({})` means allowed to write everywhere, whereas an absent value means not allowed to write
  // at all.
  const auto in = [](std::vector<std::string> partitions) { return Partitions(std::move(partitions)); };
  struct Case {
    // Absent means the relay claims everything, without limits; the same holds for `served`.
    std::optional<RelayScope> claimed;
    Partitions allowed;
    std::optional<RelayScope> served;
  };
  // An empty partition list stands for all partitions, so an empty overlap must not be served as
  // one. {home, work} against {work, play} leaves {work}, but {home} against {work} leaves
  // nothing, so the claim keeps {home} and turns read-only.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, RelayScope{true, {}}},
      {RelayScope{false, {"work"}}, std::nullopt, RelayScope{true, {"work"}}},
      {RelayScope{true, {"work"}}, in({}), RelayScope{true, {"work"}}},
      {std::nullopt, in({}), std::nullopt},
      // Allowed in "work" only: a claim of everything is held to it...
      {std::nullopt, in({"work"}), RelayScope{false, {"work"}}},
      {RelayScope{false, {}}, in({"work"}), RelayScope{false, {"work"}}},
      // ...a wider claim is cut down to it...
      {RelayScope{false, {"home", "work"}}, in({"work", "play"}), RelayScope{false, {"work"}}},
      {RelayScope{true, {"work"}}, in({"work"}), RelayScope{true, {"work"}}},
      // ...and a claim outside it writes nowhere.
      {RelayScope{false, {"home"}}, in({"work"}), RelayScope{true, {"home"}}},
  };
  for (const Case& c : cases) {
    // 99 in the failure text marks an absent value, because 0 is a real list size here.
    EXPECT_EQ(narrow_to_grant(c.claimed, c.allowed), c.served)
        << (c.claimed ? c.claimed->partitions.size() : 99) << " claimed, "
        << (c.allowed ? c.allowed->size() : 99) << " allowed";
  }
}

// A grant's file allows only the grant it names, with the partitions it lists.
TEST(RelayChecks, AGrantFileAllowsOnlyItsOwnGrant) {
  tq::testing::TempDir store("tq-grant-files");
  ASSERT_TRUE(state::allow_relay_grant_writing(store.path(), "g1", {"p1", "p2"}).ok());
  EXPECT_EQ(state::relay_grant_write_partitions(store.path(), "g1"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(state::relay_grant_write_partitions(store.path(), "g2"));
  // Another grant's content under g2's name, or damaged content, allows nothing.
  const auto g2 = *state::relay_grant_write_file(store.path(), "g2");
  // The copied file still names g1 inside, so reading it as g2's finds a mismatch and yields
  // nothing.
  std::filesystem::copy_file(*state::relay_grant_write_file(store.path(), "g1"), g2);
  EXPECT_FALSE(state::relay_grant_write_partitions(store.path(), "g2"));
  // The grant id is right this time, but 7 is not a string. The whole file is refused; dropping
  // just the bad entry would leave an empty list, which means every partition.
  std::ofstream(g2, std::ios::trunc) << R"({"grant_id":"g2","partitions":[7]})";
  EXPECT_FALSE(state::relay_grant_write_partitions(store.path(), "g2"));
  // Removes g2's damaged file as well, not only files that can be read as grants.
  ASSERT_TRUE(state::withdraw_every_relay_grant(store.path()).ok());
  EXPECT_FALSE(state::relay_grant_write_partitions(store.path(), "g1"));
  EXPECT_FALSE(std::filesystem::exists(g2));
}

// Grant ids come from the relay: their files are named by hex, so no id
// can reach outside the folder.
TEST(RelayChecks, GrantFilesAreNamedByHex) {
  const std::filesystem::path store = "/s";
  // Byte by byte, "." is 2e, "/" is 2f and "x" is 78, so "../x/" becomes 2e2e2f782f and no
  // separator survives.
  EXPECT_EQ(state::relay_grant_write_file(store, "../x/"), std::filesystem::path("/s/relay_grants/2e2e2f782f.write"));
  // Ids of 1 to 100 characters get a file name. Hex doubles the length, so the longest accepted id
  // gives 200 digits before the extension.
  EXPECT_FALSE(state::relay_grant_write_file(store, ""));
  EXPECT_FALSE(state::relay_grant_write_file(store, std::string(101, 'a')));
  EXPECT_TRUE(state::relay_grant_write_file(store, std::string(100, 'a')));
}

TEST(Forwarding, ToolsOnlyTheServiceHasAreForwarded) {
  auto live = std::make_shared<FakeLive>();
  live->tools = {Json{{"name", "live_extra"}}, Json{{"name", "ping"}}};
  auto server = make_server();
  server->live = live;
  struct Case {
    std::string answer;
    int code;
    std::string message;
    std::string data;
  };
  // An error sent by the service becomes -32602 and keeps its own message and data; a message that
  // isn't text gets the stock sentence and `live_refused`. An answer without a usable result
  // becomes -32603 with `live_unreachable`.
  const std::vector<Case> cases = {
      {R"({"error":{"message":5}})", -32602, "TavelQuorn Live couldn't do that.", R"({"error_code":"live_refused"})"},
      {R"({"error":{"message":"no such site","data":{"error_code":"site_missing"}}})", -32602, "no such site",
       R"({"error_code":"site_missing"})"},
      {R"({"jsonrpc":"2.0","id":1})", -32603, "TavelQuorn Live sent an answer with no result.",
       R"({"error_code":"live_unreachable"})"},
      {R"({"result":{"content":"x"}})", -32603, "TavelQuorn Live sent an answer this app can't read: `content` is not a list",
       R"({"error_code":"live_unreachable"})"},
  };
  for (const Case& c : cases) {
    live->answer = Json::parse(c.answer);
    ToolOutcome outcome = call(*server, "live_extra", nullptr);
    ASSERT_FALSE(outcome.ok()) << c.answer;
    EXPECT_EQ(outcome.error().code, c.code) << c.answer;
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().data->dump(), c.data);
  }
  // The call left `arguments` out, yet the forwarded body carries an empty object.
  EXPECT_EQ(live->requests.back()["body"].dump(),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"live_extra","arguments":{}}})");
  // A tool that reports its own failure is still a successful outcome here: `isError` is passed
  // through in the value, not turned into an error.
  live->answer = Json::parse(R"({"result":{"content":[{"type":"text","text":"done"}],"isError":true}})");
  EXPECT_EQ(call(*server, "live_extra", nullptr).value()["isError"], true);

  // Neither side knows the tool: answered here, nothing sent.
  const size_t sent = live->requests.size();
  EXPECT_EQ(call(*server, "nobody_has_it", nullptr).error().message, "tool not found");
  EXPECT_EQ(live->requests.size(), sent);

  // A read-only relayed call is refused before the settings are even read.
  server->remote = true;
  const int reads = live->settings_reads;
  ToolOutcome refused = call(*server, "live_extra", nullptr,
                             Json::parse(R"({"io.tavelquorn/relay_scope":{"grant_id":"g","read_only":true,"partitions":[]}})"));
  EXPECT_EQ((*refused.error().data)["error_code"], "live_read_only");
  EXPECT_EQ(live->requests.size(), sent);
  EXPECT_EQ(live->settings_reads, reads + 1);  // the forwarding decision only
}

std::vector<std::string> listed(TavelQuornServer& server, Json meta) {
  RequestContext request;
  if (!meta.is_null()) request.meta = &meta;
  // Kept in a local because the loop walks a reference into it; looping straight over the returned
  // temporary's `tools` could leave that reference dangling.
  const Json answer = run_sync(list_tools(server, request));
  std::vector<std::string> names;
  for (const Json& t : answer["tools"]) names.push_back(t["name"]);
  return names;
}

TEST(ToolsList, SortsFiltersAndJoinsTheServiceTools) {
  using Names = std::vector<std::string>;
  // The 16 tools offered without the service, already in the sorted order that the listing must
  // produce.
  const Names local = {"diagnostics",       "expand",           "forget",         "list_memories",
                       "partition_archive", "partition_create", "partition_list", "partition_rename",
                       "partition_restore", "partition_use",    "ping",           "recall",
                       "remember",          "secret_list",      "secret_request", "usage"};
  auto live = std::make_shared<FakeLive>();
  // `live_sites` is also one of the app's own tool names, so it must appear once. The other two
  // are deliberately out of alphabetical order to show that the service's order is kept.
  live->tools = {Json{{"name", "zeta_site"}}, Json{{"name", "live_sites"}}, Json{{"name", "alpha_site"}}};
  auto server = make_server();
  EXPECT_EQ(listed(*server), local);
  server->live = live;
  Names with_service = listed(*server);
  // 16 local tools, 13 more that appear once the service is connected, and 2 that only the service
  // has.
  ASSERT_EQ(with_service.size(), 31u);  // the 29 tools, then the service's own in its order
  EXPECT_TRUE(std::is_sorted(with_service.begin(), with_service.end() - 2));
  EXPECT_EQ(Names(with_service.end() - 2, with_service.end()), (Names{"zeta_site", "alpha_site"}));
  EXPECT_EQ(std::count(with_service.begin(), with_service.end(), "live_sites"), 1);

  server->remote = true;
  // Without settings the service's tools drop out although `live` is still set. Being remote also
  // removes the two secret tools, leaving 14.
  live->settings.reset();
  Names remote = local;
  std::erase(remote, "secret_list");
  std::erase(remote, "secret_request");
  EXPECT_EQ(listed(*server), remote);
  // Settings are back, so only the read-only scope can explain why the service's tools are absent
  // below. The unchanged request count shows that the service isn't even asked for its list.
  live->settings = LiveSettings{"https://live.example", "t", false};
  const int asked = live->list_requests;
  EXPECT_EQ(listed(*server, Json::parse(R"({"io.tavelquorn/relay_scope":{"read_only":true,"partitions":[]}})")),
            (Names{"diagnostics", "expand", "list_memories", "partition_list", "ping", "recall", "usage"}));
  EXPECT_EQ(live->list_requests, asked);
}

TEST(DestructiveLimits, CallsCountUnderTheirOwner) {
  auto local = make_server();
  local->peer_exe = "/usr/bin/assistant";
  CallInfo named;
  named.client_name = "assistant";
  // A local owner is the client name and the program path joined by "|", with "unknown" for either
  // part that is missing.
  EXPECT_EQ(undo_owner_key(*local, &named), "assistant|/usr/bin/assistant");
  EXPECT_EQ(undo_owner_key(*make_server(), nullptr), "unknown|unknown");

  // Relayed calls count under their grant.
  auto relayed = make_server();
  relayed->remote = true;
  CallInfo g1, none;
  g1.grant_id = "g1";
  EXPECT_EQ(undo_owner_key(*relayed, &g1), "grant:g1");
  // Relayed calls without a grant id fall under one common key instead of going uncounted.
  EXPECT_EQ(undo_owner_key(*relayed, &none), "grant:unknown");
}

}  // namespace
}  // namespace tq::mcp::testing
