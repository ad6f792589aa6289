// The server over real local sockets: handshake, listing and calls, the
// preamble rules, the admission gate, the line limit, time-outs, revocation
// and the peer check.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "catalogue/catalogue.h"
#include "fakes.h"
#include "mcp/client_identity.h"
#include "mcp/json_text.h"
#include "mcp/server_info.h"
#include "mcp_test_support.h"

namespace tq::mcp::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> tool_names(const Json& list_answer) {
  std::vector<std::string> names;
  for (const Json& t : list_answer["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  return names;
}

TEST(McpSession, InitializeListAndCallWithoutPreamble) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  Json init = client.initialize("test-client", "2025-06-18");
  ASSERT_TRUE(init.contains("result")) << init.dump();
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "tavelquorn");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "2.1.2");
  EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 2495u);
  // A notification carries no id and gets no answer, so the next line from the daemon belongs to
  // the listing.
  client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");

  Json list = client.request("tools/list", Json::object(), 2);
  // Sorted by name; the hosted-site tools are gone without the service.
  EXPECT_EQ(tool_names(list),
            (std::vector<std::string>{"diagnostics", "expand", "forget", "list_memories", "partition_archive",
                                      "partition_create", "partition_list", "partition_rename", "partition_restore",
                                      "partition_use", "ping", "recall", "remember", "secret_list", "secret_request",
                                      "usage"}));

  Json saved = client.request("tools/call", call_params("remember", Json{{"text", "hi"}}), 3);
  EXPECT_EQ(saved["result"]["structuredContent"]["key"], "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(saved["result"]["isError"], false);
  // The test router keeps the last arguments it was given; comparing them shows that they arrive
  // unchanged.
  EXPECT_EQ(daemon.router->last_arguments(), (Json{{"text", "hi"}}));
  EXPECT_EQ(client.request("ping", Json::object(), 4)["result"], Json::object());
}

TEST(McpSession, ListsTheWholeCatalogueWithItsSchemas) {
  auto live = std::make_shared<FakeLive>();
  TestDaemonOptions options;
  options.live = live;
  TestDaemon daemon(options);
  RawClient client(daemon.socket_path());
  ASSERT_TRUE(client.initialize().contains("result"));

  const Json list = client.request("tools/list", Json::object(), 2);
  const Json& tools = list["result"]["tools"];
  // The 16 tools offered without the hosted-site service plus the 13 that need it.
  ASSERT_EQ(tools.size(), 29u) << list.dump().substr(0, 400);
  for (size_t i = 0; i < tools.size(); ++i) {
    // The catalogue's own order by name is the reference, so entry i must sit at place i of the
    // answer. The strict comparison below also rules out a tool listed twice, and comparing whole
    // JSON texts covers the schemas and their member order.
    const catalogue::CatalogueEntry& entry = *catalogue::tools_by_name()[i];
    EXPECT_EQ(tools[i]["name"], std::string(entry.name));
    if (i > 0) {
      EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
    }
    EXPECT_EQ(tools[i].dump(), catalogue::tool_json(entry).dump()) << entry.name;
  }

  // Without the hosted-site service its tools are not offered.
  live->settings.reset();
  // The same connection now sees the shorter list, so the listing is worked out per request and
  // not fixed at the handshake.
  EXPECT_EQ(tool_names(client.request("tools/list", Json::object(), 3)),
            (std::vector<std::string>{"diagnostics", "expand", "forget", "list_memories", "partition_archive",
                                      "partition_create", "partition_list", "partition_rename", "partition_restore",
                                      "partition_use", "ping", "recall", "remember", "secret_list", "secret_request",
                                      "usage"}));
}

