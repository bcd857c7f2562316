// The rpcbind forms of QUORIN_SERVICE against the machine's rpcbind (the test command starts one
// when it can; without one these tests are skipped).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "oncrpc.h"
#include "quorin_rpc.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
namespace {

// Runs the stubs with QUORIN_SERVICE naming rpcbind instead of a server address, so that a lookup
// has to learn the TCP port from rpcbind. The fixture skips the tests when nothing accepts on
// loopback port 111 and otherwise clears the test program's registration. A test that needs a
// service then registers one itself, and the last test relies on there being none.
bool RpcbindAnswers() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(111);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

void Unregister() {
  if (netconfig* config = getnetconfigent("tcp")) {
    rpcb_unset(kProgram, kVersion, config);
    freenetconfigent(config);
  }
}

class RpcbindTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!RpcbindAnswers()) {
      GTEST_SKIP() << "rpcbind is not running";
    }
    // The tests share one program and version in the machine's rpcbind, so an entry left by an
    // earlier test could make the missing registration test find one.
    Unregister();
  }

  std::unique_ptr<TirpcServer> StartRegistered() {
    ServerOptions options;
    options.transport = ServerOptions::Transport::kTcp;
    options.registerWithRpcbind = true;
    return TirpcServer::Start(options);
  }

  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "30"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

TEST_F(RpcbindTest, RegisteredServiceIsFound) {
  const auto server = StartRegistered();
  ASSERT_NE(server, nullptr);
  for (const char* value : {"rpcbind", "rpcbind:127.0.0.1", "rpcbind:localhost"}) {
    SCOPED_TRACE(value);
    const ScopedEnv service("QUORIN_SERVICE", value);
    EXPECT_EQ(quorin_RpcNull(), 1);
    EXPECT_NE(quorin_RpcBufferAlloc(8), 0u);
  }
}

TEST_F(RpcbindTest, ServiceThatCameBackOnAnotherPortIsFoundAgain) {
  auto server = StartRegistered();
  ASSERT_NE(server, nullptr);
  const ScopedEnv service("QUORIN_SERVICE", "rpcbind");
  // Settles this thread on the first server's port, so that the last call has to get past a stale
  // answer.
  ASSERT_NE(quorin_RpcBufferAlloc(8), 0u);
  const uint16_t oldPort = server->port();
  server->Stop();
  server = StartRegistered();
  ASSERT_NE(server, nullptr);
  // On the same port the old answer would still work and the test would prove nothing.
  ASSERT_NE(server->port(), oldPort);
  EXPECT_NE(quorin_RpcBufferAlloc(8), 0u);
}

// A thread asks rpcbind at its first lookup and keeps the answer: a fresh thread asks anew.
void InNewThread(const std::function<void()>& run) { std::thread(run).join(); }

TEST_F(RpcbindTest, MissingRegistrationIsALookupFailureThatEndsTheStubsProcess) {
  const ScopedEnv service("QUORIN_SERVICE", "rpcbind");
  // This thread may still hold an answer from an earlier test, so the lookup runs in a thread that
  // has none.
  InNewThread([] {
    EXPECT_EQ(rpc_clnt_lookup2(kProgram, kVersion, 0), nullptr);
    EXPECT_EQ(quorin_RpcNull(), 0);
  });
  uint32_t word = 0;
  const std::function<void()> stubs[] = {
      [] { quorin_RpcBufferAlloc(8); },
      [] { quorin_RpcBufferFree(1); },
      [&] { quorin_RpcBufferRead(1, &word, 4, 0); },
      [&] { quorin_RpcBufferWrite(1, &word, 4, 0); },
      [&] { quorin_RpcCall(1, &word, &word, 1); },
      [] { quorin_RpcGetVersions(nullptr); },
  };
  for (const auto& stub : stubs) {
    // EXPECT_EXIT runs the statement in a child process, so a stub that exits with status 1 leaves
    // the test program running. quorin_RpcNull is not in the list because it reports the failed
    // lookup by returning 0.
    EXPECT_EXIT(InNewThread(stub), testing::ExitedWithCode(1), "");
  }
}

}  // namespace
}  // namespace quorin::test
