#include "platform/local_endpoint.h"

#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/peer_identity.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::platform {
namespace {

Result<sockaddr_un, PlatformError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return make_err(os_error_with_message(
        ENAMETOOLONG, "the endpoint path " + text + " does not fit the " +
                          std::to_string(sizeof address.sun_path - 1) +
                          " bytes a local socket address holds"));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

PlatformError not_accepting(std::chrono::milliseconds limit) {
  return os_error_with_message(EAGAIN, "nothing accepted the connection within " +
                                           std::to_string(limit.count()) + " ms (the daemon may be stalled)");
}

Result<UniqueFd, PlatformError> new_stream_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return make_err(last_os_error());
  return fd;
}

using Clock = std::chrono::steady_clock;

Status<PlatformError> set_send_limit(int fd, std::chrono::microseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) return make_err(last_os_error());
  return {};
}

// A blocking connect() to a listener whose queue is full waits for room
// without end, and a stalled daemon never makes any. The socket's send time
// limit bounds that wait (the call then fails with EAGAIN); it is cleared
// once connected, so the caller's later writes block as before. A signal
// interrupts the wait and the attempt is made again with what is left.
Status<PlatformError> connect_socket(int fd, const sockaddr_un& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return make_err(not_accepting(limit));
    TQ_TRY(set_send_limit(fd, left));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return make_err(not_accepting(limit));
    return make_err(last_os_error());
  }
  return set_send_limit(fd, std::chrono::microseconds(0));
}

enum class Occupant { kListening, kStale, kGone };

// Whether something listens on the socket file at `address`.
Result<Occupant, PlatformError> probe(const sockaddr_un& address) {
  TQ_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  // Any listener answers at once or has a full queue, which counts as
  // listening too, so the wait is short.
  auto connected = connect_socket(fd.get(), address, std::chrono::milliseconds(100));
  if (connected.ok()) return Occupant::kListening;
  switch (connected.error().code) {
    case ECONNREFUSED: return Occupant::kStale;
    case ENOENT: return Occupant::kGone;
    case EAGAIN: return Occupant::kListening;  // a listener whose backlog is full
    default: return make_err(connected.error());
  }
}

PlatformError in_use(const std::filesystem::path& path) {
  return os_error_with_message(EADDRINUSE,
                               "another process is already listening on " + path.string());
}

}  // namespace

std::filesystem::path endpoint_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path lock_path = socket_path;
  lock_path += ".lock";
  return lock_path;
}

Result<EndpointListener, PlatformError> EndpointListener::listen(
    const std::filesystem::path& socket_path) {
  TQ_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(socket_path));
  TQ_TRY(ensure_private_dir(socket_path.parent_path()));

  TQ_ASSIGN_OR_RETURN(std::optional<FileLock> lock, try_lock_file(endpoint_lock_path(socket_path)));
  if (!lock) return make_err(in_use(socket_path));

  TQ_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EADDRINUSE || attempt == 2) return make_err(last_os_error());
    // A socket file is in the way. Holding the lock, we are the only listener
    // that may be starting here, but remove the file only when a connect
    // proves that nobody listens on it.
    TQ_ASSIGN_OR_RETURN(Occupant occupant, probe(address));
    if (occupant == Occupant::kListening) return make_err(in_use(socket_path));
    if (occupant == Occupant::kStale) {
      struct stat st {};
      if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        return make_err(os_error_with_message(
            EADDRINUSE, socket_path.string() + " exists and is not a socket"));
      }
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return make_err(last_os_error());
    }
  }
  // Before listen() nobody can connect, so the mode is set before the
  // endpoint opens; the private folder already keeps other users out.
  if (::chmod(socket_path.c_str(), 0600) != 0) return make_err(last_os_error());
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) return make_err(last_os_error());
  if (::listen(fd.get(), SOMAXCONN) != 0) return make_err(last_os_error());

  EndpointListener listener;
  listener.path_ = socket_path;
  listener.fd_ = std::move(fd);
  listener.lock_ = std::move(lock);
  listener.dev_ = st.st_dev;
  listener.ino_ = st.st_ino;
  return listener;
}

EndpointListener::EndpointListener(EndpointListener&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      lock_(std::move(other.lock_)),
      dev_(other.dev_),
      ino_(other.ino_) {
  other.lock_.reset();
}

EndpointListener& EndpointListener::operator=(EndpointListener&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
    other.lock_.reset();
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

EndpointListener::~EndpointListener() { close(); }

void EndpointListener::close() {
  if (fd_.valid()) {
    // Remove the file only while it is still the socket we bound: after a
    // takeover it belongs to the new listener.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    fd_.reset();
  }
  lock_.reset();
}

Result<UniqueFd, PlatformError> EndpointListener::accept() {
  for (;;) {
    int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return UniqueFd(client);
    // A client that gave up while queued is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return make_err(last_os_error());
  }
}

Result<UniqueFd, PlatformError> connect_endpoint(const std::filesystem::path& socket_path,
                                                 std::chrono::milliseconds limit) {
  TQ_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(socket_path));
  TQ_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  TQ_TRY(connect_socket(fd.get(), address, limit));
  auto server = require_same_user_peer(fd.get());
  if (!server.ok()) {
    return make_err(os_error_with_message(
        server.error().code,
        "refusing the endpoint " + socket_path.string() + ": " + server.error().message));
  }
  return fd;
}

Result<UniqueFd, PlatformError> connect_store_endpoint(const std::filesystem::path& canonical_store,
                                                       std::chrono::milliseconds limit) {
  TQ_ASSIGN_OR_RETURN(auto path, store_endpoint_path(canonical_store));
  return connect_endpoint(path, limit);
}

bool is_not_running_error(const PlatformError& error) {
  return error.code == ENOENT || error.code == ECONNREFUSED;
}

}  // namespace tq::platform