TEST(McpSession, ToolErrorsLeaveInOneShape) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  client.initialize();
  struct Case {
    std::string tool;
    Json arguments;
    int code;
    std::string message_start;
    std::string data;
  };
  // Four routes to an error, one shape of data: an unknown tool, a tool that fails, arguments that
  // do not decode, and a required field left out. In the last row the unknown colour is mentioned
  // in the message but is not the reason for the refusal.
  const std::vector<Case> cases = {
      {"no_such_tool", Json::object(), -32602, "tool not found", R"({"status":"error","error_code":"invalid_params"})"},
      {"expand", Json{{"key", "K"}}, -32603, "it broke", R"({"status":"error","error_code":"internal"})"},
      {"list_memories", Json::object(), -32602, "failed to deserialize parameters: missing field `x`",
       R"({"status":"error","error_code":"invalid_params"})"},
      {"remember", Json{{"colour", "red"}}, -32602,
       "remember is missing required field(s): text. Accepted fields: text, tags, speaker, object_type, relations, "
       "supersedes, inferred, partition, similar_min_relevance (optional); next: resend with the required field(s) "
       "filled in. Not recognized: colour (ignored on a valid call).",
       R"({"status":"error","error_code":"invalid_params"})"},
  };
  int id = 10;
  for (const Case& c : cases) {
    Json answer = client.request("tools/call", call_params(c.tool, c.arguments), id++);
    ASSERT_TRUE(answer.contains("error")) << c.tool << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.tool;
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
        << c.tool << ": " << answer["error"]["message"];
    EXPECT_EQ(answer["error"]["data"].dump(), c.data) << c.tool;
  }
}

TEST(McpSession, RequestLinesAreReadStrictly) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  ASSERT_TRUE(client.initialize().contains("result"));

  // A key given twice is never served, since two readers could see two
  // requests; a line that is otherwise a request is still answered by its
  // own id, so its sender is not left waiting. A repeated id, or a repeat in
  // a line that is no request, leaves no id to answer by.
  const struct {
    std::string line;
    Json id;
    int code;
    std::string message;  // the whole message, or its start when it ends in "..."
    std::string data;     // empty: none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"partition_list",)"
       R"("arguments":{"include_archived":false,"include_archived":true}}})",
       5, kInvalidParams,
       "Invalid params: `include_archived` is given twice in params.arguments (duplicate field `include_archived` "
       "at line 1 column 136); next: resend the request with each key given once.",
       R"({"status":"error","error_code":"invalid_params"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"remember","name":"forget"}})", "a",
       kInvalidParams, "Invalid params: `name` is given twice in params (duplicate field `name` at...",
       R"({"status":"error","error_code":"invalid_params"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{},"params":{}})", 6, kInvalidParams,
       "Invalid params: `params` is given twice (duplicate field `params` at...",
       R"({"status":"error","error_code":"invalid_params"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","method":"tools/call"})", 7, kInvalidRequest,
       "Invalid Request: `method` is given twice (duplicate field `method` at line 1 column 48); next: resend the "
       "request with each key given once.",
       ""},
      {R"({"jsonrpc":"2.0","id":8,"id":9,"method":"ping"})", nullptr, kParseError,
       "Parse error: duplicate field `id`...", ""},
      // The id given again after the first repeat leaves two ids all the same.
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"a":1,"a":2},"id":9})", nullptr, kParseError,
       "Parse error: duplicate field `a`...", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping","params":{"a":1,"a":2}})", nullptr, kParseError,
       "Parse error: duplicate field `a`...", ""},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"a":1,"a":2}} trailing)", nullptr, kParseError,
       "Parse error: duplicate field `a`...", ""},
      {R"({"jsonrpc":"2.0","id":11,"params":{"a":1,"a":2}})", nullptr, kParseError,
       "Parse error: duplicate field `a`...", ""},
  };
  // The place of the repeat decides the answer. In params, or of params itself, it is Invalid
  // params with data; a repeated method is Invalid Request without data; where no single usable id
  // or no method is left, it is a Parse error with a null id. The column is that of the repeat's
  // closing quote: the second method of request 7 opens at column 41 and ends at 48.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    client.send(c.line + "\n");
    const auto answer = client.read_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], c.id) << answer->dump();
    EXPECT_EQ((*answer)["error"]["code"], c.code) << answer->dump();
    const std::string message = (*answer)["error"]["message"].get<std::string>();
    if (c.message.ends_with("...")) {
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ((*answer)["error"].contains("data") ? (*answer)["error"]["data"].dump() : "", c.data);
  }
  // None of the refused lines reached a tool, not even the first one, whose arguments were usable
  // but for the repeat.
  EXPECT_EQ(daemon.router->calls.load(), 0);

  // Ids are kept exactly; one past the 64-bit range is no valid id.
  client.send(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})" "\n");
  // Read as raw text, so the id is compared digit by digit and a parser that rounds cannot hide a
  // change.
  const auto line = client.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"jsonrpc":"2.0","id":18446744073709551615,"result")", 0), 0u) << *line;
  // One more than the largest unsigned 64-bit value reads as a float, so it is not accepted as an
  // id. The answer then has a null id.
  client.send(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})" "\n");
  const auto answer = client.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["error"]["code"], kInvalidRequest);

  // The connection goes on.
  EXPECT_TRUE(client.request("tools/call", call_params("partition_list", Json::object()), 7).contains("result"));
}

