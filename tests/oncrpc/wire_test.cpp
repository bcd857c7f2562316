// The host transport's items and records against libtirpc's own decoder and encoder, over
// AF_UNIX and loopback TCP.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "echo_client.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {

// Sends typed items to the libtirpc server's echo procedure and checks both how the server decoded
// them and what came back, for each transport. The fixture starts the server and points
// QUORIN_SERVICE at it; the direct calls below it stop at chosen points of a reply, and a normal
// echo afterwards shows that the connection still works. The last tests cover the client's decode
// memory and need no server. This operator stands outside the unnamed namespace so that comparing
// whole vectors of items can find it.
bool operator==(const EchoItem& a, const EchoItem& b) {
  return a.tag == b.tag && a.value == b.value && a.bytes == b.bytes;
}

namespace {

using Transport = ServerOptions::Transport;

class WireTest : public testing::TestWithParam<Transport> {
 protected:
  // SetUp runs this with the large default; a test that wants other fragment sizes stops the
  // server and calls it again.
  void StartServer(unsigned sendSize = 1u << 20) {
    ServerOptions options;
    options.transport = GetParam();
    options.unixPath = dir_.File("s.sock");
    options.sendSize = sendSize;
    server_ = TirpcServer::Start(options);
    ASSERT_NE(server_, nullptr);
    // emplace destroys the previous setting before it makes the new one, so two settings of the
    // same variable never overlap.
    service_.emplace("QUORIN_SERVICE", server_->Address());
  }
  void SetUp() override { StartServer(); }

  // Echoes items and checks both what the server decoded and what came back.
  void ExpectEchoed(const std::vector<EchoItem>& items) {
    std::string trace;
    std::vector<EchoItem> echoed;
    ASSERT_TRUE(Echo(items, &trace, &echoed));
    // A mistake made the same way in sending and receiving would cancel out in the echo; the
    // server's own trace shows it.
    EXPECT_EQ(trace, ExpectedTrace(items));
    EXPECT_EQ(echoed, items);
  }

  TempDir dir_;
  std::unique_ptr<TirpcServer> server_;
  std::optional<ScopedEnv> service_;
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "10000"};
};

TEST_P(WireTest, EveryItemKindCrossesInNetworkOrder) {
  // 0x01020304 has four different bytes, so any swap shows. The three-byte run needs one byte of
  // padding, and the item after it is misread if that is missing.
  ExpectEchoed({U8(0), U8(0x7F), U8(0xFF), U32(0x01020304), U32(0), U32(0xFFFFFFFF),
                Opaque({'a', 'b', 'c'}), U32(0xA1B2C3D4)});
}

TEST_P(WireTest, ByteRunsArePaddedWithZerosWhateverTheirLength) {
  // A 32-bit item before and after every run, so that each padding length is followed by one.
  std::vector<EchoItem> items;
  // XDR pads to a multiple of four, so 5 bytes are followed by 3 zeros and 8 by none. The lengths
  // cover every remainder several times, first in a call each and then all in one call.
  for (size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1024}) {
    SCOPED_TRACE(length);
    ExpectEchoed({Opaque(Pattern(length, 1)), U32(0xCAFEF00D)});
    items.push_back(U32(static_cast<uint32_t>(length)));
    items.push_back(Opaque(Pattern(length, static_cast<uint8_t>(length))));
  }
  items.push_back(U8(9));
  ExpectEchoed(items);
}

TEST_P(WireTest, LongRunsTravelWithoutCopiesBothWays) {
  // Runs above the copying threshold are sent from the caller's memory and received straight
  // into the destination; more of them than the call keeps references for are copied.
  ExpectEchoed({Opaque(Pattern(200000, 3)), U32(5)});
  // These lengths need 0, 3, 2, 1, 0 and 3 bytes of padding, so padding is also checked after long
  // runs.
  ExpectEchoed({Opaque(Pattern(9000, 1)), Opaque(Pattern(9001, 2)), Opaque(Pattern(9002, 3)),
                Opaque(Pattern(9003, 4)), Opaque(Pattern(9004, 5)), Opaque(Pattern(9005, 6))});
}

