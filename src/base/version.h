// The product version that every program reports, and the client name that
// the product's own MCP client code announces for a program that names none.
#pragma once

namespace tq {

inline constexpr const char* kProductVersion = "2.1.2";

// Announced at `initialize` by a program of ours that sets no client name;
// the usage summary tells such programs' one-call probes from real use by it.
inline constexpr const char* kDefaultMcpClientName = "tavelquorn-client";

}  // namespace tq