// Thousands of requests in one stream, read only after all are sent: the
// daemon's answers pass what the socket holds, so some are written at once
// and the rest wait for the writer. Every request is answered once, in the
// order sent, and the error answers for broken lines keep their places.
// Sends `stream` after an initialize without reading any answer until all
// of it is out, so the answers pile up past the socket's buffer; then reads
// `answers` lines. A line that is not one whole JSON answer fails the test.
std::vector<Json> answers_to_unread_pipeline(TestDaemon& daemon, const std::string& stream, int answers) {
  std::vector<Json> out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = daemon.socket_path().string();
  // GoogleTest's ASSERT macros return without a value and cannot be used in a function that has a
  // result, so a failed step here is an EXPECT followed, where needed, by an explicit return.
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  if (path.size() >= sizeof addr.sun_path) return out;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return out;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::string buffer;
  // Bytes past the line feed stay in the buffer for the next call, since one read may bring
  // several answers or half of one. End of stream and a read error both give nullopt.
  auto next_line = [&]() -> std::optional<std::string> {
    for (;;) {
      const size_t pos = buffer.find('\n');
      if (pos != std::string::npos) {
        std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  };
  // Id 0 keeps initialize apart from the stream, whose ids start at 1. Its answer is read before
  // the stream is sent.
  const std::string init = request_line("initialize", Json{{"clientInfo", {{"name", "x"}}}}, 0);
  EXPECT_EQ(::send(fd, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
  auto initialized = next_line();
  EXPECT_TRUE(initialized && Json::parse(*initialized).contains("result"));

  std::atomic<bool> all_sent = false;
  // Sending needs its own thread: if the daemon stops taking input while its answers wait, send
  // blocks, and it takes reading on this thread to free it.
  std::thread sender([&] {
    size_t sent = 0;
    while (sent < stream.size()) {
      const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      // Leaves all_sent false, which the check after the wait reports.
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    all_sent = true;
  });
  // Nothing is read until the whole stream is out, so the answers pile up.
  for (int i = 0; i < 1000 && !all_sent.load(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts about 1000 x 10 ms = 10 s at most. On a miss the test fails but still
  // goes on to read, so that a blocked sender can finish and the join below can return.
  EXPECT_TRUE(all_sent.load());
  for (int i = 0; i < answers; ++i) {
    auto line = next_line();
    if (!line) {
      ADD_FAILURE() << "no answer after " << i;
      break;
    }
    // Two answers mixed into one line, or one cut short, do not parse as a single JSON value, so
    // this is where torn writes show.
    auto parsed = parse_json_text(*line);
    if (!parsed.ok()) {
      ADD_FAILURE() << "answer " << i << " is not one JSON line: " << line->substr(0, 200);
      break;
    }
    out.push_back(std::move(parsed).value());
  }
  // The loop above leaves with break, not return, so that this is reached: destroying a thread
  // that was not joined ends the program in std::terminate. Closing comes after it because the
  // sender still uses the socket.
  sender.join();
  ::close(fd);
  return out;
}

TEST(McpSession, PipelinedRequestsPastTheSocketBufferAnswerInOrder) {
  TestDaemon daemon;
  // Small enough that the daemon can take in every request while its
  // answers wait, large enough that the answers pass the socket's buffer.
  constexpr int kRequests = 3000;
  auto broken = [](int i) { return i % 1000 == 0; };
  std::string stream;
  for (int i = 1; i <= kRequests; ++i) {
    stream += broken(i) ? std::string("not json\n") : request_line(i % 3 == 0 ? "prompts/list" : "ping", Json::object(), i);
  }
  const std::vector<Json> answers = answers_to_unread_pipeline(daemon, stream, kRequests);
  // Fatal, because the loop below indexes by place: request i must be answered by entry i - 1.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests));
  std::vector<std::string> mismatches;
  for (int i = 1; i <= kRequests; ++i) {
    const Json& answer = answers[i - 1];
    const bool ok = broken(i) ? answer["id"].is_null() && answer["error"]["code"] == kParseError
                              : answer["id"] == i && answer.contains("result");
    // Five examples are enough to see what went wrong; one lost answer would shift every later one
    // and print thousands.
    if (!ok && mismatches.size() < 5) mismatches.push_back(std::to_string(i) + ": " + answer.dump());
  }
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
}

// Tool calls answer on their own tasks, each written by the task itself when
// nothing else waits for the socket: past the socket's buffer, among answers
// the reader writes, every answer still leaves whole and exactly once.
TEST(McpSession, ToolCallAnswersPastTheSocketBufferLeaveWhole) {
  TestDaemon daemon;
  constexpr int kRequests = 3000;
  std::string stream;
  for (int i = 1; i <= kRequests; ++i) {
    // Odd ids are tool calls and even ids are pings, so the checks below can tell from an id which
    // kind of result to expect.
    stream += i % 2 == 0 ? request_line("ping", Json::object(), i)
                         : request_line("tools/call", Json{{"name", "remember"}, {"arguments", {{"text", "t"}}}}, i);
  }
  const std::vector<Json> answers = answers_to_unread_pipeline(daemon, stream, kRequests);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests));
  // One slot more than there are requests, so that ids 1 to 3000 index it directly; slot 0 stays
  // unused.
  std::vector<int> seen(kRequests + 1, 0);
  std::vector<std::string> mismatches;
  for (const Json& answer : answers) {
    // Answers may come in any order here, so they are matched by id and not by place. The range
    // check has to come before the id is used as an index.
    const bool known = answer["id"].is_number_integer() && answer["id"] >= 1 && answer["id"] <= kRequests;
    if (!known || !answer.contains("result")) {
      if (mismatches.size() < 5) mismatches.push_back(answer.dump());
      continue;
    }
    const int id = answer["id"].get<int>();
    ++seen[id];
    const bool is_call = id % 2 == 1;
    // A tool result has content and a ping's does not, so an answer sent under the wrong id is
    // caught.
    if (is_call != answer["result"].contains("content") && mismatches.size() < 5) mismatches.push_back(answer.dump());
  }
  for (int i = 1; i <= kRequests; ++i) {
    if (seen[i] != 1 && mismatches.size() < 5) mismatches.push_back(std::to_string(i) + " answered " + std::to_string(seen[i]) + " times");
  }
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
}

TEST(McpSession, PreambleAndFirstRequestInOneWrite) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  Json params = Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "c"}, {"version", "1"}};
  // The preamble ends in a carriage return and a line feed, and two requests follow in the same
  // write. The daemon has to accept that ending and keep the bytes it has already read past the
  // preamble; losing them would leave initialize unanswered.
  client.send(std::string(R"({"tavelquorn_role":"local","partition":null})") + "\r\n" +
              request_line("initialize", params, "first") + request_line("ping", Json::object(), 2));
  auto init = client.read_json();
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["id"], "first");
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2024-11-05");
  auto ping = client.read_json();
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["result"], Json::object());
}

