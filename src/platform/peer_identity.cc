/*
 * Reads the credentials the kernel holds for a connected socket and turns them into a PeerInfo.
 * require_same_user_peer() compares the uid first and looks up the program path only for a peer
 * that passes, while peer_info() reports whoever is there.
 */
#include "platform/peer_identity.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/identity.h"

namespace tq::platform {
namespace {

Result<ucred, PlatformError> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return make_err(last_os_error());
  }
  if (length != sizeof cred) {
    return make_err(os_error_with_message(EPROTO, "the socket reported no peer credentials"));
  }
  return cred;
}

PeerInfo info_of(const ucred& cred) {
  PeerInfo info;
  info.pid = cred.pid;
  info.uid = cred.uid;
  // Looked up now, not at connect time, so a peer that has ended gives none.
  info.exe_path = process_exe_path(cred.pid);
  return info;
}

}  // namespace

Result<PeerInfo, PlatformError> peer_info(int fd) {
  TQ_ASSIGN_OR_RETURN(ucred cred, peer_credentials(fd));
  return info_of(cred);
}

Result<PeerInfo, PlatformError> require_same_user_peer(int fd) {
  TQ_ASSIGN_OR_RETURN(ucred cred, peer_credentials(fd));
  if (cred.uid != current_uid()) {
    return make_err(os_error_with_message(
        EPERM, "the peer runs as uid " + std::to_string(cred.uid) + ", not as this user (uid " +
                   current_user_id_text() + ")"));
  }
  return info_of(cred);
}

bool peer_hung_up(int fd) {
  // POLLHUP and POLLERR are reported whatever events are asked for, and the zero timeout makes
  // this a check that does not wait.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace tq::platform
