// Who quorind serves and what each user may hold: admission by uid over every transport, the
// refusal a user that is not served gets, sessions bound to their user, and the shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "daemon_client.h"
#include "hostile_keys.h"
#include "other_user.h"

namespace quorind::test {
namespace {

// The budget is one connection's whole share here: only a release lets anybody else in. Over TCP
// the peer's process is not known, so its buffers cannot wait for it: they go with the connection.
TEST(DaemonTest, AClosedConnectionsBuffersAreReleasedAtOnce) {
  QuorindOptions options =
      Options({"--connection-share", "100", "--uid-share", "100", "--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  constexpr u_int kLargest = 16u << 20;
  auto next = RpcClient::OverUnix(quorind.socketPath());
  {
    auto greedy = RpcClient::OverTcp(quorind.tcpPort());
    ASSERT_NE(greedy, nullptr);
    int held = 0;
    while (held < 64 && greedy->Alloc(kLargest) != 0) {
      ++held;
    }
    ASSERT_EQ(held, 8) << "a budget of eight largest buffers";
    EXPECT_EQ(next->Alloc(kLargest), 0u);
  }
  auto after = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(after, nullptr);
  // Another serving loop may see the close a moment after this connection's first call.
  u_int handle = 0;
  for (int tries = 0; handle == 0 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(tries == 0 ? 0 : 10));
    handle = after->Alloc(kLargest);
  }
  EXPECT_NE(handle, 0u) << "the closed connection's buffers are gone";
  ASSERT_EQ(quorind.Stop(), 0);
  EXPECT_THAT(quorind.stderrText(),
              ::testing::HasSubstr("buffer alloc of 16777216 bytes refused: past the buffer "
                                   "budget (holds 134217728, may hold 134217728; 134217728 of "
                                   "134217728 held in all)"));
}

// quorind serving root and a second user, uid 12345, on a socket that user can reach.
class TwoUsersTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> arguments) {
    if (!quorin::test::CanSwitchUser()) {
      GTEST_SKIP() << "needs root to act as another user";
    }
    arguments.insert(arguments.end(), {"--allow-uid", std::to_string(quorin::test::kOtherUid)});
    quorind_ = std::make_unique<QuorindProcess>(Options(arguments));
    ASSERT_EQ(::chmod(quorind_->folder().c_str(), 0711), 0);
    ASSERT_TRUE(quorind_->Start()) << quorind_->error();
  }
  // Runs body as the second user on a fresh connection: 0 when it returned true.
  int AsOtherUser(const std::function<bool(ScriptedPeer&)>& body) {
    const fs::path socket = quorind_->socketPath();
    return quorin::test::RunAsUser(quorin::test::kOtherUid, [&] {
      ScriptedPeer peer(socket);
      return peer.connected() && body(peer) ? 0 : 1;
    });
  }

  std::unique_ptr<QuorindProcess> quorind_;
};

// Another user's client, given root's session identifier, finds no such session: it can neither
// plant a key in it, nor export root's key, nor read the device's identity through it.
TEST_F(TwoUsersTest, RootsSessionDoesNotExistForAnotherUser) {
  Start({});
  ScriptedPeer root(quorind_->socketPath());
  const uint32_t session =
      Response(root.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).response).U32();
  ASSERT_EQ(
      root.Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(Bytes(16, 7))).status,
      0u);
  const struct {
    const char* name;
    uint32_t command;
    Bytes request;
  } attempts[] = {
      {"plant a key", QUORIN_COMMAND_INIT_AES_KEY,
       Request().U32(session).Bs("kek").Bs(Bytes(16, 9)).bytes()},
      {"export root's key", QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
       Request().U32(session).Bs("k").Bs("k").Bs(Bytes(12, 1)).bytes()},
      {"read the device ids", QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session).bytes()},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    EXPECT_EQ(AsOtherUser([&](ScriptedPeer& peer) {
                return peer.Run(attempt.command, attempt.request).status == QUORIND_UNKNOWN_SESSION;
              }),
              0);
  }
  EXPECT_EQ(root.Run(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
                     Request().U32(session).Bs("k").Bs("k").Bs(Bytes(12, 1)))
                .status,
            0u)
      << "root's own use goes on, and no key was planted";
  EXPECT_EQ(root.Run(QUORIN_COMMAND_CLEANUP_SESSION_KEY, Request().U32(session).Bs("kek")).status,
            QUORIND_UNKNOWN_KEY);
}

