// One short session of the library against quorind over loopback TCP, captured by dumpcap and
// decoded by tshark with the project's Wireshark dissector: what the dissector shows has to be
// what the library sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common_quorin_api.h"
#include "e2e_support.h"
#include "quorin_protocol.h"

namespace quorin::interop {
namespace {

using quorin::e2e::Bytes;
using quorin::e2e::ServiceTest;
using quorin::e2e::TcpService;

constexpr uint32_t kProgram = QUORIN_RPC_PROG;
constexpr uint32_t kVersion = QUORIN_RPC_VERS;
constexpr milliseconds kToolTimeout{60000};

using CaptureTest = ServiceTest<TcpService>;

// One ONC RPC message as the dissector showed it.
struct Message {
  bool call = false;
  uint32_t procedure = 0;
  std::optional<uint32_t> program, version, size, command;
};

std::vector<uint32_t> Numbers(const std::string& column) {
  std::vector<uint32_t> numbers;
  std::istringstream values(column);
  for (std::string value; std::getline(values, value, ',');) {
    numbers.push_back(static_cast<uint32_t>(std::stoul(value)));
  }
  return numbers;
}

const std::vector<std::string> kFields = {"quorin.msg_type", "quorin.procedure", "quorin.program",
                                          "quorin.version",  "quorin.size",      "quorin.command"};

// A frame may carry several records: each field lists its values in message order, and the
// program, version, size and command belong to the calls that carry them.
bool AppendFrame(const std::string& line, std::vector<Message>& messages) {
  std::vector<std::vector<uint32_t>> columns;
  std::istringstream cells(line);
  for (std::string cell; std::getline(cells, cell, '\t');) {
    columns.push_back(Numbers(cell));
  }
  columns.resize(kFields.size());
  const std::vector<uint32_t>& types = columns[0];
  const std::vector<uint32_t>& procedures = columns[1];
  if (types.size() != procedures.size()) {
    return false;
  }
  size_t next[6] = {};
  auto take = [&](size_t field) -> std::optional<uint32_t> {
    if (next[field] >= columns[field].size()) {
      return std::nullopt;
    }
    return columns[field][next[field]++];
  };
  for (size_t i = 0; i < types.size(); ++i) {
    Message message;
    message.call = types[i] == 0;
    message.procedure = procedures[i];
    if (message.call) {
      message.program = take(2);
      message.version = take(3);
      message.size = message.procedure == QUORIN_RPC_PROC_BUFFER_ALLOC ? take(4) : std::nullopt;
      message.command = message.procedure == QUORIN_RPC_PROC_CALL ? take(5) : std::nullopt;
    }
    messages.push_back(message);
  }
  return true;
}

void ConnectAndClose(uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(socket);
}

class Capture {
 public:
  explicit Capture(const std::filesystem::path& folder)
      : file_(folder / "session.pcapng"), dumpcap_(folder) {}

  // Empty once packets to the port are being captured; otherwise what dumpcap said. dumpcap
  // announces itself before its capture is surely on, so empty connections to the port go out
  // until it counts the first packet; they carry no payload and the dissector ignores them.
  std::string Start(uint16_t port) {
    if (!dumpcap_.Start({"dumpcap", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w",
                         file_.string()}) ||
        !dumpcap_.WaitForOutput("Capturing on", milliseconds(15000))) {
      dumpcap_.Stop(SIGKILL, milliseconds(5000));
      return "dumpcap did not start capturing:\n" + dumpcap_.output();
    }
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(15000);
    while (!ReportedPackets() && dumpcap_.running() &&
           std::chrono::steady_clock::now() < deadline) {
      ConnectAndClose(port);
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (!ReportedPackets()) {
      return "dumpcap captured nothing:\n" + dumpcap_.output();
    }
    startCount_ = *ReportedPackets();
    return "";
  }
  // Interrupted, dumpcap drops what the kernel has not yet handed over (it hands packets over in
  // blocks, a block at the latest after a quarter of a second), so it is stopped only once it
  // has counted at least this many packets more than at the start and its count has then
  // stayed put for a while.
  int Stop(unsigned long packetsSent) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(15000);
    const unsigned long enough = startCount_ + packetsSent;
    std::optional<unsigned long> last;
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<unsigned long> count = ReportedPackets();
      if (count != last) {
        last = count;
        lastChange = std::chrono::steady_clock::now();
      } else if (count >= enough &&
                 std::chrono::steady_clock::now() - lastChange > milliseconds(750)) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return dumpcap_.Stop(SIGINT, milliseconds(15000));
  }
  std::string output() const { return dumpcap_.output(); }

  // The latest "Packets: N" that dumpcap printed, as it does every time it has taken more.
  std::optional<unsigned long> ReportedPackets() const {
    const std::string text = dumpcap_.output();
    const size_t at = text.rfind("Packets: ");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::stoul(text.substr(at + std::strlen("Packets: ")));
  }

