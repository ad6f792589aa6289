// Which relay messages reach the daemon, in what form, and which control
// messages show a pairing line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/relay_message.h"

namespace tq::relay {
namespace {

struct ForwardCase {
  const char* name;
  std::string message;
  std::optional<std::string> forwarded;  // none: refused
  // The client's own answer to a message it does not forward, as "<id>
  // <code>": one it cannot read, a request of a method it may not forward;
  // empty: none (forwarded, a response or notification, or dropped as the
  // daemon would pass it over).
  std::string answered = "";
};

std::string own_answer(const std::string& message) {
  const std::optional<std::string> answer = relay_own_answer(message);
  if (!answer) return "";
  const nlohmann::json read = nlohmann::json::parse(*answer);
  // The id as the answer writes it: a double would not hold a long one.
  const size_t id = answer->find("\"id\":") + 5;
  return answer->substr(id, answer->find(",\"error\"") - id) + " " + read["error"]["code"].dump();
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(RelayMessageTest, ForwardsOnlyAllowListedRequestsAndNotifications) {
  const std::string lone_surrogate = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"q":"\ud800"}})";
  const std::string invalid_utf8 = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"q\":\"\xff\"}}";
  const ForwardCase cases[] = {
      {"request re-encoded compact", R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"initialize", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","method":"ping"})"},
      {"resources/templates/list", R"({"id":2,"method":"resources/templates/list"})",
       R"({"id":2,"method":"resources/templates/list"})"},
      {"completion/complete", R"({"id":3,"method":"completion/complete"})", R"({"id":3,"method":"completion/complete"})"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"cancelled notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})"},
      // Metadata travels exactly as the relay sent it, member order kept.
      {"metadata kept as sent",
       R"({"method":"tools/call","id":9,"params":{"_meta":{"io.tavelquorn/relay_scope":{"read_only":true,"partitions":["a"]},"grant":"g1"},"name":"recall"}})",
       R"({"method":"tools/call","id":9,"params":{"_meta":{"io.tavelquorn/relay_scope":{"read_only":true,"partitions":["a"]},"grant":"g1"},"name":"recall"}})"},
      // A number is passed on as its text: no double holds this id or 1e-400.
      {"numbers kept as written",
       R"({"id":123456789012345678901234567890,"method":"tools/call","params":{"a":1.50, "b":-7,"c":1e2,"d":18446744073709551615,"e":1e-400}})",
       R"({"id":123456789012345678901234567890,"method":"tools/call","params":{"a":1.50,"b":-7,"c":1e2,"d":18446744073709551615,"e":1e-400}})"},
      {"only the escapes JSON needs", R"({"id":1,"method":"tools/call","params":{"q":"\u00e9\/\u0001\"\n"}})",
       "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"q\":\"\xc3\xa9/\\u0001\\\"\\n\"}}"},
      // Only the notifications the daemon takes, and never with an id.
      {"notification with an id refused", R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})",
       std::nullopt, "1 -32601"},
      // No answer is owed where no request waits for one.
      {"notification with a null id refused", R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled"})",
       std::nullopt},
      {"other notification refused", R"({"jsonrpc":"2.0","method":"notifications/tavelquorn/stop"})", std::nullopt},
      {"notification prefix alone refused", R"({"jsonrpc":"2.0","method":"notifications/"})", std::nullopt},
      {"notifications without the slash refused", R"({"jsonrpc":"2.0","method":"notifications"})", std::nullopt},
      {"sampling refused", R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage"})", std::nullopt, "1 -32601"},
      {"roots refused", R"({"jsonrpc":"2.0","id":"r","method":"roots/list"})", std::nullopt, "\"r\" -32601"},
      {"custom daemon method refused", R"({"jsonrpc":"2.0","id":1,"method":"tavelquorn/stop"})", std::nullopt, "1 -32601"},
      {"prefix of an allowed method refused", R"({"id":1,"method":"tools/"})", std::nullopt, "1 -32601"},
      {"allowed method with a suffix refused", R"({"id":1,"method":"tools/call/x"})", std::nullopt, "1 -32601"},
      {"case matters", R"({"id":1,"method":"Tools/List"})", std::nullopt, "1 -32601"},
      // The id goes back as written, also past 64 bits.
      {"refused request of a long id", R"({"id":123456789012345678901234567890,"method":"roots/list"})", std::nullopt,
       "123456789012345678901234567890 -32601"},
      {"refused request of a fractional id", R"({"id":1.5,"method":"roots/list"})", std::nullopt},
      {"response refused", R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},
      {"error response refused", R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"x"}})", std::nullopt},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", std::nullopt},
      {"batch refused", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {"bare string refused", R"("ping")", std::nullopt},
      {"not JSON", "ping", std::nullopt, "null -32700"},
      {"empty text", "", std::nullopt},
      {"white space alone", " \t\r\n ", std::nullopt},
      {"trailing characters", R"({"id":1,"method":"ping"} x)", std::nullopt, "null -32700"},
      {"two messages in one", R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})", std::nullopt, "null -32700"},
      {"trailing comma", R"({"id":1,"method":"ping",})", std::nullopt, "null -32700"},
      // A reader that keeps the first "method" and one that keeps the last
      // would disagree; the message is refused instead.
      {"duplicate method", R"({"id":1,"method":"ping","method":"tavelquorn/stop"})", std::nullopt, "1 -32600"},
      {"duplicate key deep inside", R"({"id":1,"method":"tools/call","params":{"name":"recall","name":"forget"}})",
       std::nullopt, "1 -32602"},
      // Answered as the daemon answers them: by the id where one can be read.
      {"duplicate id", R"({"id":1,"id":2,"method":"ping"})", std::nullopt, "null -32700"},
      {"duplicate key in a notification", R"({"method":"notifications/cancelled","params":{"a":1,"a":2}})",
       std::nullopt, "null -32700"},
      {"duplicate key in a response", R"({"id":5,"result":{"a":1,"a":2}})", std::nullopt, "null -32700"},
      {"lone surrogate", lone_surrogate, std::nullopt, "null -32700"},
      {"invalid UTF-8", invalid_utf8, std::nullopt, "null -32700"},
      {"pair_start is not MCP", R"({"tavelquorn_relay_control":"paired"})", std::nullopt},
  };
  for (const ForwardCase& c : cases) {
    EXPECT_EQ(relay_message_allowed(c.message), c.forwarded) << c.name;
    EXPECT_EQ(own_answer(c.message), c.answered) << c.name;
  }
}

