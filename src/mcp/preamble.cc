/*
 * Recognises, decodes, checks and writes the line that declares a connection's role.
 * recognize_first_line compares the leading bytes, calls read_preamble only on a match, and
 * decides what a failed decode means for each role. A remote result is just a claim until
 * relay_secret_matches has compared its secret with the daemon's. local_preamble_line is the
 * writing side and must produce bytes that the prefix test accepts.
 */
#include "mcp/preamble.h"

#include "base/constant_time.h"
#include "mcp/json_text.h"
#include "mcp/rpc.h"

namespace tq::mcp {
namespace {

// Absent and null are both none; a string is taken; anything else fails.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // Success here leaves out untouched, so callers pass in an empty optional.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Preamble> read_preamble(std::string_view line) {
  auto parsed = parse_json_text(line);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const Json& object = parsed.value();
  auto role = object.find("tavelquorn_role");
  if (role == object.end() || !role->is_string()) return std::nullopt;
  Preamble p;
  const std::string& role_text = role->get_ref<const std::string&>();
  if (role_text == "local") {
    p.role = ConnectionRole::kLocal;
    if (!read_optional_text(object, "partition", p.partition) ||
        !read_optional_text(object, "client_token", p.client_token) ||
        !read_optional_text(object, "host_exe", p.host_exe)) {
      return std::nullopt;
    }
    return p;
  }
  if (role_text == "remote") {
    p.role = ConnectionRole::kRemote;
    auto secret = object.find("relay_secret");
    // A missing or non-string secret does not fail the decode; the claim stays remote and
    // relay_secret_matches then refuses it.
    if (secret != object.end() && secret->is_string()) p.relay_secret = secret->get<std::string>();
    return p;
  }
  return std::nullopt;
}

// The prefix match is byte for byte: the same object with a space after the colon is not a
// preamble and stays in the stream as a message.
FirstLine recognize_first_line(std::string_view line) {
  if (line.size() >= kRemotePreamblePrefix.size() &&
      line.substr(0, kRemotePreamblePrefix.size()) == kRemotePreamblePrefix) {
    auto decoded = read_preamble(line);
    // The prefix covers only the start of the line, so the decoded role is tested too; a second
    // role key further on must not turn a remote line into a local one.
    if (decoded && decoded->remote()) return FirstLine{std::move(decoded), true};
    Preamble claim;
    claim.role = ConnectionRole::kRemote;
    return FirstLine{claim, true};
  }
  if (line.size() >= kLocalPreamblePrefix.size() &&
      line.substr(0, kLocalPreamblePrefix.size()) == kLocalPreamblePrefix) {
    auto decoded = read_preamble(line);
    if (decoded) return FirstLine{std::move(decoded), true};
  }
  return FirstLine{std::nullopt, false};
}

bool relay_secret_matches(const Preamble& preamble, const std::optional<std::string>& daemon_secret) {
  if (!preamble.remote()) return true;
  if (!daemon_secret || !preamble.relay_secret) return false;
  // Two empty secrets would compare equal, so an empty daemon secret has to be ruled out
  // separately.
  return base::constant_time_equal(*daemon_secret, *preamble.relay_secret) && !daemon_secret->empty();
}

std::string local_preamble_line(const std::optional<std::string>& partition,
                                const std::optional<std::string>& client_token,
                                const std::optional<std::string>& host_exe) {
  Json line = Json::object();
  // The role must be serialised first and without spaces. If Json sorted its keys, client_token
  // would come before it and recognize_first_line would not match the line.
  line["tavelquorn_role"] = "local";
  if (partition) line["partition"] = *partition;
  if (client_token) line["client_token"] = *client_token;
  if (host_exe) line["host_exe"] = *host_exe;
  return to_json_text(line);
}

}  // namespace tq::mcp
