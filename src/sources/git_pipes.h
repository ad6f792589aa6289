// The two readers of a git child's output pipes that the git history reader
// runs, one thread each, while git runs: standard error kept to 8 KiB, the
// log on standard output to 256 MiB. Each takes over its pipe, reads it to
// the end but never more than one byte past its cap (so the caller can tell
// output that exceeds the cap from output that fills it exactly), and closes
// it. Keeps no state; callers start and join the threads.
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"
#include "base/engine_error.h"

namespace tq::sources {

inline constexpr std::size_t kGitStderrCap = 8192;
inline constexpr std::size_t kGitStdoutCap = 268435456;

// Up to `cap` + 1 bytes of `pipe`, or the read error (bytes read before it
// are dropped). An invalid descriptor stands for a pipe the child was not
// given and reads as no bytes. The pipe is closed on every path.
IoResult<std::string> read_git_pipe(platform::UniqueFd pipe, std::size_t cap);

// read_git_pipe with the cap of git's standard error.
IoResult<std::string> read_git_stderr(platform::UniqueFd pipe);
// read_git_pipe with the cap of git's standard output.
IoResult<std::string> read_git_stdout(platform::UniqueFd pipe);

}  // namespace tq::sources