TEST_P(WireTest, RepliesCutIntoManyFragmentsAreJoined) {
  // The old server has to be gone first, since the new one uses the same socket path on AF_UNIX.
  server_->Stop();
  StartServer(/*sendSize=*/400);  // libtirpc sends a fragment per 400 bytes
  // Both runs are longer than a fragment, so a single item has to be put together from several:
  // 1024 bytes need at least three.
  ExpectEchoed({Opaque(Pattern(1024, 7)), U32(1), Opaque(Pattern(5001, 8)), U8(2)});
}

TEST_P(WireTest, OneConnectionCarriesCallAfterCall) {
  for (uint32_t i = 0; i < 200; ++i) {
    // Run lengths go from 0 to 12. A byte left over from one reply would shift the start of the
    // next and fail that call.
    ExpectEchoed({U32(i), Opaque(Pattern(i % 13, static_cast<uint8_t>(i)))});
  }
}

TEST_P(WireTest, UnreadRestOfAReplyIsDropped) {
  {
    // The block ends this call's object before the echo below starts another call.
    DirectCall call(kEchoProcedure);
    ASSERT_TRUE(call.Put(Opaque(Pattern(3000))) && call.Put(U32(7)) && call.Put(End()));
    ASSERT_TRUE(call.Send());
    uint32_t traceLength = 0;
    // Reads just the first word of the reply; the trace and the echoed items stay unread, and
    // Finish must pass over them.
    ASSERT_TRUE(call.Get(&traceLength));
    EXPECT_TRUE(call.Finish());
  }
  // Succeeds only if the stream stands at the start of the next reply.
  ExpectEchoed({U32(1)});
}

TEST_P(WireTest, ReceivingPastTheEndOfAReplyFails) {
  {
    DirectCall call(0);  // the null procedure answers nothing
    ASSERT_TRUE(call.Send());
    // Known contents, so that the checks below can tell that a failed read stored nothing.
    uint32_t value = 0x5A5A5A5A;
    uint8_t bytes[4] = {9, 9, 9, 9};
    EXPECT_FALSE(call.Get(&value));
    EXPECT_FALSE(call.Get(bytes, sizeof bytes));
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_TRUE(call.Finish());
  }
  ExpectEchoed({U32(2)});
}

// The server's descriptor of the connection this process calls on.
uint32_t ServerConnection() {
  DirectCall call(kConnectionProcedure);
  uint32_t connection = 0;
  // The order matters: the number can be read once the reply is there, and Finish completes the
  // call. 0 stands for failure, which the callers check for.
  return call.Send() && call.Get(&connection) && call.Finish() ? connection : 0;
}

