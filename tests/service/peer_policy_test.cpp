// Who the peer of a connection is, and whether it is served.
#include "peer_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorind::test {
namespace {

using quorind::kUnknownUid;
using quorind::PeerIsAllowed;
using quorind::PeerUid;

// Both ends of a loopback TCP connection: the client's socket and the one the listener accepted.
struct TcpPair {
  // The port is left at 0, so bind picks a free one and getsockname writes it back into address
  // for connect to use. One thread can connect first and accept afterwards, because the kernel
  // completes the handshake through the listen backlog.
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener, raw, length) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, raw, &length) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, raw, length) == 0) {
        accepted = ::accept(listener, nullptr, nullptr);
      }
    }
    ::close(listener);
  }
  ~TcpPair() {
    ::close(client);
    ::close(accepted);
  }
  int client = -1;
  // Stays -1 when a step of the constructor fails, which is what the tests assert on before using
  // the pair.
  int accepted = -1;
};

struct UnixPair {
  UnixPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
  ~UnixPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// The test process opens both ends of each pair itself, so the expected peer is its own effective
// uid.
TEST(PeerPolicyTest, TheUidOfAPeerIsFoundOverUnixAndLoopbackTcp) {
  UnixPair unix;
  EXPECT_EQ(PeerUid(unix.fds[0]), ::geteuid());
  TcpPair tcp;
  ASSERT_GE(tcp.accepted, 0);
  EXPECT_EQ(PeerUid(tcp.accepted), ::geteuid());
  EXPECT_EQ(PeerUid(-1), kUnknownUid);
}

TEST(PeerPolicyTest, OverUnixOnlyRootTheServiceUserAndAllowedUidsAreServed) {
  UnixPair unix;
  TcpPair tcp;
  ASSERT_GE(tcp.accepted, 0);
  const uid_t self = ::geteuid();
  // Neither root nor the service's user: uid 1000 gives 5242, and root gives 4242.
  const uid_t stranger = self + 4242;
  // The uid is passed in rather than looked up, so one process can play every user, while fd
  // decides between the Unix and the TCP rule. kUnknownUid is refused even when the allowed list
  // contains it.
  const struct {
    const char* name;
    int fd;
    uint32_t uid;
    std::vector<uid_t> allowed;
    bool served;
  } cases[] = {
      {"root", unix.fds[0], 0, {}, true},
      {"the service's own user", unix.fds[0], self, {}, true},
      {"a stranger", unix.fds[0], stranger, {}, false},
      {"an allowed stranger", unix.fds[0], stranger, {stranger}, true},
      {"an unknown user", unix.fds[0], kUnknownUid, {kUnknownUid}, false},
      {"anyone over TCP", tcp.accepted, stranger, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerIsAllowed(c.fd, c.uid, c.allowed), c.served);
  }
}

}  // namespace
}  // namespace quorind::test
