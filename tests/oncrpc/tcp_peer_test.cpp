// The host transport checks whom it talks to over TCP as it does over AF_UNIX: a loopback
// listener must run as root or as this user, and a service on another host is used only when
// the caller allows it. The check comes before the first byte of a call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "connection.h"
#include "oncrpc_host.h"
#include "other_user.h"
#include "quorin_rpc.h"
#include "test_environment.h"
#include "tirpc_server.h"
#include "user_listener.h"

namespace quorin::test {
namespace {

using oncrpc::Failure;

class TcpPeerTest : public testing::Test {
 protected:
  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "0"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

TEST_F(TcpPeerTest, ListenerOfAnotherUserGetsNoByteAndTheRefusalNamesItsUid) {
  if (!CanSwitchUser()) {
    GTEST_SKIP() << "needs root to listen as another user";
  }
  for (const bool ipv6 : {false, true}) {
    // Allowing a service on another host does not make a local stranger trusted.
    for (const char* allowRemote : {static_cast<const char*>(nullptr), "1"}) {
      SCOPED_TRACE(std::string(ipv6 ? "ipv6" : "ipv4") + (allowRemote ? ", remote allowed" : ""));
      UserListener listener(kOtherUid, ipv6);
      ASSERT_TRUE(listener.ok());
      const ScopedEnv service("QUORIN_SERVICE", listener.Address());
      const ScopedEnv allow("QUORIN_SERVICE_ALLOW_REMOTE",
                            allowRemote ? std::optional<std::string>(allowRemote) : std::nullopt);
      oncrpc_host_clear_failure();
      const uint8_t secret[16] = {0x5A};
      EXPECT_EQ(quorin_RpcBufferWrite(1, secret, sizeof secret, 0), 0u);
      OncRpcHostDiagnosis failure{};
      EXPECT_EQ(oncrpc_host_last_failure(&failure), ONCRPC_HOST_PEER_REFUSED);
      EXPECT_EQ(failure.peerUid, kOtherUid);
      EXPECT_EQ(failure.callSent, 0);
      EXPECT_EQ(std::string(failure.where), listener.Address());
      OncRpcHostDiagnosis diagnosis{};
      EXPECT_EQ(
          oncrpc_host_diagnose(listener.Address().c_str(), kProgram, kVersion, 5000, 1, &diagnosis),
          ONCRPC_HOST_PEER_REFUSED);
      EXPECT_EQ(diagnosis.peerUid, kOtherUid);
      EXPECT_EQ(listener.Stop(), 0);
    }
  }
}

TEST_F(TcpPeerTest, ListenerOfThisUserIsUsed) {
  ServerOptions options;
  options.transport = ServerOptions::Transport::kTcp;
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  const ScopedEnv service("QUORIN_SERVICE", server->Address());
  EXPECT_NE(quorin_RpcBufferAlloc(16), 0u);
  EXPECT_EQ(oncrpc_host_diagnose(server->Address().c_str(), kProgram, kVersion, 5000, 1, nullptr),
            ONCRPC_HOST_REACHABLE);
}

// No test can reach another host from here, so the rule itself stands in for that case.
TEST(TcpPeerRuleTest, OwnerLoopbackAndConsentDecide) {
  struct Case {
    std::optional<uid_t> owner;
    bool loopback;
    bool allowRemote;
    Failure::Kind verdict;
  };
  const uid_t self = geteuid();
  const uid_t stranger = self == kOtherUid ? kNobodyUid : kOtherUid;
  const Case cases[] = {
      {0, true, false, Failure::Kind::kNone},
      {self, true, false, Failure::Kind::kNone},
      {stranger, true, false, Failure::Kind::kPeerRefused},
      {stranger, false, true, Failure::Kind::kPeerRefused},  // this host, by another address
      {std::nullopt, true, true, Failure::Kind::kPeerUnknown},
      {std::nullopt, false, false, Failure::Kind::kRemote},
      {std::nullopt, false, true, Failure::Kind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "owner " << (c.owner ? std::to_string(*c.owner) : "none")
                                    << (c.loopback ? ", loopback" : ", other address")
                                    << (c.allowRemote ? ", remote allowed" : ""));
    EXPECT_EQ(oncrpc::TcpPeerVerdict(c.owner, c.loopback, c.allowRemote), c.verdict);
  }
}

}  // namespace
}  // namespace quorin::test
