// quorind as an ONC RPC server that rpcinfo and rpcbind, which no one here wrote, understand:
// pinged by universal address over loopback TCP and over its AF_UNIX socket, and found through
// rpcbind once it registered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "common_quorin_api.h"
#include "e2e_support.h"
#include "quorin_protocol.h"

namespace quorin::interop {
namespace {

using quorin::e2e::PrivateService;
using quorin::e2e::ServiceTest;
using quorin::e2e::TcpService;

// rpcinfo takes and shows the numbers in decimal.
const std::string kProgram = std::to_string(QUORIN_RPC_PROG);
const std::string kVersion = std::to_string(QUORIN_RPC_VERS);
const std::string kReady = "program " + kProgram + " version " + kVersion + " ready and waiting";
constexpr milliseconds kRpcinfoTimeout{10000};

using RpcinfoTest = ServiceTest<TcpService>;

// The universal address of RFC 5665: the IPv4 address, then the port's high and low byte.
std::string UniversalAddress(uint16_t port) {
  return "127.0.0.1." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

void ExpectPingAnswered(const std::vector<std::string>& arguments) {
  const Finished ping = RunProgram(arguments, kRpcinfoTimeout);
  EXPECT_EQ(ping.status, 0) << Describe(arguments, ping);
  EXPECT_NE(ping.out.find(kReady), std::string::npos) << Describe(arguments, ping);
}

TEST_F(RpcinfoTest, PingsByUniversalAddressOverLoopbackTcp) {
  ExpectPingAnswered({"rpcinfo", "-a", UniversalAddress(service().process().tcpPort()), "-T", "tcp",
                      kProgram, kVersion});
}

TEST_F(RpcinfoTest, PingsOverTheLocalSocket) {
  ExpectPingAnswered({"rpcinfo", "-a", service().process().socketPath().string(), "-T", "local",
                      kProgram, kVersion});
}

// Whether rpcbind's table, as `rpcinfo HOST` prints it, has the program on TCP at this universal
// address. rpcinfo runs a ten-digit program into its version column, so the line is matched by
// its start and its words.
bool ListsTcpEntry(const std::string& table, const std::string& universalAddress) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    const std::vector<std::string> found{std::istream_iterator<std::string>(words),
                                         std::istream_iterator<std::string>()};
    if (!found.empty() && found[0].starts_with(kProgram) &&
        std::ranges::find(found, "tcp") != found.end() &&
        std::ranges::find(found, universalAddress) != found.end()) {
      return true;
    }
  }
  return false;
}

bool RpcbindAnswers() {
  return RunProgram({"rpcinfo", "-T", "tcp", "127.0.0.1", "100000", "4"}, kRpcinfoTimeout).status ==
         0;
}

// The rpcbind that runs (the test command starts one), or else one started for the test alone,
// which needs root (it binds port 111).
class Rpcbind {
 public:
  explicit Rpcbind(const std::filesystem::path& folder) : process_(folder) {}
  ~Rpcbind() { process_.Stop(SIGTERM, milliseconds(5000)); }

  enum class State { kAnswering, kImpossible, kFailed };
  State Ensure() {
    if (RpcbindAnswers()) {
      return State::kAnswering;
    }
    if (::geteuid() != 0) {
      return State::kImpossible;
    }
    if (!process_.Start({"rpcbind", "-f"})) {
      return State::kFailed;
    }
    for (int attempt = 0; attempt < 100 && process_.running(); ++attempt) {
      if (RpcbindAnswers()) {
        return State::kAnswering;
      }
      ::usleep(50 * 1000);
    }
    return State::kFailed;
  }
  std::string output() const { return process_.output(); }

 private:
  BackgroundProcess process_;
};

TEST(RpcbindInteropTest, FindsQuorindRegisteredWithIt) {
  quorin::test::TempDir folder;
  Rpcbind rpcbind(folder.path());
  switch (rpcbind.Ensure()) {
    case Rpcbind::State::kAnswering:
      break;
    case Rpcbind::State::kImpossible:
      GTEST_SKIP() << "no rpcbind answers on 127.0.0.1 and only root may start one";
    case Rpcbind::State::kFailed:
      FAIL() << "rpcbind did not come up:\n" << rpcbind.output();
  }
  quorind::test::QuorindOptions options = TcpService::Options();
  options.arguments = {"--register"};
  PrivateService service(options);
  ASSERT_TRUE(service.started()) << service.error();

  ExpectPingAnswered({"rpcinfo", "-T", "tcp", "127.0.0.1", kProgram, kVersion});
  const std::vector<std::string> table = {"rpcinfo", "127.0.0.1"};
  const Finished listed = RunProgram(table, kRpcinfoTimeout);
  EXPECT_TRUE(ListsTcpEntry(listed.out, UniversalAddress(service.process().tcpPort())))
      << Describe(table, listed);

  // The library's own rpcbind client finds it as well.
  quorin::test::ScopedEnv byRpcbind("QUORIN_SERVICE", "rpcbind:127.0.0.1");
  uint32_t session = 0;
  ASSERT_EQ(Quorin_SessionOpen(3, &session), 0);
  EXPECT_EQ(Quorin_SessionClose(session), 0);
}

}  // namespace
}  // namespace quorin::interop
