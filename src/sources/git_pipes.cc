#include "sources/git_pipes.h"

#include <utility>

#include "platform/read_capped.h"

namespace tq::sources {

IoResult<std::string> read_git_pipe(platform::UniqueFd pipe, std::size_t cap) {
  if (!pipe.valid()) return std::string();
  // Holding cap + 1 bytes is what tells "more than the cap" apart from "exactly
  // the cap"; whether anything follows that byte is of no interest.
  auto read = platform::read_capped(pipe, cap + 1);
  pipe.reset();
  if (!read.ok()) return make_err(IoError::from_os(read.error().code, "reading a git output pipe"));
  return std::move(read->data);
}

IoResult<std::string> read_git_stderr(platform::UniqueFd pipe) { return read_git_pipe(std::move(pipe), kGitStderrCap); }

IoResult<std::string> read_git_stdout(platform::UniqueFd pipe) { return read_git_pipe(std::move(pipe), kGitStdoutCap); }

}  // namespace tq::sources