TEST(McpSession, MalformedRemotePreambleNeverServesAsLocal) {
  TestDaemonOptions options;
  options.relay_secret = "tqrs_right-secret";
  TestDaemon daemon(options);
  // The broken rows cover a missing secret, one of the wrong type, one a character short, an
  // unterminated string and text that is not JSON. They share the remote opening, which is enough
  // to rule out local service.
  const std::vector<std::string> lines = {
      R"({"tavelquorn_role":"remote"})",
      R"({"tavelquorn_role":"remote","relay_secret":5})",
      R"({"tavelquorn_role":"remote","relay_secret":"tqrs_right-secre"})",
      R"({"tavelquorn_role":"remote","relay_secret":"tqrs_right-secret)",
      R"({"tavelquorn_role":"remote" this is not json)",
      // The right secret, but the program at the other end is not the relay client.
      R"({"tavelquorn_role":"remote","relay_secret":"tqrs_right-secret"})",
  };
  for (const std::string& line : lines) {
    RawClient client(daemon.socket_path());
    Json params = Json::object();
    params["protocolVersion"] = "2025-06-18";
    params["clientInfo"] = Json{{"name", "x"}};
    // The initialize request goes out in the same write, so a daemon that fell back to local
    // service would answer it. Silence followed by a closed connection shows that it did not.
    client.send(line + "\n" + request_line("initialize", params, 1));
    EXPECT_FALSE(client.read_line(5s)) << line;
    EXPECT_TRUE(client.closed()) << line;
  }
}

