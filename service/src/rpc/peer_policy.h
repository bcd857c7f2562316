// Who is on the other end of a connection, and whether the service talks to them: one rule for
// every transport.
#ifndef QUORIND_PEER_POLICY_H_
#define QUORIND_PEER_POLICY_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/refusal_notices.h"

namespace quorind {

struct Peer {
  uint32_t uid = kUnknownUid;
  uint32_t pid = 0;  // 0 where the transport cannot tell it
};

// The process on the other end: its uid and pid from the socket's credentials over AF_UNIX; its
// uid from the kernel's record of the peer's socket for a TCP peer of this host (IPv4 or IPv6;
// one exact look-up, not a scan of every socket). A peer off this host has no socket in this
// host's tables: its user stays kUnknownUid.
Peer PeerOf(int fd);

// Root, the service's own user and the allowed uids are served, over AF_UNIX and TCP alike; a
// peer whose user cannot be known only when allowUnknownPeers says so.
bool PeerIsAllowed(uint32_t uid, const std::vector<uid_t>& allowed, bool allowUnknownPeers);

// The line that tells a refusal, with the uid.
std::string RefusalLine(uint32_t uid);

}  // namespace quorind

#endif  // QUORIND_PEER_POLICY_H_
