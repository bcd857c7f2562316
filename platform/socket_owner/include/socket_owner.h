// Who owns a TCP socket of this host: the user whose process created it, as the kernel records
// it (a socket accepted from a listener belongs to the listener's owner, from the moment the
// connection is established). Both ends of a loopback connection are sockets of this host, so each
// end can learn who runs the other before a byte crosses: a client the listener behind its
// connection, a service the client behind an accepted one.
#ifndef QUORIN_PLATFORM_SOCKET_OWNER_H_
#define QUORIN_PLATFORM_SOCKET_OWNER_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace quorin::socket_owner {

// The owner of the established TCP socket of this host (this network namespace) whose own end
// is at local and whose peer is at remote, IPv4 or IPv6 (an IPv4-mapped IPv6 address counts as
// the IPv4 one). None when there is no such socket, or when it is not established: a connection
// not yet accepted in full, or one that is closing, carries no owner that can be trusted (the
// kernel shows such sockets as root's).
std::optional<uid_t> TcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

// The owner of the socket at the other end of the connected TCP socket fd: TcpSocketOwner of
// fd's peer address and its own address. None as above, and when fd is no connected TCP socket.
std::optional<uid_t> TcpPeerOwner(int fd);

// Where the answer comes from. TcpSocketOwner asks the kernel's socket diagnostics (netlink,
// one exact look-up) and, where netlink cannot be had (in some sandboxes and under qemu-user),
// reads /proc/net/tcp and tcp6 up to the socket's line. The tests ask each on its own.
enum class Source { kSockDiag, kProcTables };

// The answer of one source; nullopt when the source cannot be asked at all.
struct Answer {
  std::optional<uid_t> owner;
};
std::optional<Answer> AskSource(Source source, const sockaddr_storage& local,
                                const sockaddr_storage& remote);

}  // namespace quorin::socket_owner

#endif  // QUORIN_PLATFORM_SOCKET_OWNER_H_