TEST(McpSession, LocalPrefixedLineThatDoesNotDecodeStaysAsFirstMessage) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  client.send(std::string(R"({"tavelquorn_role":"local","partition":5})") + "\n");
  auto first = client.read_json();
  ASSERT_TRUE(first);
  // The line is valid JSON but no request, hence Invalid Request. That error neither ends the
  // connection nor counts as the handshake, so initialize still works after it.
  EXPECT_EQ((*first)["error"]["code"], -32600);
  EXPECT_TRUE(client.initialize().contains("result"));
}

TEST(McpSession, NothingButDiscoveryBeforeInitialize) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  Json meta = Json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
  meta["io.modelcontextprotocol/clientCapabilities"] = Json::object();

  // Without the two _meta fields the request is refused as Invalid params; with them, as Invalid
  // Request, since no initialize came before it. The tools stay out of reach both ways, and
  // server/discover is the one request here that is served.
  Json bare = client.request("tools/list", Json::object(), 1);
  EXPECT_EQ(bare["error"]["code"], -32602);
  EXPECT_EQ(bare["error"]["message"],
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");

  Json with_meta = client.request("tools/list", Json{{"_meta", meta}}, 2);
  EXPECT_EQ(with_meta["error"]["code"], -32600) << with_meta.dump();

  Json call = client.request("tools/call", Json{{"name", "remember"}, {"arguments", {{"text", "x"}}}, {"_meta", meta}}, 3);
  EXPECT_EQ(call["error"]["code"], -32600);
  EXPECT_EQ(daemon.router->calls.load(), 0);

  Json discover = client.request("server/discover", Json{{"_meta", meta}}, 4);
  EXPECT_EQ(discover["result"]["supportedVersions"].size(), 5u);
  EXPECT_EQ(discover["result"]["serverInfo"]["name"], "tavelquorn");
}

TEST(McpSession, RefusedClientIsAnsweredAndDisconnected) {
  TestDaemonOptions options;
  options.client_identity = true;
  TestDaemon daemon(options);
  {
    // The daemon is already running, so its settings are changed under their mutex. The inner
    // block releases the lock before the client connects; held any longer, it could stall a daemon
    // that needs the same mutex to judge the client.
    std::lock_guard lock(daemon.services->client_identity->mutex);
    KnownClient blocked;
    blocked.name = "blocked-client";
    blocked.decision = Decision::kBlocked;
    daemon.services->client_identity->settings.known.push_back(blocked);
  }
  RawClient client(daemon.socket_path());
  Json init = client.initialize("blocked-client");
  // The client is told the reason first and loses the connection afterwards; a bare close would
  // tell it nothing.
  EXPECT_EQ(init["error"]["code"], -32600);
  EXPECT_EQ(init["error"]["data"]["error_code"], "client_blocked");
  EXPECT_TRUE(client.wait_closed());
}

