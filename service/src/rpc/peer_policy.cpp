/*
 * Finds the user behind a connection by the address family of its socket, and judges that uid over
 * AF_UNIX.
 */
#include "peer_policy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "socket_owner.h"

namespace quorind {

namespace {

bool IsUnixSocket(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         local.ss_family == AF_UNIX;
}

// The kernel records these credentials when the connection is made, so a peer that changes its uid
// later keeps the old one here.
uint32_t UnixPeerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.uid : kUnknownUid;
}

}  // namespace

uint32_t PeerUid(int fd) {
  if (IsUnixSocket(fd)) {
    return UnixPeerUid(fd);
  }
  // A peer off this host has no socket in this host's tables: its user stays unknown.
  const std::optional<uid_t> owner = quorin::socket_owner::TcpPeerOwner(fd);
  return owner ? *owner : kUnknownUid;
}

bool PeerIsAllowed(int fd, uint32_t uid, const std::vector<uid_t>& allowed) {
  if (!IsUnixSocket(fd)) {
    return true;
  }
  // kUnknownUid is ruled out before the list is searched, so no entry there can admit a peer whose
  // credentials could not be read.
  return uid == 0 || uid == ::geteuid() ||
         (uid != kUnknownUid && std::find(allowed.begin(), allowed.end(), uid) != allowed.end());
}

}  // namespace quorind
