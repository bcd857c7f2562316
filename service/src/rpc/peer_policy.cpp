#include "rpc/peer_policy.h"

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

}  // namespace

Peer PeerOf(int fd) {
  if (IsUnixSocket(fd)) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      return {};
    }
    return {peer.uid, static_cast<uint32_t>(peer.pid)};
  }
  const std::optional<uid_t> owner = quorin::socket_owner::TcpPeerOwner(fd);
  return {owner ? *owner : kUnknownUid, 0};
}

bool PeerIsAllowed(uint32_t uid, const std::vector<uid_t>& allowed, bool allowUnknownPeers) {
  if (uid == kUnknownUid) {
    return allowUnknownPeers;
  }
  return uid == 0 || uid == ::geteuid() ||
         std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

std::string RefusalLine(uint32_t uid) {
  if (uid == kUnknownUid) {
    return "refused a client whose user cannot be known (one of another host): not served "
           "without --allow-unknown-peers";
  }
  return "refused uid " + std::to_string(uid) + ": not root, quorind's own user or an --allow-uid";
}

}  // namespace quorind
