// Whether the process that holds a store runs a program of another
// installation of this system than the caller's: such a daemon counts none
// of the caller's tools as its own programs, so it refuses their
// administration requests and their stop, and the tools say so instead of
// guessing at an absent daemon. Reads the store's lock, its holder note
// and /proc; writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon_client/mcp_session.h"

namespace tq::daemon_client {

namespace fs = std::filesystem;

// "the running daemon is <program>, another installation's program; stop
// it (…) and try again" when the holder of `store_dir`'s lock runs one of
// this system's programs outside `own_folder`; none when nothing holds the
// store, the holder runs a program of `own_folder`, or its program cannot
// be read.
std::optional<std::string> other_installation_holder(const fs::path& store_dir, const fs::path& own_folder);
// The same for the running program's folder.
std::optional<std::string> other_installation_holder(const fs::path& store_dir);
// The same sentence for `error` when it is a refusal as a daemon answers a
// stranger's handshake or administration request (JSON-RPC -32600 or
// -32601) and such a holder holds the store; none otherwise.
std::optional<std::string> refused_by_other_installation(const fs::path& store_dir, const SessionError& error);

}  // namespace tq::daemon_client