TEST(RelayMessageTest, RefusesNestingPastTheReadersLimit) {
  auto with_params = [](const std::string& params) {
    return R"({"id":1,"method":"tools/call","params":)" + params + "}";
  };
  // The message object itself is one level; params may then nest 126 deep.
  EXPECT_TRUE(relay_message_allowed(with_params(nested_arrays(126))));
  EXPECT_FALSE(relay_message_allowed(with_params(nested_arrays(127))));
  EXPECT_FALSE(relay_message_allowed(with_params(nested_arrays(100000))));
  EXPECT_EQ(own_answer(with_params(nested_arrays(127))), "null -32700");
}

TEST(RelayMessageTest, TakesMessagesUpToEightMebibytes) {
  const std::string head = R"({"id":1,"method":"tools/call","params":{"q":")";
  const std::string tail = R"("}})";
  std::string at_limit = head + std::string(kRelayMessageLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), kRelayMessageLimit);
  auto forwarded = relay_message_allowed(at_limit);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded, at_limit);

  std::string over = head + std::string(kRelayMessageLimit - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_FALSE(relay_message_allowed(over));
  // Blanks count too: the relay's bytes are what is capped.
  EXPECT_FALSE(relay_message_allowed(at_limit + " "));
  // The websocket takes no message past the limit; none is answered either.
  EXPECT_EQ(own_answer(over), "");
}

struct ControlCase {
  const char* name;
  std::string message;
  std::optional<std::string> shown;
};

TEST(RelayMessageTest, ReadsPairingControlMessages) {
  const ControlCase cases[] = {
      {"code", R"({"tavelquorn_relay_control":"pairing_code","pairing_code":"ABCD-1234"})", "ABCD-1234"},
      {"empty code", R"({"tavelquorn_relay_control":"pairing_code","pairing_code":""})", ""},
      {"code missing", R"({"tavelquorn_relay_control":"pairing_code"})", "?"},
      {"code not a string", R"({"tavelquorn_relay_control":"pairing_code","pairing_code":1234})", "?"},
      {"unavailable", R"({"tavelquorn_relay_control":"pairing_unavailable"})", "unavailable (reconnect for a new one)"},
      {"other control value", R"({"tavelquorn_relay_control":"paired"})", std::nullopt},
      {"control member not a string", R"({"tavelquorn_relay_control":1})", std::nullopt},
      {"no control member", R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {"array", R"([{"tavelquorn_relay_control":"pairing_unavailable"}])", std::nullopt},
      {"not JSON", "pairing_code", std::nullopt},
      {"duplicate code", R"({"tavelquorn_relay_control":"pairing_code","pairing_code":"A","pairing_code":"B"})",
       std::nullopt},
  };
  for (const ControlCase& c : cases) {
    EXPECT_EQ(read_relay_control(c.message), c.shown) << c.name;
  }
  EXPECT_EQ(kPairStartMessage.size(), 41u);
}

}  // namespace
}  // namespace tq::relay
