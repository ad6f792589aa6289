// A client program for the administration gate's tests: connects to the
// daemon's socket, sends the preamble line it is given, initializes under
// the client name it is given, sends one request and prints the answer line.
// The tests run copies of it from different folders, so that the daemon
// sees a different program at the other end of each connection.
//
// usage: tq_admin_test_peer <socket> <preamble json> <client name> <method> <params json>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The next line, without its end; empty when the daemon closed first.
std::string read_line(int fd, std::string& buffer) {
  while (buffer.find('\n') == std::string::npos) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = buffer.find('\n');
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <socket> <preamble json> <client name> <method> <params json>\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A cut path would reach another socket, or none.
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "the socket path %s is longer than a socket address holds\n", argv[1]);
    return 1;
  }
  std::strcpy(addr.sun_path, argv[1]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string preamble = argv[2];
  const std::string initialize =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)") +
      R"("capabilities":{},"clientInfo":{"name":")" + argv[3] + R"(","version":"1.0"}}})";
  const std::string request =
      std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + argv[4] + R"(","params":)" + argv[5] + "}";
  std::string buffer;
  if (!preamble.empty() && !write_all(fd, preamble + "\n")) return 1;
  if (!write_all(fd, initialize + "\n")) return 1;
  const std::string initialized = read_line(fd, buffer);
  if (initialized.find("\"result\"") == std::string::npos) {
    std::printf("%s\n", initialized.c_str());
    return 0;
  }
  if (!write_all(fd, request + "\n")) return 1;
  std::printf("%s\n", read_line(fd, buffer).c_str());
  ::close(fd);
  return 0;
}
