// Every procedure of the quorind process through raw libtirpc clients, over AF_UNIX and loopback
// TCP: answers, bounds, real cryptography, one connection's buffers out of another's reach, and
// the --verbose log.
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

class DaemonProceduresTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quorind_.Start()) << quorind_.error();
    client_ = GetParam() == Transport::kUnix ? RpcClient::OverUnix(quorind_.socketPath())
                                             : RpcClient::OverTcp(quorind_.tcpPort());
    ASSERT_NE(client_, nullptr);
  }

  QuorindProcess quorind_{Options()};
  std::unique_ptr<RpcClient> client_;
};

TEST_P(DaemonProceduresTest, NullAndVersionsAnswer) {
  EXPECT_TRUE(client_->Null());
  VersionsResult asked = client_->Versions(1);
  EXPECT_THAT(asked.versions, ::testing::ElementsAre(kVersion));
  EXPECT_EQ(asked.present, 1u);
  EXPECT_EQ(asked.value, kVersion);
  VersionsResult plain = client_->Versions(0);
  EXPECT_THAT(plain.versions, ::testing::ElementsAre(kVersion));
  EXPECT_EQ(plain.present, 0u);
}

TEST_P(DaemonProceduresTest, BufferProceduresKeepTheirBounds) {
  const u_int handle = client_->Alloc(10);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(client_->Alloc(0), 0u);
  EXPECT_EQ(client_->Write(handle, Bytes{1, 2, 3}, 8), 0u) << "past the end";
  EXPECT_EQ(client_->Write(handle, Bytes{1, 2, 3}, 7), 3u);
  EXPECT_EQ(client_->Read(handle, 1024, 6), (Bytes{0, 1, 2, 3}));
  EXPECT_TRUE(client_->Read(handle + 1000, 4, 0).empty());
  EXPECT_EQ(client_->Write(handle + 1000, Bytes{1}, 0), 0u);
  client_->Free(handle);
  client_->Free(handle);
  EXPECT_TRUE(client_->Read(handle, 4, 0).empty());
}

TEST_P(DaemonProceduresTest, ACommandRunsOnChunkedBuffersWithRealCryptography) {
  RpcClient::Answer opened = client_->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(7).bytes());
  ASSERT_EQ(opened.status, 0u);
  const uint32_t session = Response(opened.response).U32();
  const Bytes key = RandomBytes(16);
  const Bytes iv = RandomBytes(16);
  const Bytes data = RandomBytes(3000);
  ASSERT_EQ(
      client_->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(key)).status, 0u);
  RpcClient::Answer encrypted = client_->Run(QUORIN_COMMAND_AES_ENCRYPT,
                                             Request().U32(session).Bs("k").Bs(iv).Bs(data).U32(0));
  ASSERT_EQ(encrypted.status, 0u);
  EXPECT_EQ(Response(encrypted.response).Bs(),
            EvpCipher(EVP_aes_128_cbc(), true, key, iv, data, true));
  EXPECT_EQ(client_
                ->Run(QUORIN_COMMAND_AES_ENCRYPT,
                      Request().U32(session + 1).Bs("k").Bs(iv).Bs(data).U32(0))
                .status,
            QUORIND_UNKNOWN_SESSION);
  EXPECT_EQ(client_->Command(0, QUORIN_COMMAND_VERIFY).status, 0u);
  EXPECT_EQ(client_->Command(0, 11).status, QUORIND_UNKNOWN_COMMAND);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, DaemonProceduresTest,
                         ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const auto& info) {
                           return info.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

TEST(DaemonTest, AllocAboveMaxBufferIsRefused) {
  QuorindProcess quorind(Options({"--max-buffer", "4096"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Alloc(4097), 0u);
  EXPECT_NE(client->Alloc(4096), 0u);
}

// A second connection that guesses handles around the first one's finds none of them.
TEST(DaemonTest, AnotherConnectionsBuffersAreOutOfReach) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto owner = RpcClient::OverUnix(quorind.socketPath());
  auto intruder = RpcClient::OverTcp(quorind.tcpPort());
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(intruder, nullptr);
  const uint32_t session =
      Response(owner->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  const Bytes setKey = Request().U32(session).Bs("k").Bs(Bytes(16, 0xAB)).bytes();
  const u_int handle = owner->Alloc(static_cast<u_int>(setKey.size()));
  ASSERT_EQ(owner->Write(handle, setKey, 0), setKey.size());
  for (u_int guess = handle - 64; guess != handle + 64; ++guess) {
    EXPECT_TRUE(intruder->Read(guess, 1024, 0).empty()) << guess;
    EXPECT_EQ(intruder->Write(guess, Bytes{0}, 0), 0u) << guess;
    intruder->Free(guess);
  }
  EXPECT_EQ(intruder->Command(handle, QUORIN_COMMAND_INIT_AES_KEY).status, QUORIND_UNKNOWN_BUFFER)
      << "nothing ran";
  EXPECT_EQ(owner->Read(handle, 1024, 0), setKey) << "the buffer is whole and still there";
  EXPECT_EQ(owner->Command(handle, QUORIN_COMMAND_INIT_AES_KEY).status, 0u);
}

TEST(DaemonTest, VerboseLogsOneLinePerCommandWithoutKeyMaterial) {
  QuorindOptions options = Options({"--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  const uint32_t session =
      Response(client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  const Bytes key(16, 0xAB);
  ASSERT_EQ(client->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(key)).status,
            0u);
  ASSERT_EQ(client->Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session ^ 1).bytes()).status,
            QUORIND_UNKNOWN_SESSION);
  ASSERT_EQ(quorind.Stop(), 0);

  char sessionText[16];
  std::snprintf(sessionText, sizeof sessionText, "0x%08x", session);
  const std::string log = quorind.stderrText();
  EXPECT_THAT(
      log, ::testing::ContainsRegex("quorind: command 8 \\(session-open\\) session " +
                                    std::string(sessionText) + " status 0 \\(ok\\) [0-9]+ us\n"));
  EXPECT_THAT(
      log, ::testing::ContainsRegex("quorind: command 20 \\(init-aes-key\\) session " +
                                    std::string(sessionText) + " status 0 \\(ok\\) [0-9]+ us\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("status 3 (unknown-session)"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("abab")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ABAB")));
}

}  // namespace
}  // namespace quorind::test