TEST(McpSession, SilentClientsAreDisconnected) {
  TestDaemonOptions options;
  options.timeouts.preamble = 200ms;
  options.timeouts.initialize = 200ms;
  TestDaemon daemon(options);
  // This client runs into the preamble limit by sending nothing. The second one gets past it with
  // a preamble and then runs into the initialize limit. Waiting 5 s leaves wide room over 200 ms.
  RawClient silent(daemon.socket_path());
  EXPECT_TRUE(silent.wait_closed(5s));

  RawClient no_initialize(daemon.socket_path());
  no_initialize.send(std::string(R"({"tavelquorn_role":"local"})") + "\n");
  EXPECT_TRUE(no_initialize.wait_closed(5s));
}

constexpr std::string_view kRememberHead =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"remember","arguments":{"text":")";
constexpr std::string_view kRememberTail = R"("}}})";

// A tools/call line of exactly `size` bytes before its line feed.
std::string remember_line_of_size(size_t size) {
  // The filler makes up the difference: the head is 95 bytes and the tail 4, so a size of 200
  // gives 101 letters. The size must be at least 99, or the unsigned subtraction wraps.
  return std::string(kRememberHead) + std::string(size - kRememberHead.size() - kRememberTail.size(), 'a') +
         std::string(kRememberTail) + "\n";
}

TEST(McpSession, LineLimitIsExactlyEightMebibytes) {
  TestDaemon daemon;
  {
    RawClient client(daemon.socket_path());
    client.initialize();
    // The line feed comes on top of the limit and is not counted. The text must arrive whole,
    // which is the limit less the 99 bytes around it.
    client.send(remember_line_of_size(kMessageLineLimit));
    auto answer = client.read_json(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["result"]["isError"], false);
    EXPECT_EQ(daemon.router->last_arguments()->at("text").get<std::string>().size(),
              kMessageLineLimit - kRememberHead.size() - kRememberTail.size());
  }
  {
    RawClient client(daemon.socket_path());
    client.initialize();
    client.send(remember_line_of_size(kMessageLineLimit + 1));
    // One byte more ends the connection without an error answer, so a client sees a close and no
    // reason.
    EXPECT_FALSE(client.read_line(30s));
    EXPECT_TRUE(client.closed());
  }
}

TEST(McpSession, ClientThatSaysItIsDoneStillGetsItsAnswers) {
  TestDaemon daemon;
  RawClient client(daemon.socket_path());
  client.initialize();
  client.send(request_line("tools/call", call_params("recall", Json{{"query", "q"}}), 5));
  client.close_send();
  // The test router holds recall until release is set. Waiting for holding to reach 1, for about
  // 500 x 10 ms = 5 s at most, makes sure the call is under way, so that its answer is written
  // after the client has closed its sending side.
  for (int i = 0; i < 500 && daemon.router->holding.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  daemon.router->release = true;
  auto answer = client.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 5);
  EXPECT_TRUE(client.wait_closed());
}

