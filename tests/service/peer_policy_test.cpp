// Who the peer of a connection is, whether it is served, and how a refusal is told.
#include "rpc/peer_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorind::test {
namespace {

using quorind::kUnknownUid;
using quorind::Peer;
using quorind::PeerIsAllowed;
using quorind::PeerOf;
using quorind::RefusalLine;
using quorind::RefusalNotices;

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

TEST(PeerPolicyTest, TheUserOfAPeerIsFoundOverUnixAndLoopbackTcp) {
  UnixPair unix;
  const Peer overUnix = PeerOf(unix.fds[0]);
  EXPECT_EQ(overUnix.uid, ::geteuid());
  EXPECT_EQ(overUnix.pid, static_cast<uint32_t>(::getpid())) << "its process, over AF_UNIX";
  TcpPair tcp;
  ASSERT_GE(tcp.accepted, 0);
  const Peer overTcp = PeerOf(tcp.accepted);
  EXPECT_EQ(overTcp.uid, ::geteuid());
  EXPECT_EQ(overTcp.pid, 0u) << "TCP does not tell the process";
  EXPECT_EQ(PeerOf(-1).uid, kUnknownUid);
}

// One rule whatever the transport: the uid decides, and a user that cannot be known is served
// only when asked for.
TEST(PeerPolicyTest, OnlyRootTheServiceUserAndAllowedUidsAreServed) {
  const uid_t self = ::geteuid();
  const uid_t stranger = self + 4242;
  const struct {
    const char* name;
    uint32_t uid;
    std::vector<uid_t> allowed;
    bool allowUnknown;
    bool served;
  } cases[] = {
      {"root", 0, {}, false, true},
      {"the service's own user", self, {}, false, true},
      {"a stranger", stranger, {}, false, false},
      {"a stranger, with unknown peers allowed", stranger, {}, true, false},
      {"an allowed stranger", stranger, {stranger}, false, true},
      {"an unknown user", kUnknownUid, {kUnknownUid}, false, false},
      {"an unknown user, when asked for", kUnknownUid, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerIsAllowed(c.uid, c.allowed, c.allowUnknown), c.served);
  }
}

// A user that keeps trying is told once a minute, each user on its own.
TEST(PeerPolicyTest, EachRefusedUserIsToldAtMostOnceAMinute) {
  RefusalNotices<> notices;
  const auto start = RefusalNotices<>::Clock::now();
  EXPECT_TRUE(notices.ShouldTell(12345, start));
  EXPECT_FALSE(notices.ShouldTell(12345, start + std::chrono::seconds(59)));
  EXPECT_TRUE(notices.ShouldTell(12346, start + std::chrono::seconds(59)));
  EXPECT_TRUE(notices.ShouldTell(12345, start + std::chrono::seconds(60)));
  EXPECT_EQ(RefusalLine(12345),
            "refused uid 12345: not root, quorind's own user or an --allow-uid");
}

}  // namespace
}  // namespace quorind::test
