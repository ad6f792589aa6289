// How both modes of tavelquorn_stdio reach the store's daemon: the store
// folder each mode serves (the default one made on a new computer),
// connect-or-start under the store's spawn lock, and the local preamble
// line that tells the daemon the partition, client token and client
// program, all read from the environment as the AI client's entry set it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tq::stdio {

// A connection to the daemon of `store`, starting one when none serves
// it, within `limit`; or a one-line reason.
Result<platform::UniqueFd, std::string> connect_store_daemon(std::chrono::milliseconds limit,
                                                             const std::filesystem::path& store);

// Whom a connection speaks for, which is the program the daemon records the
// client under: the AI client that started the bridge, or this program
// itself for the prompt hook, whose starter is only the shell Claude Code
// runs every hook command in (trusting that would trust every program
// started through it).
enum class Speaker { kStartingClient, kItself };

// The preamble line, with its line feed; `token_when_unset` is presented
// when the environment names no client token.
std::string local_preamble(Speaker speaker, const std::optional<std::string>& token_when_unset = std::nullopt);

}  // namespace tq::stdio
