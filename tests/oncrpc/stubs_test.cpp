// The library's RPC stubs on the host transport against the libtirpc server: whole calls, and
// many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_client.h"
#include "quorin_rpc.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
namespace {

using Transport = ServerOptions::Transport;

// Drives the stubs through whole exchanges with a server that the fixture starts on the transport
// under test and announces through QUORIN_SERVICE. Most of the checking goes through one helper,
// which fills a request buffer on the service, has it reversed into a response buffer and reads
// that back, moving at most kWindow bytes per call. The same helper then runs on sixteen threads
// at once to show that they do not share a client. A separate test needs no server: it makes calls
// fail on purpose and checks their printed lines.
constexpr uint32_t kWindow = 1024;

class StubsTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.transport = GetParam();
    options.unixPath = dir_.File("s.sock");
    server_ = TirpcServer::Start(options);
    ASSERT_NE(server_, nullptr);
    // The address is known once the server runs, which is why service_ is an optional filled in
    // here and not a plain member.
    service_.emplace("QUORIN_SERVICE", server_->Address());
  }

  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // socket.
  TempDir dir_;
  std::unique_ptr<TirpcServer> server_;
  std::optional<ScopedEnv> service_;
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "20000"};
};

// Writes bytes window by window, runs the reverse command and reads the response back; true
// when the response is the request reversed.
bool ReverseThroughService(const Bytes& request) {
  const uint32_t size = static_cast<uint32_t>(request.size());
  const uint32_t handle = quorin_RpcBufferAlloc(size);
  if (handle == 0) {
    return false;
  }
  // The last window may be short: 3000 bytes go out as 1024, 1024 and 952. The offset is passed
  // along because each write states its own place in the buffer.
  for (uint32_t offset = 0; offset < size; offset += kWindow) {
    const uint32_t length = std::min(kWindow, size - offset);
    if (quorin_RpcBufferWrite(handle, request.data() + offset, length, offset) != length) {
      return false;
    }
  }
  uint32_t responseHandle = 0;
  uint32_t responseSize = 0;
  // The response lives in a buffer of its own with its own handle, so there are two handles to
  // free at the end.
  if (quorin_RpcCall(handle, &responseHandle, &responseSize, kReverseCommand) != 0 ||
      responseSize != size) {
    return false;
  }
  Bytes response(size);
  for (uint32_t offset = 0; offset < size; offset += kWindow) {
    const uint32_t length = std::min(kWindow, size - offset);
    if (quorin_RpcBufferRead(responseHandle, response.data() + offset, length, offset) != length) {
      return false;
    }
  }
  quorin_RpcBufferFree(responseHandle);
  quorin_RpcBufferFree(handle);
  return std::equal(request.rbegin(), request.rend(), response.begin());
}

TEST_P(StubsTest, BufferRoundTripThroughTheService) {
  // 1024 fills one window exactly, 1025 adds a second one of a single byte, and 70000 takes 69
  // windows with 368 bytes in the last.
  for (size_t size : {1, 3, 1024, 1025, 3000, 70000}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(ReverseThroughService(Pattern(size, static_cast<uint8_t>(size))));
  }
}

TEST_P(StubsTest, ReadReturnsWhatTheBufferHolds) {
  const uint32_t handle = quorin_RpcBufferAlloc(10);
  ASSERT_NE(handle, 0u);
  const Bytes data = Pattern(10, 40);
  ASSERT_EQ(quorin_RpcBufferWrite(handle, data.data(), 10, 0), 10u);
  uint8_t destination[16] = {};
  // Asks for 16 bytes from offset 4 of a 10-byte buffer: 6 are left, so 6 is the result and
  // destination[6] must keep its zero.
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination, sizeof destination, 4), 6u);
  EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), destination));
  EXPECT_EQ(destination[6], 0);
  // An offset right at the end is a read of nothing, reported as 0.
  EXPECT_EQ(quorin_RpcBufferRead(handle, destination, 4, 10), 0u);
  quorin_RpcBufferFree(handle);
}

TEST_P(StubsTest, CommandStatusAndNullAndVersions) {
  // Nonzero markers, so that the zeros checked below must have been stored by the failing call.
  uint32_t responseHandle = 0xAAAA;
  uint32_t responseSize = 0xBBBB;
  EXPECT_EQ(quorin_RpcCall(0, &responseHandle, &responseSize, 99), 1);
  EXPECT_EQ(responseHandle, 0u);
  EXPECT_EQ(responseSize, 0u);
  EXPECT_EQ(quorin_RpcNull(), 1);

  uint32_t value = 0;
  const uint32_t* list = quorin_RpcGetVersions(&value);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], kVersionList[0]);
  EXPECT_EQ(list[1], kVersionList[1]);
  EXPECT_EQ(value, kVersionValue);
  list = quorin_RpcGetVersions(nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[1], kVersionList[1]);
}

// Every thread keeps its client until all have made their calls: a thread's client goes with the
// thread, and one that had ended could hand its address on to a later thread's client.
TEST_P(StubsTest, SixteenThreadsEachOnTheirOwnConnection) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 20;
  std::atomic<int> good{0};
  std::vector<OncRpcClient*> clients(kThreads);
  std::barrier allCalled(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of clients, so the vector needs no lock.
    threads.emplace_back([t, &good, &clients, &allCalled] {
      clients[t] = rpc_clnt_lookup2(kProgram, kVersion, 0);
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Sizes run from 1 (t 0, i 0) to 2289 (t 15, i 19), so requests of one, two and three
        // windows mix across the threads.
        const size_t size = 1 + static_cast<size_t>(t * 131 + i * 17) % 2500;
        good += ReverseThroughService(Pattern(size, static_cast<uint8_t>(t + i))) ? 1 : 0;
      }
      allCalled.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(good, kThreads * kCallsPerThread);
  // std::unique drops neighbouring duplicates only, hence the sort; an unchanged end means sixteen
  // different clients.
  std::sort(clients.begin(), clients.end());
  EXPECT_EQ(std::unique(clients.begin(), clients.end()), clients.end());
}

// Each diagnostic goes out as one whole line, however many threads print at once.
TEST(StubDiagnosticsTest, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 200;
  // An address without a port makes every call fail and print its diagnostic, with no server
  // involved.
  const ScopedEnv service("QUORIN_SERVICE", "tcp:no-port");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // the one line about the address
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // This stub returns after a failed lookup, where the others would end the process.
        quorin_RpcNull();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  testing::internal::GetCapturedStderr();
  std::istringstream out(testing::internal::GetCapturedStdout());
  const std::regex whole(
      " ERR :MSG .*  :FILE libquorin/quorin/src/quorin_rpc\\.cpp:LINE [0-9]+:ARG1 1073742081:"
      "ARG2 65537:ARG3 0:");
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // The .* in the pattern could take in two diagnostics run together on one line, so the count is
  // needed too: 8 threads times 200 calls must give 1600 lines.
  EXPECT_EQ(lines, kThreads * kCallsPerThread);
}

INSTANTIATE_TEST_SUITE_P(Sockets, StubsTest, testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

}  // namespace
}  // namespace quorin::test