  Finished Decode(const std::vector<std::string>& options) const {
    // The port is the system's pick, and a few such ports have a dissector of their own that
    // Wireshark would ask before the heuristic that finds the program.
    std::vector<std::string> arguments = {"tshark", "-n",
                                          "-o",     "tcp.try_heuristic_first:TRUE",
                                          "-X",     std::string("lua_script:") + QUORIN_DISSECTOR,
                                          "-r",     file_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunProgram(arguments, kToolTimeout);
  }

 private:
  std::filesystem::path file_;
  BackgroundProcess dumpcap_;
  unsigned long startCount_ = 0;
};

// What the session below sends: the procedures of each operation's calls, its alloc size and
// its command code.
struct Operation {
  std::vector<uint32_t> procedures;
  uint32_t size;
  uint32_t command;
};

TEST_F(CaptureTest, SessionDecodesWithTheDissectorAsTheLibrarySentIt) {
  quorin::test::TempDir folder;
  Capture capture(folder.path());
  const std::string failure = capture.Start(service().process().tcpPort());
  if (!failure.empty()) {
    // Not root and not in the capture group, or root without CAP_NET_RAW (a locked-down
    // container): dumpcap says that "you don't have" or "you do not have permission to capture".
    if (failure.find("permission to capture") != std::string::npos) {
      GTEST_SKIP() << "no rights to capture on lo: " << failure;
    }
    FAIL() << failure;
  }

  const std::vector<Operation> sent = {
      {{1, 4, 5, 3, 2, 2}, 4, 8},                          // Quorin_SessionOpen
      {{1, 4, 5, 2}, 12 + 1 + 16, 20},                     // Quorin_InitAESKey
      {{1, 4, 4, 5, 3, 3, 2, 2}, 20 + 1 + 16 + 2000, 28},  // Quorin_AES_Encrypt
      {{1, 4, 5, 2}, 4, 9},                                // Quorin_SessionClose
  };
  std::vector<uint32_t> expectedProcedures, expectedSizes, expectedCommands;
  for (const Operation& operation : sent) {
    expectedProcedures.insert(expectedProcedures.end(), operation.procedures.begin(),
                              operation.procedures.end());
    expectedSizes.push_back(operation.size);
    expectedCommands.push_back(operation.command);
  }

  uint32_t session = 0;
  const Bytes key(16, 0x11);
  const Bytes iv(16, 0x22);
  // Two chunks each way: a request of 2037 bytes, a response of 4 + 2016.
  const Bytes data(2000, 0x33);
  ASSERT_EQ(Quorin_SessionOpen(7, &session), 0);
  ASSERT_EQ(quorin::e2e::InitAesKey(session, "k", key), 0);
  ASSERT_EQ(quorin::e2e::AesEncrypt(session, "k", iv, data, 0).status, 0);
  ASSERT_EQ(Quorin_SessionClose(session), 0);
  // Each call and each reply is a segment of its own, at the least.
  ASSERT_EQ(capture.Stop(2 * expectedProcedures.size()), 0) << capture.output();

  std::vector<std::string> fields = {"-Y", "quorin",       "-T", "fields",
                                     "-E", "occurrence=a", "-E", "aggregator=,"};
  for (const std::string& field : kFields) {
    fields.insert(fields.end(), {"-e", field});
  }
  const Finished decoded = capture.Decode(fields);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::vector<Message> messages;
  std::istringstream lines(decoded.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(AppendFrame(line, messages)) << line;
  }

  // Every call is answered before the next one goes out.
  std::vector<uint32_t> procedures, sizes, commands;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& message = messages[i];
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(message.call, i % 2 == 0);
    if (!message.call) {
      EXPECT_EQ(message.procedure, messages[i - 1].procedure);
      continue;
    }
    EXPECT_EQ(message.program, kProgram);
    EXPECT_EQ(message.version, kVersion);
    procedures.push_back(message.procedure);
    if (message.size) {
      sizes.push_back(*message.size);
    }
    if (message.command) {
      commands.push_back(*message.command);
    }
  }
  EXPECT_EQ(procedures, expectedProcedures);
  EXPECT_EQ(sizes, expectedSizes);
  EXPECT_EQ(commands, expectedCommands);

  // Nothing malformed (a Lua error is an expert error too), and no payload left undissected.
  const Finished faults =
      capture.Decode({"-Y",
                      "_ws.malformed || _ws.expert.severity == error || (tcp.len > 0 && "
                      "!quorin && !tcp.reassembled_in)",
                      "-T", "fields", "-e", "frame.number", "-e", "_ws.expert.message"});
  ASSERT_EQ(faults.status, 0) << faults.err;
  EXPECT_EQ(faults.out, "");
}

}  // namespace
}  // namespace quorin::interop
