// How long a client that joins quorind waits for its first answer: connect and one null call,
// alone and beside a busy client that makes a null call every 0.9 ms on the same serving loop
// (quorind --threads 1). Prints the median and the 90th percentile of each, and their ratio.
//
//   join_latency [--quorind PATH] [--joins N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

constexpr auto kBusyPeriod = std::chrono::microseconds(900);

// A null call of the program as one record: mark, xid, CALL, RPC 2, program, version, procedure
// 0, AUTH_NONE credential and verifier.
constexpr std::array<uint32_t, 11> kNullCall = {0x80000028u, 1, 0, 2, 0x40000101u, 0x10001u, 0,
                                                0,           0, 0, 0};
constexpr size_t kNullReplySize = 4 + 24;

std::array<uint8_t, 44> NullCallBytes() {
  std::array<uint8_t, 44> bytes{};
  for (size_t i = 0; i < kNullCall.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<uint8_t>(kNullCall[i] >> (24 - 8 * b));
    }
  }
  return bytes;
}

int Connect(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One null call and its whole reply; false when the connection failed.
bool NullCall(int fd) {
  static const std::array<uint8_t, 44> call = NullCallBytes();
  if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) {
    return false;
  }
  uint8_t reply[kNullReplySize];
  size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t count = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (count <= 0) {
      return false;
    }
    got += static_cast<size_t>(count);
  }
  return true;
}

struct Quorind {
  pid_t pid = -1;
  std::filesystem::path folder;
  std::filesystem::path socket;
};

// quorind with one serving loop on a socket of a fresh folder; waits for its "listening" line.
bool Start(const std::string& executable, Quorind& quorind) {
  char pattern[] = "/tmp/join-latency-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    return false;
  }
  quorind.folder = pattern;
  quorind.socket = quorind.folder / "q.sock";
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return false;
  }
  const std::string state = (quorind.folder / "state").string();
  const std::string listen = "unix:" + quorind.socket.string();
  quorind.pid = ::fork();
  if (quorind.pid == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::execl(executable.c_str(), executable.c_str(), "--threads", "1", "--state", state.c_str(),
            "--listen", listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char chunk[256];
  pollfd entry{output[0], POLLIN, 0};
  while (text.find("listening on") == std::string::npos && ::poll(&entry, 1, 60000) > 0) {
    const ssize_t count = ::read(output[0], chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(count));
  }
  ::close(output[0]);
  return text.find("listening on") != std::string::npos;
}

void Stop(const Quorind& quorind) {
  if (quorind.pid > 0) {
    ::kill(quorind.pid, SIGTERM);
    ::waitpid(quorind.pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(quorind.folder, ignored);
}

// Connect and first call of a fresh client, joins times, a little apart.
std::vector<double> Joins(const std::filesystem::path& socket, int joins) {
  std::vector<double> took;
  for (int i = 0; i < joins; ++i) {
    const auto started = Clock::now();
    const int fd = Connect(socket);
    const bool answered = fd >= 0 && NullCall(fd);
    const auto answeredAt = Clock::now();
    if (fd >= 0) {
      ::close(fd);
    }
    if (!answered) {
      break;
    }
    took.push_back(Microseconds(answeredAt - started).count());
    std::this_thread::sleep_for(std::chrono::microseconds(2300));
  }
  return took;
}

double Percentile(std::vector<double> values, size_t percent) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The busy client: a null call at every tick of kBusyPeriod until stop, each call's time kept
// under the phase it fell in (0 quiet, 1 while others join).
struct BusyClient {
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  std::vector<double> took[2];

  void Run(const std::filesystem::path& socket) {
    const int fd = Connect(socket);
    auto next = Clock::now();
    while (fd >= 0 && !stop) {
      const int now = phase;
      const auto sent = Clock::now();
      if (!NullCall(fd)) {
        break;
      }
      took[now].push_back(Microseconds(Clock::now() - sent).count());
      next += kBusyPeriod;
      std::this_thread::sleep_until(next);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string executable = QUORIND_EXECUTABLE;
  int joins = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--quorind") == 0) {
      executable = argv[i + 1];
    } else if (std::strcmp(argv[i], "--joins") == 0) {
      joins = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  Quorind quorind;
  if (!Start(executable, quorind)) {
    std::fprintf(stderr, "join_latency: %s did not start\n", executable.c_str());
    Stop(quorind);
    return 1;
  }
  const std::vector<double> alone = Joins(quorind.socket, joins);
  BusyClient busy;
  std::thread busyThread([&] { busy.Run(quorind.socket); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its calls with nobody joining
  busy.phase = 1;
  const std::vector<double> beside = Joins(quorind.socket, joins);
  busy.stop = true;
  busyThread.join();
  Stop(quorind);
  if (alone.size() != static_cast<size_t>(joins) || beside.size() != static_cast<size_t>(joins)) {
    std::fprintf(stderr, "join_latency: a join went unanswered\n");
    return 1;
  }
  const double aloneMedian = Percentile(alone, 50);
  const double besideMedian = Percentile(beside, 50);
  std::printf("join alone:  median %.0f us, p90 %.0f us (%d joins)\n", aloneMedian,
              Percentile(alone, 90), joins);
  std::printf("join beside a client calling every 0.9 ms: median %.0f us, p90 %.0f us\n",
              besideMedian, Percentile(beside, 90));
  std::printf(
      "the busy client's calls: median %.0f us with nobody joining, %.0f us while others "
      "join\n",
      Percentile(busy.took[0], 50), Percentile(busy.took[1], 50));
  std::printf("beside / (2 x alone + 50 us) = %.2f (at most 1 is the target)\n",
              besideMedian / (2 * aloneMedian + 50));
  return 0;
}
