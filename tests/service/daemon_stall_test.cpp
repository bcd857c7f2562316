// Peers that would hold up the others, each beside a probe of another client: half-sent records,
// unread replies, peers that leave, long commands, idle connections.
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

// Generous: the server answers in well under a millisecond when nothing holds it.
constexpr auto kProbeBound = std::chrono::seconds(2);
constexpr auto kProbeDuration = std::chrono::seconds(2);

// Record marks that promise more than follows: the server keeps the part that came and serves
// everyone else meanwhile, then answers the record once it is complete.
TEST(DaemonTest, HalfSentRecordsStallNobody) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  const uint32_t length = 1u << 20;
  const Bytes record = Record(
      Concat({Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {0, length, 0})), Bytes(length)}));
  const size_t half = 12 + length / 2;
  std::vector<std::unique_ptr<ScriptedPeer>> attackers;
  for (int i = 0; i < 5; ++i) {
    attackers.push_back(std::make_unique<ScriptedPeer>(quorind.socketPath()));
    ASSERT_TRUE(attackers.back()->connected());
    ASSERT_TRUE(attackers.back()->Send(Bytes(record.begin(), record.begin() + half)));
  }
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  ASSERT_TRUE(attackers[0]->Send(Bytes(record.begin() + half, record.end())));
  EXPECT_EQ(WithoutXid(attackers[0]->Reply()), Accepted(0, {0})) << "no buffer 0: 0 stored";
}

// Peers that send calls and never read the replies hold up nobody: their replies wait in their
// own queues, past the queue's bound nothing more of them is answered, and a peer that leaves
// them unread past the record timeout is closed.
TEST(DaemonTest, PeersThatNeverReadStallNobodyAndAreClosed) {
  QuorindProcess quorind(Options({"--record-timeout", "2"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  const uint32_t size = 16384;
  std::vector<std::unique_ptr<ScriptedPeer>> attackers;
  for (int i = 0; i < 10; ++i) {
    auto& attacker = attackers.emplace_back(std::make_unique<ScriptedPeer>(quorind.socketPath()));
    ASSERT_TRUE(attacker->connected());
    ASSERT_TRUE(attacker->Send(Record(CallMessage(QUORIN_RPC_PROC_BUFFER_ALLOC, {size}))));
    const Words allocated = WithoutXid(attacker->Reply());
    ASSERT_EQ(allocated.size(), 6u);
    Bytes reads;
    for (uint32_t xid = 1; xid <= 200; ++xid) {
      reads = Concat(
          {reads, Record(CallMessage(QUORIN_RPC_PROC_BUFFER_READ, {allocated[5], size, 0}, xid))});
    }
    ASSERT_TRUE(attacker->Send(reads));
  }
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the record timeout, unread
  for (auto& attacker : attackers) {
    EXPECT_TRUE(attacker->ClosedByServer(std::chrono::seconds(10)));
  }
}

// A raw call of procedure 3 for a large read, whose caller leaves before the reply.
TEST(DaemonTest, APeerThatLeavesBeforeItsReplyDoesNotEndTheServer) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  const u_int handle = client->Alloc(4u << 20);
  ASSERT_NE(handle, 0u);
  for (int round = 0; round < 3; ++round) {
    ScriptedPeer leaving(quorind.socketPath());
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(
        leaving.Send(Record(CallMessage(QUORIN_RPC_PROC_BUFFER_READ, {handle, 4u << 20, 0}, 99))));
  }
  EXPECT_TRUE(client->Null());
  EXPECT_TRUE(quorind.running());
}

// Commands run off the serving loops: one connection's pipelined derivations, each longer than
// the probe's bound on a slow build, hold up neither another client's calls nor its commands
// (with three workers, one user may have two at work).
TEST(DaemonTest, ALongCommandStallsNobody) {
  QuorindProcess quorind(Options({"--workers", "3"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer busy(quorind.socketPath());
  const ScriptedPeer::Answer opened = busy.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  ASSERT_EQ(opened.status, 0u);
  const Bytes derive = Request()
                           .U32(Response(opened.response).U32())
                           .Bs("k")
                           .Bs("app")
                           .U32(1'000'000)
                           .Bs("info")
                           .bytes();
  const Words allocated =
      busy.Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {static_cast<uint32_t>(derive.size())});
  ASSERT_EQ(allocated.size(), 6u);
  const uint32_t handle = allocated[5];
  ASSERT_TRUE(busy.Send(
      Record(Concat({Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE,
                                      {handle, static_cast<uint32_t>(derive.size()), 0}, 2)),
                     derive, Bytes((4 - derive.size() % 4) % 4, 0)}))));
  ASSERT_FALSE(busy.Reply().empty());
  Bytes pipelined;
  for (uint32_t xid = 10; xid < 18; ++xid) {
    pipelined =
        Concat({pipelined, Record(CallMessage(QUORIN_RPC_PROC_CALL,
                                              {handle, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY}, xid))});
  }
  ASSERT_TRUE(busy.Send(pipelined));
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  ScriptedPeer other(quorind.socketPath());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(other.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).status, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kProbeBound)
      << "a command of another client finds a worker";
  const Words first = busy.Reply(std::chrono::seconds(120));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], 10u) << "a connection's calls are answered in the order it sent them";
}

// A connection idle past --idle-timeout, and one whose record stays unfinished past
// --record-timeout, is closed; one that keeps talking is not.
TEST(DaemonTest, IdleConnectionsAndUnfinishedRecordsTimeOut) {
  QuorindOptions options = Options({"--idle-timeout", "2", "--record-timeout", "1", "--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer idle(quorind.socketPath());
  ASSERT_FALSE(idle.Call(QUORIN_RPC_PROC_NULL, {}).empty());
  ScriptedPeer unfinished(quorind.socketPath());
  const Bytes call = Record(CallMessage(QUORIN_RPC_PROC_NULL, {}));
  ASSERT_TRUE(unfinished.Send(Bytes(call.begin(), call.begin() + 10)));
  ScriptedPeer talking(quorind.socketPath());
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(talking.Call(QUORIN_RPC_PROC_NULL, {}).empty()) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(unfinished.ClosedByServer(std::chrono::seconds(1)));
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(2)));
  ASSERT_EQ(quorind.Stop(), 0);
  const std::string log = quorind.stderrText();
  EXPECT_THAT(log,
              ::testing::HasSubstr("closed: a record left unfinished past the record timeout"));
  EXPECT_THAT(log, ::testing::HasSubstr("closed: idle past the idle timeout"));
}

// Only RSA keys are decoded: a DSA key whose public value would take seconds to compute is
// refused at once, and so is DER larger than an RSA-4096 key.
TEST(DaemonTest, AKeyOfAnotherTypeIsRefusedAtOnce) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer client(quorind.socketPath());
  const ScriptedPeer::Answer opened = client.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  ASSERT_EQ(opened.status, 0u);
  const uint32_t session = Response(opened.response).U32();
  std::atomic<bool> done{false};
  std::thread keys([&] {
    for (const size_t primeBytes : {1000u, 3400u}) {
      SCOPED_TRACE(primeBytes);
      const ScriptedPeer::Answer answer =
          client.Run(QUORIN_COMMAND_INIT_RSA_KEY,
                     Request().U32(session).Bs("k").Bs(CraftedDsaKeyDer(primeBytes)), 1024,
                     std::chrono::seconds(120));
      EXPECT_EQ(answer.status, QUORIND_WRONG_KEY);
    }
    done = true;
  });
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  keys.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorind::test
