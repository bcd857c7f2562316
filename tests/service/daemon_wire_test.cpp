// Raw bytes on a socket: what quorind answers to calls that are odd, broken, pipelined or cut in
// fragments.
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

class DaemonWireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quorind_.Start()) << quorind_.error(); }

  QuorindProcess quorind_{Options({"--max-buffer", "65536"})};
};

// What a call that is odd or broken is answered, call by call; an empty answer means the server
// closed the connection without one.
TEST_F(DaemonWireTest, EachCallIsAnsweredAsTheProtocolSays) {
  Bytes twoFragments = Wire(CallMessage(QUORIN_RPC_PROC_NULL, {}));
  const Bytes head(twoFragments.begin(), twoFragments.begin() + 10);
  const Bytes tail(twoFragments.begin() + 10, twoFragments.end());
  const struct {
    const char* name;
    Bytes sent;
    Words answer;
  } cases[] = {
      {"null", Record(CallMessage(QUORIN_RPC_PROC_NULL, {})), Accepted(0)},
      {"unknown program", Record(Words{1, 0, 2, 7, kVersion, 0, 0, 0, 0, 0}), Accepted(1)},
      {"unknown version", Record(Words{1, 0, 2, kProgram, 1, 0, 0, 0, 0, 0}),
       Accepted(2, {kVersion, kVersion})},
      {"unknown procedure", Record(CallMessage(6, {})), Accepted(3)},
      {"missing arguments", Record(CallMessage(QUORIN_RPC_PROC_CALL, {1})), Accepted(4)},
      {"write longer than the largest buffer",
       Record(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {1, 65537, 0})), Accepted(4)},
      {"write with fewer bytes than announced",
       Record(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {1, 8, 0, 0})), Accepted(4)},
      // AUTH_SYS bodies: stamp, machine name, uid, gid, groups
      {"AUTH_SYS credential",
       Record(Words{1, 0, 2, kProgram, kVersion, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0}), Accepted(0)},
      {"broken AUTH_SYS credential",
       Record(Words{1, 0, 2, kProgram, kVersion, 0, 1, 12, 1, 4, 0, 0, 0}), Words{1, 1, 1, 1}},
      {"unknown credential flavour", Record(Words{1, 0, 2, kProgram, kVersion, 0, 9, 0, 0, 0}),
       Words{1, 1, 1, 2}},
      {"call in two fragments",
       Concat({Wire({static_cast<uint32_t>(head.size())}), head,
               Wire({0x80000000u | static_cast<uint32_t>(tail.size())}), tail}),
       Accepted(0)},
      {"RPC version 3", Record(Words{1, 0, 3, kProgram, kVersion, 0, 0, 0, 0, 0}), {}},
      {"a reply instead of a call", Record(Words{1, 1, 0, 0, 0, 0}), {}},
      {"credential over 400 bytes",
       Record(Concat({Wire({1, 0, 2, kProgram, kVersion, 0, 0, 404}), Bytes(404), Wire({0, 0})})),
       {}},
      {"record longer than the limit", Wire({0x80000000u | (65536 + 65537)}), {}},
      {"empty record", Wire({0x80000000u}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(quorind_.socketPath());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(c.sent));
    EXPECT_EQ(WithoutXid(peer.Reply()), c.answer);
  }
}

TEST_F(DaemonWireTest, PipelinedCallsAreAnsweredInOrder) {
  ScriptedPeer peer(quorind_.socketPath());
  ASSERT_TRUE(peer.connected());
  Bytes calls;
  for (uint32_t xid = 1; xid <= 100; ++xid) {
    calls = Concat({calls, Record(CallMessage(xid % 2 == 0 ? 0 : 6, {}, xid))});
  }
  ASSERT_TRUE(peer.Send(calls));
  for (uint32_t xid = 1; xid <= 100; ++xid) {
    Words reply = peer.Reply();
    ASSERT_FALSE(reply.empty()) << xid;
    EXPECT_EQ(reply[0], xid);
    EXPECT_EQ(WithoutXid(reply), Accepted(xid % 2 == 0 ? 0 : 3));
  }
}

// A call sent a byte at a time, in fragments of one byte each, is joined and answered.
TEST_F(DaemonWireTest, ACallTricklingInTinyFragmentsIsAnswered) {
  ScriptedPeer peer(quorind_.socketPath());
  ASSERT_TRUE(peer.connected());
  const Bytes body = Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_ALLOC, {64}));
  for (size_t i = 0; i < body.size(); ++i) {
    const uint32_t last = i + 1 == body.size() ? 0x80000000u : 0;
    ASSERT_TRUE(peer.Send(Concat({Wire({last | 1}), Bytes{body[i]}})));
  }
  Words reply = WithoutXid(peer.Reply());
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_NE(reply[5], 0u) << "a handle";
}

// Empty fragments hold their marks: a stream of them is a record as long as its marks, and past
// the largest record the connection is closed.
TEST(DaemonTest, EmptyFragmentsCountAgainstTheRecordLimit) {
  QuorindProcess quorind(Options({"--max-buffer", "65536"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer peer(quorind.socketPath());
  const Bytes marks(64 * 1024, 0);
  for (int i = 0; i < 4 && peer.Send(marks); ++i) {
  }
  EXPECT_TRUE(peer.ClosedByServer(std::chrono::seconds(5)));
  ScriptedPeer next(quorind.socketPath());
  EXPECT_FALSE(next.Call(QUORIN_RPC_PROC_NULL, {}).empty());
}

}  // namespace
}  // namespace quorind::test
