// Why the last failed call of a thread failed, as the host transport tells it to tools: where
// nothing listens, whose peer was refused, how long an unanswered call waited, a connection that
// broke, a reply that was no reply, and a failed look-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "oncrpc_host.h"
#include "quorin_rpc.h"
#include "scripted_server.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
namespace {

class LastFailureTest : public testing::Test {
 protected:
  void SetUp() override { oncrpc_host_clear_failure(); }
  void UseService(const std::string& address) { service_.emplace("QUORIN_SERVICE", address); }
  static OncRpcHostDiagnosis LastFailure() {
    OncRpcHostDiagnosis failure{};
    oncrpc_host_last_failure(&failure);
    return failure;
  }

  TempDir dir_;
  std::optional<ScopedEnv> service_;
  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "0"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A socket file whose listener has gone.
std::string AbandonedSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
  return "unix:" + path;
}

TEST_F(LastFailureTest, NothingListeningTellsWhere) {
  struct Case {
    std::string address;
    int error;
  };
  const Case cases[] = {
      {"unix:" + dir_.File("absent.sock"), ENOENT},
      {AbandonedSocket(dir_.File("gone.sock")), ECONNREFUSED},
      {"tcp:127.0.0.1:" + std::to_string(ClosedPort()), ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    UseService(c.address);
    EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
    const OncRpcHostDiagnosis failure = LastFailure();
    EXPECT_EQ(failure.verdict, ONCRPC_HOST_NOT_LISTENING);
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.callSent, 0);
    EXPECT_EQ(std::string(failure.where), c.address);
    OncRpcHostDiagnosis diagnosis{};
    EXPECT_EQ(oncrpc_host_diagnose(c.address.c_str(), kProgram, kVersion, 5000, 1, &diagnosis),
              ONCRPC_HOST_NOT_LISTENING);
    EXPECT_EQ(std::string(diagnosis.where), c.address);
  }
}

// What the service did with a call that went out: kept silent, hung up in mid-reply, answered
// with a reply that lacks the results, or refused this user. How long each waited is told as it
// was; a refusal is a reply, so the call is not sent again.
TEST_F(LastFailureTest, CallsThatWentOutTellWhatBecameOfThem) {
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "300");
  ScriptedServer server(dir_.File("s.sock"),
                        {[](ScriptedPeer& peer) {
                           ASSERT_TRUE(peer.ReadCall());
                           EXPECT_FALSE(peer.ReadCall());  // silent until the client gives up
                         },
                         [](ScriptedPeer& peer) {
                           const std::optional<ReceivedCall> call = peer.ReadCall();
                           ASSERT_TRUE(call);
                           Bytes cut = Words({0x80000000u | 28u});
                           const Bytes body = SuccessReply(call->xid, {1});
                           cut.insert(cut.end(), body.begin(), body.begin() + 12);
                           peer.SendRaw(cut);  // then closes
                         },
                         [](ScriptedPeer& peer) {
                           // Both on this connection, which the client keeps after each.
                           std::optional<ReceivedCall> call = peer.ReadCall();
                           ASSERT_TRUE(call);
                           peer.SendRecord(SuccessReply(call->xid, {}));
                           call = peer.ReadCall();
                           ASSERT_TRUE(call);
                           // MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK.
                           peer.SendRecord(Words({call->xid, 1, 1, 1, 5}));
                           call = peer.ReadCall();  // the next call, not the refused one again
                           ASSERT_TRUE(call);
                           EXPECT_EQ(call->arguments, Words({17}));
                           peer.SendRecord(SuccessReply(call->xid, {42}));
                         }});
  UseService(server.Address());
  struct Expected {
    int verdict;
    uint32_t timeoutMs;
    uint32_t minWaitedMs;
    uint32_t maxWaitedMs;
    int error;
  };
  for (const Expected expected :
       {Expected{ONCRPC_HOST_NO_ANSWER, 300, 250, 2000, 0},
        Expected{ONCRPC_HOST_BROKEN, 0, 0, 250, 0}, Expected{ONCRPC_HOST_BAD_REPLY, 0, 0, 0, 0},
        Expected{ONCRPC_HOST_SERVICE_DENIED, 0, 0, 0, 5}}) {
    SCOPED_TRACE(expected.verdict);
    EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
    const OncRpcHostDiagnosis failure = LastFailure();
    EXPECT_EQ(failure.verdict, expected.verdict);
    EXPECT_EQ(failure.timeoutMs, expected.timeoutMs);
    EXPECT_GE(failure.waitedMs, expected.minWaitedMs);
    EXPECT_LE(failure.waitedMs, expected.maxWaitedMs);
    EXPECT_EQ(failure.error, expected.error);
    EXPECT_EQ(failure.callSent, 1);
    EXPECT_EQ(std::string(failure.where), server.Address());
  }
  EXPECT_EQ(quorin_RpcBufferAlloc(17), 42u);
  EXPECT_EQ(server.Finish(), 3);
}

TEST_F(LastFailureTest, FailedLookUpTellsTheAddress) {
  UseService("tcp:127.0.0.1");
  EXPECT_EQ(quorin_RpcNull(), 0);
  const OncRpcHostDiagnosis failure = LastFailure();
  EXPECT_EQ(failure.verdict, ONCRPC_HOST_MALFORMED);
  EXPECT_EQ(std::string(failure.where), "tcp:127.0.0.1");
}

// The releases after a failed operation may succeed; they do not hide why it failed.
TEST_F(LastFailureTest, FailureStaysUntilClearedAndBelongsToItsThread) {
  UseService("unix:" + dir_.File("absent.sock"));
  EXPECT_EQ(quorin_RpcBufferAlloc(16), 0u);
  ServerOptions options;
  options.unixPath = dir_.File("absent.sock");
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(oncrpc_host_last_failure(nullptr), ONCRPC_HOST_NOT_LISTENING);
  int otherThread = -1;
  std::thread([&] { otherThread = oncrpc_host_last_failure(nullptr); }).join();
  EXPECT_EQ(otherThread, ONCRPC_HOST_REACHABLE);
  oncrpc_host_clear_failure();
  EXPECT_EQ(oncrpc_host_last_failure(nullptr), ONCRPC_HOST_REACHABLE);
}

}  // namespace
}  // namespace quorin::test
