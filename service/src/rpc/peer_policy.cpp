#include "peer_policy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quorind {

namespace {

bool IsUnixSocket(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
         local.ss_family == AF_UNIX;
}

uint32_t UnixPeerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.uid : kUnknownUid;
}

bool IsLoopback(const sockaddr_in& address) { return ntohl(address.sin_addr.s_addr) >> 24 == 127; }

// The peer's socket is the row of /proc/net/tcp whose local end is our remote end and whose
// remote end is our local end. Addresses there are the 32-bit words as they lie in memory,
// ports in host order.
uint32_t TcpPeerUid(const sockaddr_in& local, const sockaddr_in& remote) {
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) {
    return kUnknownUid;
  }
  uint32_t uid = kUnknownUid;
  char line[256];
  while (uid == kUnknownUid && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned rowLocal = 0, rowLocalPort = 0, rowRemote = 0, rowRemotePort = 0, rowUid = 0;
    if (std::sscanf(line, " %*u: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %u", &rowLocal, &rowLocalPort,
                    &rowRemote, &rowRemotePort, &rowUid) == 5 &&
        rowLocal == remote.sin_addr.s_addr && rowLocalPort == ntohs(remote.sin_port) &&
        rowRemote == local.sin_addr.s_addr && rowRemotePort == ntohs(local.sin_port)) {
      uid = rowUid;
    }
  }
  std::fclose(table);
  return uid;
}

}  // namespace

uint32_t PeerUid(int fd) {
  if (IsUnixSocket(fd)) {
    return UnixPeerUid(fd);
  }
  sockaddr_in local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      local.sin_family != AF_INET || !IsLoopback(remote)) {
    return kUnknownUid;
  }
  return TcpPeerUid(local, remote);
}

bool PeerIsAllowed(int fd, uint32_t uid, const std::vector<uid_t>& allowed) {
  if (!IsUnixSocket(fd)) {
    return true;
  }
  return uid == 0 || uid == ::geteuid() ||
         (uid != kUnknownUid && std::find(allowed.begin(), allowed.end(), uid) != allowed.end());
}

}  // namespace quorind
