// Who owns the other end of a loopback TCP connection, as both the host transport (the listener
// behind its connection) and quorind (the client behind an accepted one) ask it.
#include "socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "other_user.h"
#include "user_listener.h"

namespace quorin::test {
namespace {

using socket_owner::Source;

sockaddr_storage Loopback(int family, uint16_t port, bool mapped = false) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return address;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  if (mapped) {
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
  } else {
    in6.sin6_addr = in6addr_loopback;
  }
  return address;
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int ConnectTo(const sockaddr_storage& address) {
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Ends {
  sockaddr_storage own{};
  sockaddr_storage peer{};
};

Ends EndsOf(int fd) {
  Ends ends;
  socklen_t length = sizeof ends.own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ends.own), &length);
  length = sizeof ends.peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length);
  return ends;
}

// Asks each source that can be asked here (netlink is missing under qemu-user) for the owner of
// the socket at the other end of fd; at least one must answer.
void ExpectEverySourceSays(int fd, std::optional<uid_t> owner) {
  const Ends ends = EndsOf(fd);
  int answered = 0;
  for (const Source source : {Source::kSockDiag, Source::kProcTables}) {
    SCOPED_TRACE(source == Source::kSockDiag ? "sock_diag" : "/proc/net");
    const auto answer = socket_owner::AskSource(source, ends.peer, ends.own);
    if (answer) {
      ++answered;
      EXPECT_EQ(answer->owner, owner);
    }
  }
  EXPECT_GT(answered, 0);
}

std::vector<uid_t> Users() {
  std::vector<uid_t> users = {geteuid()};
  if (CanSwitchUser()) {
    users.push_back(kOtherUid);
  }
  return users;
}

TEST(SocketOwnerTest, TheListenerBehindAConnectionIsItsOwner) {
  struct Way {
    const char* name;
    bool ipv6Listener;
    int clientFamily;
    bool mapped;
  };
  const Way ways[] = {{"ipv4", false, AF_INET, false},
                      {"ipv6", true, AF_INET6, false},
                      {"ipv4 listener, ipv4-mapped client", false, AF_INET6, true}};
  for (const uid_t user : Users()) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", uid " + std::to_string(user));
      UserListener listener(user, way.ipv6Listener);
      ASSERT_TRUE(listener.ok());
      const int fd = ConnectTo(Loopback(way.clientFamily, listener.port(), way.mapped));
      ASSERT_GE(fd, 0);
      EXPECT_EQ(socket_owner::TcpPeerOwner(fd), user);
      ExpectEverySourceSays(fd, user);
      close(fd);
    }
  }
}

TEST(SocketOwnerTest, NoSuchSocketHasNoOwner) {
  UserListener listener(geteuid());
  ASSERT_TRUE(listener.ok());
  // The listener's own address with a port no connection uses.
  const sockaddr_storage local = Loopback(AF_INET, listener.port());
  const sockaddr_storage remote = Loopback(AF_INET, 1);
  EXPECT_EQ(socket_owner::TcpSocketOwner(local, remote), std::nullopt);
  EXPECT_EQ(socket_owner::TcpPeerOwner(STDIN_FILENO), std::nullopt);
}

// What quorind asks: the client behind an accepted connection. A client that has closed its end
// leaves a socket that the kernel shows as root's; it must not count as root.
TEST(SocketOwnerTest, TheClientBehindAnAcceptedConnectionIsItsOwnerUntilItCloses) {
  if (!CanSwitchUser()) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address = Loopback(AF_INET, 0);
  socklen_t length = sizeof(sockaddr_in);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int closeNow[2];
  ASSERT_EQ(pipe(closeNow), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(closeNow[1]);
    char go = 0;
    const int fd = BecomeUser(kOtherUid) ? ConnectTo(address) : -1;
    _exit(fd >= 0 && read(closeNow[0], &go, 1) >= 0 ? 0 : 1);  // the exit closes fd
  }
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(socket_owner::TcpPeerOwner(accepted), kOtherUid);
  ExpectEverySourceSays(accepted, kOtherUid);
  close(closeNow[1]);
  char byte = 0;
  EXPECT_EQ(recv(accepted, &byte, 1, 0), 0);  // the client's close has arrived
  EXPECT_EQ(socket_owner::TcpPeerOwner(accepted), std::nullopt);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  close(accepted);
  close(listener);
  close(closeNow[0]);
}

}  // namespace
}  // namespace quorin::test