// The cap holds over either transport, and a closed session gives its place back. Root, whom
// only the total bounds, opens one beside.
TEST_F(TwoUsersTest, OneUserHoldsAtMostItsShareOfSessions) {
  Start({"--max-sessions-per-uid", "2"});
  const fs::path socket = quorind_->socketPath();
  const uint16_t port = quorind_->tcpPort();
  for (const bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "unix");
    EXPECT_EQ(quorin::test::RunAsUser(
                  quorin::test::kOtherUid,
                  [&] {
                    auto client = overTcp ? RpcClient::OverTcp(port) : RpcClient::OverUnix(socket);
                    std::vector<uint32_t> sessions;
                    for (int i = 0; client != nullptr && i < 2; ++i) {
                      const RpcClient::Answer opened =
                          client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes());
                      if (opened.status != 0) {
                        return 1;
                      }
                      sessions.push_back(Response(opened.response).U32());
                    }
                    if (client == nullptr ||
                        client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).status !=
                            QUORIND_RESOURCE_LIMIT) {
                      return 2;
                    }
                    for (const uint32_t session : sessions) {
                      if (client->Run(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(session).bytes())
                              .status != 0) {
                        return 3;
                      }
                    }
                    return 0;
                  }),
              0);
  }
  ScriptedPeer root(socket);
  EXPECT_EQ(root.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).status, 0u);
}

// Another user's connections take no more than its share of the buffer budget, and no more than
// its count of connections. Its buffers wait a grace for its process once it has gone, so root's
// allocation comes while they are held.
TEST_F(TwoUsersTest, OneUserLeavesRoomForAnother) {
  Start({"--max-connections-per-uid", "4"});
  EXPECT_EQ(AsOtherUser([&](ScriptedPeer& first) {
              std::vector<std::unique_ptr<ScriptedPeer>> more;
              for (int i = 0; i < 3; ++i) {
                more.push_back(std::make_unique<ScriptedPeer>(quorind_->socketPath()));
              }
              for (ScriptedPeer* peer : {&first, more[0].get(), more[1].get(), more[2].get()}) {
                for (int taken = 0; taken < 64; ++taken) {
                  const Words reply = peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20});
                  if (reply.size() != 6 || reply[5] == 0) {
                    break;
                  }
                }
              }
              ScriptedPeer fifth(quorind_->socketPath());
              return fifth.Call(QUORIN_RPC_PROC_NULL, {}) == Accepted(5) &&
                     fifth.ClosedByServer(std::chrono::seconds(2));
            }),
            0)
      << "past the uid's connections: SYSTEM_ERR to its first call, then closed";
  ScriptedPeer root(quorind_->socketPath());
  const Words reply = root.Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20});
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_NE(reply[5], 0u) << "root gets a buffer of 1 MiB and a connection";
}

// A user that is not served, over AF_UNIX and TCP alike, gets the rejection of ONC RPC to its
// first call (MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK) and the connection ends; quorind names the
// uid in its output without --verbose, once a minute however often it comes. Needs root, to run
// clients as other users.
TEST(DaemonTest, OnlyAllowedUsersAreServedOverEveryTransport) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to act as other users";
  }
  constexpr uid_t kAllowed = 4242;
  constexpr uid_t kStranger = 4343;
  const Words tooWeak{1, 1, 1, 5};  // REPLY, MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK
  QuorindOptions options = Options({"--allow-uid", std::to_string(kAllowed)});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ASSERT_EQ(::chmod(quorind.folder().c_str(), 0711), 0);
  for (const Transport transport : {Transport::kUnix, Transport::kTcp, Transport::kUnix}) {
    SCOPED_TRACE(transport == Transport::kUnix ? "unix" : "tcp");
    const auto nullCallAs = [&](uid_t uid) {
      return quorin::test::RunAsUser(uid, [&] {
        auto peer = transport == Transport::kUnix ? ScriptedPeer::OverUnix(quorind.socketPath())
                                                  : ScriptedPeer::OverTcp(quorind.tcpPort());
        if (peer == nullptr) {
          return 3;
        }
        const Words reply = peer->Call(QUORIN_RPC_PROC_NULL, {});
        if (reply == Accepted(0)) {
          return 0;
        }
        return reply == tooWeak && peer->ClosedByServer(std::chrono::seconds(2)) ? 1 : 2;
      });
    };
    EXPECT_EQ(nullCallAs(kAllowed), 0);
    EXPECT_EQ(nullCallAs(kStranger), 1) << "refused with AUTH_TOOWEAK, then closed";
  }
  ScriptedPeer own(quorind.socketPath());
  EXPECT_EQ(own.Call(QUORIN_RPC_PROC_NULL, {}), Accepted(0))
      << "the server's own user and root are always served";
  ASSERT_EQ(quorind.Stop(), 0);
  const std::string told = quorind.stderrText();
  const std::string line =
      "quorind: refused uid 4343: not root, quorind's own user or an --allow-uid\n";
  const size_t first = told.find(line);
  EXPECT_NE(first, std::string::npos) << told;
  EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "three refusals, told once";
}

// A refused peer that sends no call holds its connection no longer than a moment.
TEST(DaemonTest, ARefusedPeerThatSendsNothingIsClosedSoon) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  EXPECT_EQ(quorin::test::RunAsUser(
                quorin::test::kOtherUid,
                [&] {
                  auto peer = ScriptedPeer::OverTcp(quorind.tcpPort());
                  return peer != nullptr && peer->ClosedByServer(std::chrono::seconds(4)) ? 0 : 1;
                }),
            0);
}

}  // namespace
}  // namespace quorind::test
