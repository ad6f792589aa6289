// The pure rules of the connection layer, case by case: preamble lines,
// relay secrets and scopes, settings from the environment, protocol
// versions, the server information, the tool error shape, rate windows,
// argument checks, engine failures and the hosted-site address check.
#include <gtest/gtest.h>

#include <set>

#include "mcp/call_info.h"
#include "mcp/client_names.h"
#include "mcp/connection_settings.h"
#include "mcp/json_text.h"
#include "mcp/live_port.h"
#include "mcp/preamble.h"
#include "mcp/protocol_versions.h"
#include "mcp/rate_limit.h"
#include "mcp/relay_scope.h"
#include "mcp/server_info.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

using namespace std::chrono_literals;

// The two roles are read with different strictness. A local line has to decode in full, so a
// partition of 5, a repeated client_token or trailing text leaves it in the stream as an ordinary
// message. A remote line is consumed once its opening bytes match, even with trailing text, so a
// broken remote claim is still treated as remote.
TEST(PreambleLines, AreRecognisedByTheirFirstBytesOnly) {
  struct Case {
    std::string line;
    bool consumed;
    std::optional<ConnectionRole> role;
    std::optional<std::string> partition;
    std::optional<std::string> secret;
  };
  // The opening bytes are compared as they stand, so one space after the colon or the brace is
  // enough to miss. In the remote rows a secret that is not a string, or is given twice, comes out
  // as no secret while the role stays remote.
  const std::vector<Case> cases = {
      {R"({"tavelquorn_role":"local"})", true, ConnectionRole::kLocal, {}, {}},
      {R"({"tavelquorn_role":"local","partition":"work","client_token":"t","host_exe":"/usr/bin/x"})", true,
       ConnectionRole::kLocal, "work", {}},
      {R"({"tavelquorn_role":"local","partition":null})", true, ConnectionRole::kLocal, {}, {}},
      {R"({"tavelquorn_role":"local","relay_secret":"s","other":[1]})", true, ConnectionRole::kLocal, {}, {}},
      // Not preambles: they stay as the first message.
      {R"({"tavelquorn_role": "local"})", false, {}, {}, {}},
      {R"({ "tavelquorn_role":"local"})", false, {}, {}, {}},
      {R"({"partition":"a","tavelquorn_role":"local"})", false, {}, {}, {}},
      {R"({"tavelquorn_role":"local","partition":5})", false, {}, {}, {}},
      {R"({"tavelquorn_role":"local"} x)", false, {}, {}, {}},
      {R"({"tavelquorn_role":"localhost"})", false, {}, {}, {}},
      // Which of two tokens would count is not guessed.
      {R"({"tavelquorn_role":"local","client_token":"a","client_token":"b"})", false, {}, {}, {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", false, {}, {}, {}},
      // Remote claims, with or without a usable secret.
      {R"({"tavelquorn_role":"remote","relay_secret":"abc"})", true, ConnectionRole::kRemote, {}, "abc"},
      {R"({"tavelquorn_role":"remote","relay_secret":7})", true, ConnectionRole::kRemote, {}, {}},
      {R"({"tavelquorn_role":"remote"} trailing)", true, ConnectionRole::kRemote, {}, {}},
      {R"({"tavelquorn_role":"remote","tavelquorn_role":"local"})", true, ConnectionRole::kRemote, {}, {}},
      {R"({"tavelquorn_role":"remote","relay_secret":"abc","relay_secret":"x"})", true, ConnectionRole::kRemote, {}, {}},
  };
  for (const Case& c : cases) {
    FirstLine first = recognize_first_line(c.line);
    EXPECT_EQ(first.consumed, c.consumed) << c.line;
    if (!c.role) {
      EXPECT_FALSE(first.preamble) << c.line;
      continue;
    }
    ASSERT_TRUE(first.preamble) << c.line;
    EXPECT_EQ(first.preamble->role, *c.role) << c.line;
    EXPECT_EQ(first.preamble->partition, c.partition) << c.line;
    EXPECT_EQ(first.preamble->relay_secret, c.secret) << c.line;
    if (first.preamble->remote()) {
      EXPECT_FALSE(first.preamble->client_token) << c.line;
    }
  }
}

TEST(PreambleLines, TooDeepIsNoPreamble) {
  // The object adds one level to the 200 arrays, so this line nests 201 deep. The next two checks
  // place the limit exactly: 127 nested arrays are read and 128 are refused.
  std::string deep = R"({"tavelquorn_role":"local","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_preamble(deep));
  EXPECT_FALSE(parse_json_text(std::string(128, '[') + std::string(128, ']')).ok());
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')).ok());
}

TEST(MessageText, IsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: it reads, and writes back as `text`
  };
  // The column shows where the reader noticed the fault. For a repeated key that is the closing
  // quote of the second one: in {"id":1,"id":1} it opens at column 9 and ends at 12. The same key
  // in two sibling objects is no repeat, as the [{"k":1},{"k":2}] row shows.
  for (const Case& c : {
           Case{R"({"b":1,"a":[true,null,"x"],"c":{"a":1}})", std::nullopt},
           Case{R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
           Case{R"({"params":{"arguments":{"limit":1,"limit":2}}})", "duplicate field `limit` at line 1 column 41"},
           Case{R"([{"k":1},{"k":2}])", std::nullopt},
           Case{"18446744073709551615", std::nullopt},
           Case{"-9223372036854775808", std::nullopt},
           Case{"{} {}", "trailing characters at line 1 column 4"},
           Case{R"({"a":1,})", "trailing comma at line 1 column 8"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
       }) {
    auto read = parse_json_text(c.text);
    if (c.error) {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      // Comparing the written text also pins the member order: b comes before a in the first row
      // and has to stay there.
      EXPECT_EQ(read->dump(), c.text);
    }
  }
  // Integers keep their exact value; one past the 64-bit range is a float,
  // which no integer argument accepts.
  EXPECT_EQ(parse_json_text("18446744073709551615")->get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(parse_json_text("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_json_text("-0")->is_number_float());
}

// What a line refused for a repeated key still says: its first repeat with
// the path to its object and the strict reader's own refusal, the keys
// repeated among the line's own members, the first value kept; any other
// fault still refuses the whole line.
TEST(MessageText, RepeatsAreNotedWhereTheLineIsOtherwiseJson) {
  struct Case {
    std::string text;
    std::string value_or_error;  // the value as read back, or the error
    std::string first_repeat;    // "path.to.object:key@refusal"; empty: none
    std::set<std::string> repeated_at_top;
  };
  // The second copy of this key opens at column 312 and closes at 613, the column its refusal
  // names.
  const std::string long_key(300, 'k');
  // In the second row k is the first repeat met, so it supplies the path and the refusal, while
  // the later id is still listed for the top level. The second j is dropped from the value and
  // shows in neither column. Dropped values are still parsed: tru after a repeated key refuses the
  // whole line.
  for (const Case& c : {
           Case{R"({"a":1})", R"({"a":1})", "", {}},
           Case{R"({"id":1,"params":{"x":{"k":1,"k":2},"y":[{"j":0,"j":[1]}]},"id":3})",
                R"({"id":1,"params":{"x":{"k":1},"y":[{"j":0}]}})",
                "params.x:k@duplicate field `k` at line 1 column 32", {"id"}},
           Case{R"({"m":1,"m":2,"m":3,"p":{"m":1,"m":2}})", R"({"m":1,"p":{"m":1}})",
                ":m@duplicate field `m` at line 1 column 10", {"m"}},
           // A key of any size is named by its first 64 characters.
           Case{R"({"p":{")" + long_key + R"(":1,")" + long_key + R"(":2}})",
                R"({"p":{")" + long_key + R"(":1}})",
                "p:" + long_key + "@duplicate field `" + std::string(64, 'k') + "…` at line 1 column 613", {}},
           Case{R"({"a":1,"a":tru})", "expected ident at line 1 column 15", "", {}},
           Case{R"({"a":1,"a":2} x)", "trailing characters at line 1 column 15", "", {}},
       }) {
    auto read = parse_json_text_noting_repeats(c.text);
    if (!read.ok()) {
      EXPECT_EQ(read.error(), c.value_or_error) << c.text;
      continue;
    }
    EXPECT_EQ(read->value.dump(), c.value_or_error) << c.text;
    std::string first;
    // Flattens the record into one string: steps are joined by dots, and a repeat in the outermost
    // object has an empty path, so its text starts with a colon.
    if (const auto& r = read->first_repeat) {
      std::string path;
      for (const std::string& step : r->path) path += (path.empty() ? "" : ".") + step;
      first = path + ":" + r->key + "@" + r->refusal.to_string();
    }
    EXPECT_EQ(first, c.first_repeat) << c.text;
    // Compared as sets, so the order and number of reports do not matter; m given three times is
    // one name.
    EXPECT_EQ(std::set<std::string>(read->repeated_at_top.begin(), read->repeated_at_top.end()), c.repeated_at_top)
        << c.text;
  }
}

TEST(PreambleLines, LocalLineIsWrittenRoleFirst) {
  // The role has to come first because the reader recognises a preamble by its opening bytes.
  // Fields without a value are left out, not written as null.
  EXPECT_EQ(local_preamble_line(std::string("work"), std::nullopt, std::string("/opt/c")),
            R"({"tavelquorn_role":"local","partition":"work","host_exe":"/opt/c"})");
  const auto back = read_preamble(local_preamble_line(std::nullopt, std::string("tok"), std::nullopt));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client_token, "tok");
}

TEST(RelaySecret, MatchesOnlyTheSameNonEmptyBytes) {
  Preamble remote;
  remote.role = ConnectionRole::kRemote;
  struct Case {
    std::optional<std::string> daemon;
    std::optional<std::string> presented;
    bool matches;
  };
  // One character more, less or different is enough to fail. Two empty secrets do not match
  // either, so blank values on both sides do not let a remote preamble through.
  const std::vector<Case> cases = {
      {"secret-1", "secret-1", true},  {"secret-1", "secret-2", false}, {"secret-1", "secret-", false},
      {"secret-1", "secret-12", false}, {"", "", false},                {std::nullopt, "", false},
      {"secret-1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    remote.relay_secret = c.presented;
    EXPECT_EQ(relay_secret_matches(remote, c.daemon), c.matches) << c.daemon.value_or("<none>") << " / "
                                                                 << c.presented.value_or("<none>");
  }
  EXPECT_TRUE(relay_secret_matches(Preamble{}, std::nullopt));
}

TEST(RelayScopes, AreReadStrictly) {
  struct Case {
    std::string meta;
    // Set for a scope that is there but malformed. The scope reader then returns nothing, just as
    // it does for an unrestricted request, so this flag is what tells the two apart.
    bool unreadable;
    std::optional<RelayScope> scope;
    std::optional<std::string> grant;
  };
  // A scope that is neither read-only nor limited to partitions restricts nothing and is returned
  // as no scope. Unknown members such as x are ignored, and an array of read_only and partitions
  // is accepted too. The grant id is read on its own, so g1 survives even where read_only is
  // missing.
  const std::vector<Case> cases = {
      {R"({"io.tavelquorn/relay_scope":{"read_only":true,"partitions":[],"grant_id":"g1"}})", false,
       RelayScope{true, {}}, "g1"},
      {R"({"io.tavelquorn/relay_scope":{"read_only":false,"partitions":[],"grant_id":"g1"}})", false, std::nullopt,
       "g1"},
      {R"({"io.tavelquorn/relay_scope":{"read_only":false,"partitions":["work"],"x":1}})", false,
       RelayScope{false, {"work"}}, std::nullopt},
      {R"({"io.tavelquorn/relay_scope":[true,["a"]]})", false, RelayScope{true, {"a"}}, std::nullopt},
      // Unreadable: a missing or mistyped field, another type.
      {R"({"io.tavelquorn/relay_scope":{"partitions":[],"grant_id":"g1"}})", true, std::nullopt, "g1"},
      {R"({"io.tavelquorn/relay_scope":{"read_only":true}})", true, std::nullopt, std::nullopt},
      {R"({"io.tavelquorn/relay_scope":{"read_only":"yes","partitions":[]}})", true, std::nullopt, std::nullopt},
      {R"({"io.tavelquorn/relay_scope":{"read_only":true,"partitions":[1]}})", true, std::nullopt, std::nullopt},
      {R"({"io.tavelquorn/relay_scope":"all"})", true, std::nullopt, std::nullopt},
      {R"({})", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json meta = Json::parse(c.meta);
    EXPECT_EQ(relay_scope_unreadable(true, &meta), c.unreadable) << c.meta;
    EXPECT_EQ(relay_scope_of_request(true, &meta), c.scope) << c.meta;
    EXPECT_EQ(grant_id_of_request(true, &meta), c.grant) << c.meta;
    // A local connection is never scoped by what its requests carry.
    EXPECT_FALSE(relay_scope_of_request(false, &meta)) << c.meta;
    EXPECT_FALSE(relay_scope_unreadable(false, &meta)) << c.meta;
  }
  // No meta at all on a remote connection counts as unreadable, whereas the empty object in the
  // last row is readable and carries no scope.
  EXPECT_TRUE(relay_scope_unreadable(true, nullptr));
}

TEST(RelayScopes, ReadOnlyRefusesTheWritingTools) {
  const RelayScope read_only{true, {}};
  // The refusal also covers live_sites and storage_list, while secret_list and usage in the next
  // loop stay allowed, so a tool's name alone does not tell which group it is in.
  for (std::string_view tool : {"remember", "forget", "launch", "partition_use", "live_sites", "storage_list"}) {
    EXPECT_TRUE(refuses_tool(read_only, tool)) << tool;
  }
  for (std::string_view tool : {"recall", "list_memories", "expand", "partition_list", "secret_list", "usage", "ping"}) {
    EXPECT_FALSE(refuses_tool(read_only, tool)) << tool;
  }
  EXPECT_FALSE(refuses_tool(RelayScope{false, {"a"}}, "remember"));
  const RpcError e = read_only_tool_error(read_only, "remember");
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(e.data->dump(), R"({"status":"error","error_code":"relay_scope","read_only":true,"partitions":[]})");
}

TEST(Settings, NumbersAndSwitchesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    uint64_t deadline;
  };
  // Surrounding spaces and a leading plus are accepted. A negative, a fraction, a lone plus, an
  // empty text or a number too large for 64 bits falls back to 2000. Zero is a value of its own
  // and is kept.
  const std::vector<Case> cases = {{std::nullopt, 2000}, {"", 2000},   {" 1500 ", 1500}, {"+0", 0},
                                   {"-5", 2000},         {"1.5", 2000}, {"+", 2000},      {"99999999999999999999999", 2000}};
  for (const Case& c : cases) EXPECT_EQ(read_deadline_ms_from(c.value), c.deadline) << c.value.value_or("<unset>");
  EXPECT_EQ(destructive_per_minute_from(std::string(" 7 ")), 7u);
  EXPECT_EQ(destructive_per_minute_from(std::string("+7")), 7u);
  EXPECT_EQ(destructive_per_minute_from(std::string("0")), 0u);
  EXPECT_EQ(destructive_per_minute_from(std::string("7a")), 20u);
  // The two switches lean opposite ways. Diagnostics need a recognised word, and True with a
  // capital is not one. The usage log stays on when unset or empty and is turned off by OFF,
  // capitals included.
  EXPECT_TRUE(diagnostics_enabled_from(std::string(" yes ")));
  EXPECT_FALSE(diagnostics_enabled_from(std::string("True")));
  EXPECT_FALSE(usage_log_enabled_from(std::string(" OFF ")));
  EXPECT_TRUE(usage_log_enabled_from(std::string("")));
  EXPECT_TRUE(usage_log_enabled_from(std::nullopt));
}

TEST(ProtocolVersions, NegotiationAndServerInformation) {
  EXPECT_EQ(negotiate_protocol_version(std::string("2024-11-05")), "2024-11-05");
  EXPECT_EQ(negotiate_protocol_version(std::string("2026-07-28")), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version(std::string("2031-01-01")), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version(std::nullopt), "2025-11-25");
  const std::string_view text = server_instructions();
  // The length is pinned here and again in the session and SDK tests, so a change to the text
  // means changing 2495 in each of them.
  EXPECT_EQ(text.size(), 2495u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
  EXPECT_EQ(to_json_text(server_info()["capabilities"]), R"({"tools":{}})");
}

TEST(ToolErrors, NormalisationAndStatus) {
  // Missing data is filled from the numeric code, here -32602 to invalid_params. A string
  // error_code that is already there is left alone and gains no status; data that is not an object
  // is replaced.
  EXPECT_EQ(ensure_error_code(rpc_error(-32602, "m")).data->dump(), R"({"status":"error","error_code":"invalid_params"})");
  EXPECT_EQ(ensure_error_code(rpc_error(-32600, "m", Json{{"error_code", "keys_local_only"}})).data->dump(),
            R"({"error_code":"keys_local_only"})");
  EXPECT_EQ(ensure_error_code(rpc_error(-32603, "m", Json("x"))).data->dump(), R"({"status":"error","error_code":"internal"})");
  // The wrong-typed error_code is overwritten in its place, the other member stays and the missing
  // status goes last. The text comparison pins that order.
  EXPECT_EQ(ensure_error_code(rpc_error(-32603, "m", Json{{"error_code", 5}, {"a", 1}})).data->dump(),
            R"({"error_code":"internal","a":1,"status":"error"})");

  using Status = std::pair<std::string, std::optional<std::string>>;
  // The status comes from the structured content when it names one and is ok when nothing says
  // otherwise. A result flagged as an error without a code counts as invalid_params, while an
  // actual error gets the code of its number, here internal.
  EXPECT_EQ(call_outcome_status(Json{{"content", Json::array()}, {"structuredContent", {{"status", "degraded"}}}}),
            Status("degraded", std::nullopt));
  EXPECT_EQ(call_outcome_status(Json{{"content", Json::array()}}), Status("ok", std::nullopt));
  // A forwarded service result flagged as an error.
  EXPECT_EQ(call_outcome_status(Json{{"content", Json::array()}, {"isError", true}}), Status("error", "invalid_params"));
  EXPECT_EQ(call_outcome_status(make_err(rpc_error(-32603, "x"))), Status("error", "internal"));

  const RpcError none = store_busy_error(std::nullopt);
  EXPECT_EQ(none.message, "the store is busy; next: retry in about 1.5 s");
  EXPECT_EQ(none.data->dump(), R"({"status":"error","error_code":"store_busy","holder":"unknown","retry_after_ms":1500})");
  // The message rounds to one decimal and the data stays exact: 2360 ms reads as 2.4 s, and
  // held_ms keeps 2360.
  const RpcError held = store_busy_error(LockHolder{"compaction", 2360ms});
  EXPECT_EQ(held.message, "the store is busy: held by compaction for 2.4 s; next: retry in about 1.5 s");
  EXPECT_EQ((*held.data)["held_ms"], 2360);
}

TEST(ToolErrors, SlowCallLine) {
  EXPECT_FALSE(slow_call_record("recall", 4999ms, 0ms, std::nullopt, 0));
  // The 5000 ms threshold is inclusive. Work time is the total less the lock wait, floored at
  // zero: 5000 - 6000 prints 0.
  EXPECT_EQ(*slow_call_record("recall", 5000ms, 6000ms, std::string("c"), 3),
            "[tavelquorn] slow call: tool=recall total_ms=5000 lock_wait_ms=6000 work_ms=0 client=c "
            "usage_write_failures_total=3");
  // This check and internal_client_kind differ: tavelquorn-cli is not internal here, yet the
  // client name test finds a kind for it.
  EXPECT_TRUE(is_internal_client_name(std::string("tavelquorn_liveness")));
  EXPECT_FALSE(is_internal_client_name(std::string("tavelquorn-cli")));
}

TEST(RateWindows, SlideAndRefuse) {
  const RateInstant t0{};
  RateWindow w(60s, 20);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(w.try_push(t0 + std::chrono::seconds(i)));
  // The calls sit at seconds 0 to 19, so at second 30 all 20 still count. The oldest leaves at 60,
  // which gives the 30 s to wait.
  auto refused = w.try_push(t0 + 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->count, 20u);
  EXPECT_EQ(refused->retry_after, 30s);
  // This also shows that the refused call took no slot: had it been recorded, seconds 1 to 19 plus
  // 30 would still make 20.
  EXPECT_FALSE(w.try_push(t0 + 60s));  // the first call left the window
  w.release_slot();
  EXPECT_EQ(w.remaining(t0 + 60s), 1u);
  // A limit of zero means no limit, not a full block.
  RateWindow open(60s, 0);
  EXPECT_FALSE(open.try_push(t0));
  EXPECT_EQ(open.remaining(t0), std::numeric_limits<size_t>::max());
  // At second 61, 18 or 19 calls still count, depending on which slot was released; five more
  // reach the limit either way.
  w.push_n(t0 + 61s, 5);
  EXPECT_TRUE(w.try_push(t0 + 61s));
}

TEST(RateWindows, LimiterTracksAtMost256Names) {
  const RateInstant t0{};
  RateLimiter limiter(60s, 20);
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(limiter.try_acquire("c" + std::to_string(i), t0 + std::chrono::seconds(i % 50)));
  // Each name made one call, between seconds 0 and 49, so it is the table of names that is full.
  // The refusal still reports the per-name limit as its count. The wait is 60 - 55 = 5 s, when the
  // six names from second 0 lapse.
  auto full = limiter.try_acquire("new", t0 + 55s);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->count, 20u);
  EXPECT_EQ(full->retry_after, 5s);
  EXPECT_FALSE(limiter.try_acquire("new", t0 + 60s));  // the oldest names expired and were dropped
}

TEST(HostedSite, ErrorsAndReplies) {
  // The service's own code is passed on as it is; a failure to reach the service brings none, so
  // live_unreachable is supplied. Neither gets the status member that ensure_error_code adds.
  const RpcError unreachable = live_error_to_mcp_error(LiveError{LiveError::Kind::kUnreachable, "", "could not reach"});
  EXPECT_EQ(unreachable.code, -32603);
  EXPECT_EQ(unreachable.data->dump(), R"({"error_code":"live_unreachable"})");
  EXPECT_EQ(live_error_to_mcp_error(LiveError{LiveError::Kind::kService, "live_quota", "over"}).data->dump(),
            R"({"error_code":"live_quota"})");
  EXPECT_EQ(require_live_enabled(nullptr).error().message,
            "TavelQuorn Live is not turned on. next: turn on Live in TavelQuorn and sign in.");
  EXPECT_EQ(live_tools_from_reply(Json::parse(R"({"result":{"tools":[{"name":"a"}]}})")).size(), 1u);
  EXPECT_TRUE(live_tools_from_reply(Json::parse(R"({"result":{"tools":{}}})")).empty());
  EXPECT_TRUE(is_listed_version_status(Json{{"status", "check_failed"}}));
  EXPECT_FALSE(is_listed_version_status(Json{{"status", "Live"}}));
  EXPECT_FALSE(is_listed_version_status(Json{{"status", 1}}));
}

TEST(ClientNames, SanitiseAndMatch) {
  EXPECT_EQ(sanitize_client_name(std::string(70, 'x')), std::string(64, 'x'));
  // Control characters are removed and the ends trimmed; when nothing is left, a fixed name stands
  // in for the empty one.
  EXPECT_EQ(sanitize_client_name(" \x01\t "), "unnamed");
  EXPECT_EQ(sanitize_client_name("  Claude\x07 Desktop "), "Claude Desktop");
  EXPECT_TRUE(internal_client_kind("tavelquorn-cli"));
  EXPECT_FALSE(internal_client_kind("TavelQuorn-cli"));
  // Matching ignores case, does not tell a hyphen from a space, and accepts a name that is part of
  // the other. The empty name is ruled out, since it is part of any name.
  EXPECT_TRUE(names_match("claude", "Claude Desktop"));
  EXPECT_TRUE(names_match("Claude-Desktop", "claude desktop"));
  EXPECT_FALSE(names_match("", "x"));
  EXPECT_FALSE(names_match("cursor", "Claude"));
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tq::mcp
