// The host transport when the service misbehaves or goes away: the stubs see their starting
// values, the process lives, and the next call succeeds once the service is back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "quorin_rpc.h"
#include "scripted_server.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin_test {
namespace {

using Transport = ServerOptions::Transport;
using std::chrono::milliseconds;

// Procedure 1 answers one 32-bit handle.
void AnswerAlloc(ScriptedPeer& peer, uint32_t handle) {
  const std::optional<ReceivedCall> call = peer.ReadCall();
  if (call) {
    peer.SendRecord(SuccessReply(call->xid, {handle}));
  }
}

class FaultsTest : public testing::Test {
 protected:
  std::string SocketPath() const { return dir_.File("s.sock"); }
  void UseService(const std::string& address) { service_.emplace("QUORIN_SERVICE", address); }

  TempDir dir_;
  std::optional<ScopedEnv> service_;
  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "0"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

TEST_F(FaultsTest, AbsentServiceYieldsStartingValuesAndTheNextCallSucceedsOnceItIsBack) {
  UseService("unix:" + SocketPath());
  uint32_t responseHandle = 5;
  uint32_t responseSize = 6;
  uint8_t destination[4] = {};
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(quorin_RpcBufferWrite(1, destination, 4, 0), 0u);
  EXPECT_EQ(quorin_RpcBufferRead(1, destination, 4, 0), 0u);
  EXPECT_EQ(quorin_RpcCall(1, &responseHandle, &responseSize, 1), -1);
  EXPECT_EQ(responseHandle, 5u);
  EXPECT_EQ(responseSize, 6u);
  EXPECT_EQ(quorin_RpcGetVersions(nullptr), nullptr);
  EXPECT_EQ(quorin_RpcNull(), 0);

  ServerOptions options;
  options.unixPath = SocketPath();
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(quorin_RpcBufferAlloc(16), 0u);
}

TEST_F(FaultsTest, RetriesOfAnUnreachableServicePauseForTheRetryBudget) {
  UseService("unix:" + SocketPath());
  const ScopedEnv retry("QUORIN_SERVICE_RETRY_MS", "300");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

TEST_F(FaultsTest, ServiceRestartedBetweenCallsIsReachedAgain) {
  for (const Transport transport : {Transport::kUnix, Transport::kTcp}) {
    SCOPED_TRACE(transport == Transport::kUnix ? "unix" : "tcp");
    ServerOptions options;
    options.transport = transport;
    options.unixPath = SocketPath();
    auto server = TirpcServer::Start(options);
    ASSERT_NE(server, nullptr);
    UseService(server->Address());
    ASSERT_NE(quorin_RpcBufferAlloc(16), 0u);
    server->Stop();
    options.tcpPort = server->port();
    server = TirpcServer::Start(options);
    ASSERT_NE(server, nullptr);
    EXPECT_NE(quorin_RpcBufferAlloc(16), 0u);
    EXPECT_EQ(quorin_RpcNull(), 1);
  }
}

TEST_F(FaultsTest, ReplyToAnotherCallIsDropped) {
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                          const std::optional<ReceivedCall> call = peer.ReadCall();
                          ASSERT_TRUE(call);
                          // A stale reply in two fragments, then the right one.
                          peer.SendRecord(SuccessReply(call->xid - 1, {41}), {8});
                          peer.SendRecord(SuccessReply(call->xid, {42}));
                          AnswerAlloc(peer, 43);
                        }});
  UseService(server.Address());
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 42u);
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 43u);
  EXPECT_EQ(server.Finish(), 1);
}

TEST_F(FaultsTest, FragmentsMayEndAnywhereEvenEmpty) {
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                          const std::optional<ReceivedCall> call = peer.ReadCall();
                          ASSERT_TRUE(call);
                          const Bytes body = SuccessReply(call->xid, {0, 7, 9});
                          std::vector<size_t> ends;
                          for (size_t end = 1; end < body.size(); ++end) {
                            ends.insert(ends.end(), end % 5 == 0 ? 2 : 1, end);
                          }
                          peer.SendRecord(body, ends);
                        }});
  UseService(server.Address());
  uint32_t responseHandle = 0;
  uint32_t responseSize = 0;
  EXPECT_EQ(quorin_RpcCall(3, &responseHandle, &responseSize, 1), 0);
  EXPECT_EQ(responseHandle, 7u);
  EXPECT_EQ(responseSize, 9u);
}

TEST_F(FaultsTest, LateReplyTimesOutAndTheCallIsSentAgain) {
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "300");
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                                         const std::optional<ReceivedCall> call = peer.ReadCall();
                                         ASSERT_TRUE(call);
                                         // Silent until the client gives up and closes.
                                         EXPECT_FALSE(peer.ReadCall());
                                         peer.SendRecord(SuccessReply(call->xid, {41}));
                                       },
                                       [](ScriptedPeer& peer) { AnswerAlloc(peer, 42); }});
  UseService(server.Address());
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 42u);
  EXPECT_EQ(server.Finish(), 2);
}

TEST_F(FaultsTest, ServiceClosingMidReplyLeavesStartingValuesAndTheProcessLives) {
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                                         // The header and the status, then nothing.
                                         const std::optional<ReceivedCall> call = peer.ReadCall();
                                         ASSERT_TRUE(call);
                                         const Bytes body = SuccessReply(call->xid, {0, 7, 9});
                                         Bytes mark = Words({0x80000000u | 36u});
                                         mark.insert(mark.end(), body.begin(), body.end() - 8);
                                         peer.SendRaw(mark);
                                       },
                                       [](ScriptedPeer& peer) {
                                         // Closes in the middle of the reply header.
                                         const std::optional<ReceivedCall> call = peer.ReadCall();
                                         ASSERT_TRUE(call);
                                         const Bytes body = SuccessReply(call->xid, {1});
                                         Bytes mark = Words({0x80000000u | 28u});
                                         mark.insert(mark.end(), body.begin(), body.begin() + 10);
                                         peer.SendRaw(mark);
                                       },
                                       [](ScriptedPeer& peer) { AnswerAlloc(peer, 42); }});
  UseService(server.Address());
  uint32_t responseHandle = 5;
  uint32_t responseSize = 6;
  EXPECT_EQ(quorin_RpcCall(3, &responseHandle, &responseSize, 1), 0);
  EXPECT_EQ(responseHandle, 5u);
  EXPECT_EQ(responseSize, 6u);
  // The broken header makes the send fail: the stub sends the call again.
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 42u);
  EXPECT_EQ(server.Finish(), 3);
}

TEST_F(FaultsTest, ReadReplyClaimingMoreThanAskedIsNotStored) {
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                          const std::optional<ReceivedCall> call = peer.ReadCall();
                          ASSERT_TRUE(call);
                          Bytes body = SuccessReply(call->xid, {8});
                          const Bytes bytes = Words({0x01020304, 0x05060708});
                          body.insert(body.end(), bytes.begin(), bytes.end());
                          peer.SendRecord(body);
                          AnswerAlloc(peer, 42);
                        }});
  UseService(server.Address());
  uint8_t destination[8] = {};
  EXPECT_EQ(quorin_RpcBufferRead(1, destination, 4, 0), 0u);
  EXPECT_EQ(destination[4], 0);
  // The unread rest was dropped: the next reply is read from its start.
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 42u);
}

TEST_F(FaultsTest, ServiceOfAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to serve from another user";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ServerOptions options;
  options.unixPath = SocketPath();
  options.runAs = 65534;
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  UseService(server->Address());
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(quorin_RpcNull(), 0);
}

}  // namespace
}  // namespace quorin_test
