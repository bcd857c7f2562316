// Who calls a procedure, as the transport knows them.
#ifndef QUORIND_CLIENT_H_
#define QUORIND_CLIENT_H_

#include <cstdint>

namespace quorind {

// The uid of a client whose user the transport cannot tell (a TCP peer off loopback, say).
inline constexpr uint32_t kUnknownUid = 0xFFFFFFFF;

// connection is unique per accepted connection for the daemon's lifetime and never reused; uid
// is the peer's user, or kUnknownUid; pid is the peer's process where the transport can tell it
// (SO_PEERCRED over AF_UNIX), else 0.
struct Client {
  uint64_t connection = 0;
  uint32_t uid = kUnknownUid;
  uint32_t pid = 0;
};

}  // namespace quorind

#endif  // QUORIND_CLIENT_H_