// A client that closes its side while the first line is still being read:
// what it sent is served, and the connection ends then, not when the
// daemon's time limits run out.
TEST(McpSession, ClientThatClosesDuringTheFirstLineIsServedAndReleased) {
  TestDaemonOptions options;
  // With limits of 120 s and waits of 30 s, a close seen in time cannot come from a limit.
  options.timeouts.preamble = 120s;
  options.timeouts.initialize = 120s;
  TestDaemon daemon(options);
  {
    RawClient client(daemon.socket_path());
    std::string line = request_line("initialize",
                                    Json{{"protocolVersion", "2025-06-18"},
                                         {"capabilities", Json::object()},
                                         {"clientInfo", Json{{"name", "test-client"}, {"version", "1"}}}},
                                    1);
    line.pop_back();  // no line feed: the stream's end closes the message
    client.send(line);
    client.close_send();
    auto answer = client.read_json(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_TRUE((*answer).contains("result"));
    EXPECT_TRUE(client.wait_closed(30s));
  }
  {
    RawClient client(daemon.socket_path());
    // Nothing was sent, so there is nothing to serve, and the end of the stream alone must release
    // the connection.
    client.close_send();
    EXPECT_TRUE(client.wait_closed(30s));
  }
}

std::filesystem::path test_program_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

TEST(McpSession, RevokingATokenClosesTheConnectionsThatPresentedIt) {
  TestDaemonOptions options;
  options.client_identity = true;
  // The tests' own program stands beside the "daemon": it counts as one of
  // the system's programs for the administration methods.
  options.daemon_exe = test_program_folder() / "tavelquorn_daemon";
  TestDaemon daemon(options);
  std::string work_token, home_token;
  {
    std::lock_guard lock(daemon.services->client_identity->mutex);
    work_token = daemon.services->client_identity->settings.mint_token("work");
    home_token = daemon.services->client_identity->settings.mint_token("home");
  }
  // The token travels in the preamble, ahead of initialize. The client is returned by pointer, so
  // that its connection stays open after the lambda ends.
  auto connect_with = [&](const std::string& token) {
    auto c = std::make_unique<RawClient>(daemon.socket_path());
    c->send(local_preamble_line(std::nullopt, token, std::nullopt) + "\n");
    EXPECT_TRUE(c->initialize("assistant").contains("result"));
    return c;
  };
  auto work = connect_with(work_token);
  auto home = connect_with(home_token);

  RawClient admin(daemon.socket_path());
  admin.initialize("tavelquorn-internal");
  Json revoked = admin.request("tavelquorn/client_token_revoke", Json{{"label", "work"}}, 2);
  ASSERT_TRUE(revoked.contains("result")) << revoked.dump();
  // Of the three open connections one presented the work token, so one is closed, and the label
  // list shows what is left.
  EXPECT_EQ(revoked["result"].dump(), R"({"label":"work","revoked":true,"connections_closed":1,"labels":["home"]})");
  EXPECT_TRUE(work->wait_closed());
  EXPECT_EQ(home->request("ping", Json::object(), 9)["result"], Json::object());
}

TEST(McpSession, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestDaemon daemon;
  // Let the other user reach the socket file, so that only the daemon's own
  // check stands in its way.
  namespace fs = std::filesystem;
  // Opens each folder from the socket's own up to, but not including, the temporary directory.
  // Otherwise the file system could stop the other user at connect, and the peer check would not
  // be exercised.
  for (fs::path p = daemon.socket_path().parent_path(); p != fs::temp_directory_path() && p != p.root_path();
       p = p.parent_path()) {
    fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(daemon.socket_path(), fs::perms::all, fs::perm_options::replace);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = daemon.socket_path().string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Address and message are built before the fork, because the child must not allocate: another
  // thread may hold the allocator's lock at that moment.
  const std::string init = request_line("initialize", Json{{"clientInfo", {{"name", "x"}}}}, 1);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    const gid_t nogroup = 65534;
    // The order matters: groups and group id go first, since after setuid the process no longer
    // has the right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Connecting itself should succeed, as the daemon judges the peer afterwards. A failure here
    // gets its own exit code so that it is not taken for a refusal.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The daemon may have closed the connection already; that must not
    // kill the child with SIGPIPE.
    (void)!::send(fd, init.data(), init.size(), MSG_NOSIGNAL);
    char byte;
    // One byte is enough to know that an answer came. End of stream and a read error both count as
    // unanswered.
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user was answered; 2: it could not connect; 3: no setuid";
  // Ties the closed connection to the peer check; one dropped for another reason would not show in
  // this count.
  EXPECT_EQ(daemon.endpoint().refused_peers(), 1u);

  // The daemon keeps accepting its own user.
  RawClient mine(daemon.socket_path());
  EXPECT_TRUE(mine.initialize().contains("result"));
}

}  // namespace
}  // namespace tq::mcp::testing
