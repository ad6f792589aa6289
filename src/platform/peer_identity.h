// Who is at the other end of a local stream socket: the kernel's record of the
// connecting process (SO_PEERCRED, taken at connect time, so it cannot be
// forged by what the peer sends) and that process's program path. The
// endpoint admits only processes of this same user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

struct PeerInfo {
  pid_t pid = 0;  // 0 when the peer lives in another pid namespace
  uid_t uid = 0;
  // From /proc/<pid>/exe; none when it cannot be read.
  std::optional<std::filesystem::path> exe_path;
};

// The peer of connected socket `fd`.
Result<PeerInfo, PlatformError> peer_info(int fd);

// The peer of `fd` when it runs as this process's user; otherwise an error
// with code EPERM that names both uids. Nothing is read from the socket.
Result<PeerInfo, PlatformError> require_same_user_peer(int fd);

// True when the peer of connected socket `fd` has closed both directions
// (not only its sending side), so nothing written to it will be read.
bool peer_hung_up(int fd);

}  // namespace tq::platform