TEST_P(WireTest, ForkedChildOpensItsOwnConnection) {
  const uint32_t parents = ServerConnection();
  ASSERT_NE(parents, 0u);
  // Empties the stdio buffers so that the child does not inherit unwritten output.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint32_t childs = ServerConnection();
    // The server still holds the parent's connection open, so its descriptor number cannot be
    // given out again, and a different number means a different connection. _exit skips the
    // destructors and the rest of the test run, which belong to the parent.
    _exit(childs != 0 && childs != parents ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's calls and its exit must leave the parent's connection in use and unchanged.
  EXPECT_EQ(ServerConnection(), parents);
}

// One call the server turns down, and the accept status its reply must carry.
struct Refusal {
  const char* name;
  uint32_t program;
  uint32_t version;
  uint32_t procedure;
  bool badArguments;
  uint32_t acceptStatus;
};

TEST_P(WireTest, ReplyHeadersOfRefusedCallsAreFilledIn) {
  const Refusal refusals[] = {
      {"unknown procedure", kProgram, kVersion, 999, false, ONCRPC_PROC_UNAVAIL},
      {"unknown program", kProgram + 1, kVersion, 0, false, ONCRPC_PROG_UNAVAIL},
      {"unknown version", kProgram, kVersion + 1, 0, false, ONCRPC_PROG_MISMATCH},
      {"undecodable arguments", kProgram, kVersion, kEchoProcedure, true, ONCRPC_GARBAGE_ARGS},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    DirectCall call(refusal.procedure, refusal.program, refusal.version);
    if (refusal.badArguments) {
      // A tag the server does not know makes its decoding of the arguments fail.
      ASSERT_TRUE(call.Put(EchoItem{static_cast<EchoTag>(77), 0, {}}));
    }
    // Sending succeeds even for a refused call: the reply arrives as an accepted message, and the
    // refusal is in acceptStatus.
    ASSERT_TRUE(call.Send());
    EXPECT_EQ(call.reply().replyStatus, ONCRPC_MSG_ACCEPTED);
    EXPECT_EQ(call.reply().verifier.flavor, 0u);
    EXPECT_EQ(call.reply().acceptStatus, refusal.acceptStatus);
    if (refusal.acceptStatus == ONCRPC_PROG_MISMATCH) {
      // The reply gives the lowest and highest version served, and both are kVersion because the
      // server has just that one.
      EXPECT_EQ(call.reply().mismatchInfo[0], kVersion);
      EXPECT_EQ(call.reply().mismatchInfo[1], kVersion);
    }
    EXPECT_TRUE(call.Finish());
  }
  ExpectEchoed({U32(3)});
}

INSTANTIATE_TEST_SUITE_P(Sockets, WireTest, testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

TEST(DecodeMemoryTest, BlocksStayApartUntilReleasedAndAreThenReused) {
  // Nothing listens at this path; the lookup still gives a client, which is all that the memory
  // calls need.
  ScopedEnv service("QUORIN_SERVICE", "unix:/nonexistent/quorind.sock");
  OncRpcClient* client = rpc_clnt_lookup2(kProgram, kVersion, 0);
  ASSERT_NE(client, nullptr);
  // Starts from released memory, whatever earlier use of this client left behind.
  oncrpcxdr_mem_free(client);
  auto* first = static_cast<uint8_t*>(oncrpcxdr_mem_alloc(client, 5));
  auto* large = static_cast<uint8_t*>(oncrpcxdr_mem_alloc(client, 1u << 20));
  auto* last = static_cast<uint8_t*>(oncrpcxdr_mem_alloc(client, 4));
  ASSERT_TRUE(first != nullptr && large != nullptr && last != nullptr);
  // All three blocks are filled before any is checked, so an overlap would show as another block's
  // value.
  std::memset(first, 1, 5);
  std::memset(large, 2, 1u << 20);
  std::memset(last, 3, 4);
  EXPECT_EQ(first[4], 1);
  EXPECT_EQ(large[0], 2);
  EXPECT_EQ(last[0], 3);
  // The first block's odd size of 5 must not leave a later block misaligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(last) % alignof(uint32_t), 0u);
  oncrpcxdr_mem_free(client);
  // Getting the same address again shows that the release made the memory available for reuse.
  EXPECT_EQ(oncrpcxdr_mem_alloc(client, 5), first);
  oncrpcxdr_mem_free(client);
}

// On a 32-bit target, rounding a size near 4 GiB up to the alignment would wrap to a block that
// reserves nothing.
TEST(DecodeMemoryTest, SizeWhoseRoundingWrapsIsRefused) {
  if (sizeof(size_t) != 4) {
    GTEST_SKIP() << "only a 32-bit size_t can wrap here";
  }
  ScopedEnv service("QUORIN_SERVICE", "unix:/nonexistent/quorind.sock");
  OncRpcClient* client = rpc_clnt_lookup2(kProgram, kVersion, 0);
  ASSERT_NE(client, nullptr);
  // With an alignment of 8, 0xFFFFFFF9 is the first size that wraps: adding 7 gives 0x100000000,
  // which is 0 in 32 bits. 0xFFFFFFFF is the largest size that can be asked for.
  for (const uint32_t size : {0xFFFFFFF9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(oncrpcxdr_mem_alloc(client, size), nullptr);
  }
  oncrpcxdr_mem_free(client);
}

}  // namespace
}  // namespace quorin::test
