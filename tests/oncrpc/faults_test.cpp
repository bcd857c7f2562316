// The host transport when the service misbehaves or goes away: the stubs see their starting
// values, the process lives, and the next call succeeds once the service is back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "oncrpc_host.h"
#include "quorin_rpc.h"
#include "scripted_server.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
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

// The retries of a call ride out a short outage. Once one call has spent the whole budget
// without reaching the service, the next calls try once without pausing, so that releasing what an
// operation holds costs no further budget; the first call that reaches the service ends that.
TEST_F(FaultsTest, RetriesPauseForTheBudgetOnceThenFailAtOnceUntilTheServiceIsBack) {
  UseService("unix:" + SocketPath());
  const ScopedEnv retry("QUORIN_SERVICE_RETRY_MS", "300");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(150));

  ServerOptions options;
  options.unixPath = SocketPath();
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(quorin_RpcBufferAlloc(16), 0u);
  server->Stop();
  // Pausing again; the broken connection itself is reopened without a pause.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
}

// The liveness probe answers at once: it is one try, whatever the retry budget of the calls
// that retry.
TEST_F(FaultsTest, NullCallTriesOnceWithoutPausing) {
  UseService("unix:" + SocketPath());
  const ScopedEnv retry("QUORIN_SERVICE_RETRY_MS", "2000");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcNull(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(" ERR :MSG "), 0u);
  EXPECT_EQ(out.find(" ERR :MSG ", 1), std::string::npos);
  OncRpcHostDiagnosis failure{};
  EXPECT_EQ(oncrpc_host_last_failure(&failure), ONCRPC_HOST_NOT_LISTENING);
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

// Procedure 1 of the given size, answered with one 32-bit handle.
void AnswerAllocOf(ScriptedPeer& peer, uint32_t size, uint32_t handle) {
  const std::optional<ReceivedCall> call = peer.ReadCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, Words({size}));
  peer.SendRecord(SuccessReply(call->xid, {handle}));
}

// A call that went out is never sent again, since the service may have run it: a reply that comes
// too late fails the call once, within the timeout, and the next call starts on a new connection.
TEST_F(FaultsTest, LateReplyFailsTheCallOnceAndItIsNeverSentAgain) {
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "300");
  ScriptedServer server(SocketPath(), {[](ScriptedPeer& peer) {
                                         const std::optional<ReceivedCall> call = peer.ReadCall();
                                         ASSERT_TRUE(call);
                                         // Silent until the client gives up and closes.
                                         EXPECT_FALSE(peer.ReadCall());
                                         peer.SendRecord(SuccessReply(call->xid, {41}));
                                       },
                                       [](ScriptedPeer& peer) { AnswerAllocOf(peer, 17, 42); }});
  UseService(server.Address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(quorin_RpcBufferAlloc(17), 42u);
  EXPECT_EQ(server.Finish(), 2);
}

// A reply that breaks off counts as answered too late: the results that did not arrive keep their
// starting values, the process lives, and nothing is sent twice.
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
                                       [](ScriptedPeer& peer) { AnswerAllocOf(peer, 17, 42); }});
  UseService(server.Address());
  uint32_t responseHandle = 5;
  uint32_t responseSize = 6;
  EXPECT_EQ(quorin_RpcCall(3, &responseHandle, &responseSize, 1), 0);
  EXPECT_EQ(responseHandle, 5u);
  EXPECT_EQ(responseSize, 6u);
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(quorin_RpcBufferAlloc(17), 42u);
  EXPECT_EQ(server.Finish(), 3);
}

// A service whose backlog is full never accepts: connecting hangs. The call's timeout bounds the
// whole call, its retries included, not each attempt.
TEST_F(FaultsTest, TimeoutBoundsTheWholeCallWhenConnectingHangs) {
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "300");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = SocketPath();
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;  // fill the backlog, never accepted
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  UseService("unix:" + path);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  OncRpcHostDiagnosis failure{};
  EXPECT_EQ(oncrpc_host_last_failure(&failure), ONCRPC_HOST_NO_ANSWER);
  EXPECT_EQ(failure.callSent, 0);
  for (const int fd : queued) {
    close(fd);
  }
  close(listener);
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
  oncrpc_host_clear_failure();
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(quorin_RpcNull(), 0);
  OncRpcHostDiagnosis failure{};
  EXPECT_EQ(oncrpc_host_last_failure(&failure), ONCRPC_HOST_PEER_REFUSED);
  EXPECT_EQ(failure.peerUid, 65534u);
  EXPECT_EQ(std::string(failure.where), server->Address());
}

}  // namespace
}  // namespace quorin::test
