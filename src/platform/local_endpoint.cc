#include "platform/local_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

Result<UniqueFd, PlatformError> new_stream_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return make_err(last_os_error());
  return fd;
}

// connect() that survives a signal: the connection then completes on its own
// and its outcome is read back once the socket turns writable.
Status<PlatformError> connect_socket(int fd, const sockaddr_un& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINTR) return make_err(last_os_error());
  pollfd waiting{fd, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return make_err(last_os_error());
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return make_err(last_os_error());
  if (error != 0) return make_err(os_error(error));
  return {};
}

enum class Occupant { kListening, kStale, kGone };

// Whether something listens on the socket file at `address`.
Result<Occupant, PlatformError> probe(const sockaddr_un& address) {
  TQ_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  auto connected = connect_socket(fd.get(), address);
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

Result<EndpointListener, PlatformError> EndpointListener::listen(
    const std::filesystem::path& socket_path) {
  TQ_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(socket_path));
  TQ_TRY(ensure_private_dir(socket_path.parent_path()));

  std::filesystem::path lock_path = socket_path;
  lock_path += ".lock";
  TQ_ASSIGN_OR_RETURN(std::optional<FileLock> lock, try_lock_file(lock_path));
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

Result<UniqueFd, PlatformError> connect_endpoint(const std::filesystem::path& socket_path) {
  TQ_ASSIGN_OR_RETURN(sockaddr_un address, socket_address(socket_path));
  TQ_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  TQ_TRY(connect_socket(fd.get(), address));
  auto server = require_same_user_peer(fd.get());
  if (!server.ok()) {
    return make_err(os_error_with_message(
        server.error().code,
        "refusing the endpoint " + socket_path.string() + ": " + server.error().message));
  }
  return fd;
}

Result<UniqueFd, PlatformError> connect_store_endpoint(
    const std::filesystem::path& canonical_store) {
  TQ_ASSIGN_OR_RETURN(auto path, store_endpoint_path(canonical_store));
  return connect_endpoint(path);
}

bool is_not_running_error(const PlatformError& error) {
  return error.code == ENOENT || error.code == ECONNREFUSED;
}

}  // namespace tq::platform
