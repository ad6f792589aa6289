// The optional first line of a connection, which declares its role: local
// (with the partition it works in, the client token it presents and the
// program it speaks for) or remote (with the relay secret that proves it
// comes from the relay client). A line is recognised by its first bytes
// only, so a stray message is never mistaken for one. Its contents are
// secrets in part: nothing here logs a line, a token or a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::mcp {

inline constexpr std::string_view kLocalPreamblePrefix = R"({"tavelquorn_role":"local")";
inline constexpr std::string_view kRemotePreamblePrefix = R"({"tavelquorn_role":"remote")";

enum class ConnectionRole { kLocal, kRemote };

struct Preamble {
  ConnectionRole role = ConnectionRole::kLocal;
  // Local role only.
  std::optional<std::string> partition;
  std::optional<std::string> client_token;
  std::optional<std::string> host_exe;
  // Remote role only.
  std::optional<std::string> relay_secret;

  bool remote() const { return role == ConnectionRole::kRemote; }
};

// Decodes one preamble line (without its line ending): a JSON object whose
// `tavelquorn_role` is exactly "local" or "remote". Local: `partition`,
// `client_token` and `host_exe` are strings or null, any other type makes
// the line no preamble. Remote: `relay_secret` is taken when it is a string.
std::optional<Preamble> read_preamble(std::string_view line);

// What the first line of a connection is.
struct FirstLine {
  // The decoded preamble, or none when the line is not one.
  std::optional<Preamble> preamble;
  // True when the line was a preamble claim and leaves the stream; false
  // when it stays as the first MCP message.
  bool consumed = false;
};
// A remote-prefixed line is always a remote claim (without a secret when it
// does not decode), so a malformed remote preamble never serves as local; a
// local-prefixed line that does not decode stays in the stream.
FirstLine recognize_first_line(std::string_view line);

// True for the local role; for the remote role true only when the daemon has
// a non-empty secret and the preamble's secret has the same length and
// bytes, compared in time that depends only on the lengths.
bool relay_secret_matches(const Preamble& preamble, const std::optional<std::string>& daemon_secret);

// The line (without line feed) a local client sends: the role first, then
// each present field.
std::string local_preamble_line(const std::optional<std::string>& partition,
                                const std::optional<std::string>& client_token,
                                const std::optional<std::string>& host_exe);

}  // namespace tq::mcp
