/*
 * Holds what the platform tests share: a scratch folder that goes away with its object, blocking
 * reads and writes on raw descriptors, and options that start this same program again in a helper
 * mode. The reads and writes repeat a call that a signal interrupted. They leave the descriptor
 * open, so closing it stays with the caller.
 */
#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/identity.h"
#include "platform/user_folders.h"

namespace tq::platform::testing {

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
  std::string pattern = ((parent.empty() ? temp_dir() : parent) / "tq-platform-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ is taken from the pattern
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The form with an error code keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A pipe may take only part of the data, so the next write starts after the bytes already
    // taken.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reading single bytes leaves whatever follows the newline in the pipe for the next reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

SpawnOptions helper(const std::string& mode, std::vector<std::string> args) {
  SpawnOptions options;
  auto self = current_program_path();
  if (!self.ok()) throw std::runtime_error(self.error().message);
  options.program = *self;
  // The mode follows the flag and its arguments come last: helper("exit", {"3"}) passes
  // --platform-test-helper, exit, 3.
  options.args = {"--platform-test-helper", mode};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

}  // namespace tq::platform::testing
