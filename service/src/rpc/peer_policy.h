// Who is on the other end of a connection, and whether the service talks to them.
#ifndef QUORIND_PEER_POLICY_H_
#define QUORIND_PEER_POLICY_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "service.h"

namespace quorind {

// The uid of the process on the other end: from the socket's credentials over AF_UNIX, from the
// kernel's record of the peer's socket for a TCP peer of this host (IPv4 or IPv6; one exact
// look-up, not a scan of every socket), else kUnknownUid.
uint32_t PeerUid(int fd);

// Over AF_UNIX only root, the service's own user and the allowed uids are served; whoever
// reaches a TCP listener is (a listener off loopback was announced as unchecked).
bool PeerIsAllowed(int fd, uint32_t uid, const std::vector<uid_t>& allowed);

}  // namespace quorind

#endif  // QUORIND_PEER_POLICY_H_
