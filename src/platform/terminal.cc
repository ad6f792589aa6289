/*
 * Reads a line byte by byte and hides typed input while a HiddenInput lives. begin saves the
 * terminal settings and the old signal actions in globals, where the signal handler can reach the
 * settings; the destructor restores both from there. g_hidden_fd marks that state as taken, so a
 * second begin fails while one is held.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tq::platform {
namespace {

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to put the terminal back.
volatile sig_atomic_t g_hidden_fd = -1;
termios g_saved_termios;
struct sigaction g_saved_actions[kEndingSignals.size()];

// The signal stays blocked while its handler runs, so the raised one is delivered on return, by
// then with the default action that ends the process.
void restore_and_reraise(int signal_number) {
  if (g_hidden_fd >= 0) ::tcsetattr(g_hidden_fd, TCSANOW, &g_saved_termios);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Result<LineRead, PlatformError> read_line_into(int fd, std::span<char> into) {
  LineRead line;
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(last_os_error());
    }
    if (n == 0) return line;
    if (byte == '\n') {
      line.ended = true;
      return line;
    }
    // Bytes beyond the buffer are read and counted but dropped: "secret" into 4 bytes gives kept 4
    // and length 6.
    if (line.kept < into.size()) into[line.kept++] = byte;
    ++line.length;
    byte = 0;
  }
}

std::optional<HiddenInput> HiddenInput::begin(int fd) {
  if (g_hidden_fd >= 0) return std::nullopt;
  termios current;
  if (::tcgetattr(fd, &current) != 0) return std::nullopt;
  g_saved_termios = current;
  termios hidden = current;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ECHONL;
  // The descriptor and the handlers are set before echo goes off, so an ending signal that arrives
  // afterwards finds what it needs to restore.
  g_hidden_fd = fd;
  struct sigaction restore = {};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &restore, &g_saved_actions[i]);
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) {
    HiddenInput undo(fd);
    return std::nullopt;
  }
  termios check;
  // tcsetattr reports success when it could make any of the changes, so the echo bit is read back.
  if (::tcgetattr(fd, &check) != 0 || (check.c_lflag & ECHO) != 0) {
    HiddenInput undo(fd);
    return std::nullopt;
  }
  return HiddenInput(fd);
}

// The source gives up its descriptor, so the temporary that begin returns from does not turn echo
// back on when it is destroyed.
HiddenInput::HiddenInput(HiddenInput&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HiddenInput::~HiddenInput() {
  if (fd_ < 0) return;
  ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
  g_hidden_fd = -1;
  for (size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &g_saved_actions[i], nullptr);
}

Result<UniqueFd, PlatformError> open_controlling_terminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return make_err(last_os_error());
  return UniqueFd(fd);
}

Status<PlatformError> discard_typed_ahead(int terminal_fd) {
  if (::tcflush(terminal_fd, TCIFLUSH) != 0) return make_err(last_os_error());
  return {};
}

}  // namespace tq::platform
