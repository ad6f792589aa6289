// The test program doubles as the child process of the spawning, locking and
// endpoint tests: started as "<test program> --platform-test-helper <mode>
// ...", it does one small job and exits before GoogleTest's main runs. Being
// our own code, each mode reports exactly what the tests need to see from the
// child's side. Only plain libc calls are used: this runs during start-up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put(int fd, const char* text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Blocks until standard input ends: the parent's way of letting us go.
void wait_for_stdin_end() {
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

int echo() {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 1;
      done += w;
    }
  }
}

// One line per open descriptor: "<number> <target>".
int list_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char link[64];
    char target[4096] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) n = 0;
    target[n] = '\0';
    char line[4200];
    std::snprintf(line, sizeof line, "%d %s\n", fd, target);
    put(STDOUT_FILENO, line);
  }
  ::closedir(dir);
  return 0;
}

int lock(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  put(STDOUT_FILENO, ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held\n" : "busy\n");
  wait_for_stdin_end();
  return 0;
}

int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    put(STDOUT_FILENO, "too long\n");
    return 1;
  }
  std::strcpy(address.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    put(STDOUT_FILENO, "failed\n");
    return 1;
  }
  put(STDOUT_FILENO, "connected\n");
  wait_for_stdin_end();
  return 0;
}

int report_sigpipe() {
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  put(STDOUT_FILENO, current.sa_handler == SIG_DFL ? "default\n" : "not default\n");
  return 0;
}

int ignore_term() {
  ::signal(SIGTERM, SIG_IGN);
  put(STDOUT_FILENO, "ready\n");
  for (;;) ::pause();
}

int run(int argc, char** argv) {
  const char* mode = argv[2];
  auto arg = [&](int i) { return 3 + i < argc ? argv[3 + i] : ""; };
  if (std::strcmp(mode, "echo") == 0) return echo();
  if (std::strcmp(mode, "args") == 0) {
    for (int i = 3; i < argc; ++i) {
      put(STDOUT_FILENO, argv[i]);
      put(STDOUT_FILENO, "\n");
    }
    const char* value = std::getenv("TQ_PLATFORM_TEST_VALUE");
    put(STDOUT_FILENO, "value=");
    put(STDOUT_FILENO, value != nullptr ? value : "(unset)");
    put(STDOUT_FILENO, "\npath=");
    put(STDOUT_FILENO, std::getenv("PATH") != nullptr ? "set" : "(unset)");
    put(STDOUT_FILENO, "\n");
    return 0;
  }
  if (std::strcmp(mode, "streams") == 0) {
    put(STDOUT_FILENO, "to-stdout\n");
    put(STDERR_FILENO, "to-stderr\n");
    return 0;
  }
  if (std::strcmp(mode, "exit") == 0) return std::atoi(arg(0));
  if (std::strcmp(mode, "fds") == 0) return list_fds();
  if (std::strcmp(mode, "lock") == 0) return lock(arg(0));
  if (std::strcmp(mode, "connect") == 0) return connect_to(arg(0));
  if (std::strcmp(mode, "sigpipe") == 0) return report_sigpipe();
  if (std::strcmp(mode, "ignore-term") == 0) return ignore_term();
  if (std::strcmp(mode, "wait") == 0) {
    wait_for_stdin_end();
    return 0;
  }
  return 99;
}

// glibc hands argc, argv and envp to start-up functions.
__attribute__((constructor)) void platform_test_helper_entry(int argc, char** argv, char**) {
  if (argc >= 3 && std::strcmp(argv[1], "--platform-test-helper") == 0) {
    ::_exit(run(argc, argv));
  }
}

}  // namespace
