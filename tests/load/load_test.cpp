// Load and faults against one private quorind: many threads of one process and several
// processes run a fixed number of mixed operations, every result checked against OpenSSL, none
// lost or mixed up between threads; then the service is killed and restarted in the middle of
// that load, and every call either succeeds with the right answer or fails with an error status,
// and calls succeed again once the service is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "quorin_api.h"

namespace {

using quorin::e2e::AesMode;
using quorin::e2e::Bytes;

constexpr int kThreads = 16;
constexpr int kRoundsPerThread = 40;
constexpr int kProcesses = 4;
constexpr int kThreadsPerProcess = 4;

// One round of a worker: what it asks the service and what the answers must be.
enum class Outcome { kRight, kError, kWrong };

// A worker's own session and AES key, set up again whenever the service lost them.
class Worker {
 public:
  explicit Worker(int seed)
      : key_(quorin::e2e::RandomBytes(16)), name_("k" + std::to_string(seed)) {}
  ~Worker() { Close(); }

  // One mixed round: an AES encryption in a mode and of a size of its own, its decryption back,
  // and the device identifiers. kError when the service did not answer or lost the session.
  Outcome Round(int round, const Bytes& deviceId) {
    if (session_ == 0 && !Open()) {
      return Outcome::kError;
    }
    const uint32_t flag = round % 2;
    const AesMode mode = flag == 0 ? AesMode::kCbcPkcs7 : AesMode::kCtr;
    const Bytes iv = quorin::e2e::RandomBytes(16);
    const Bytes plain = quorin::e2e::RandomBytes(static_cast<size_t>(1 + round * 97 % 3000));
    const quorin::e2e::Result sealed = quorin::e2e::AesEncrypt(session_, name_, iv, plain, flag);
    if (sealed.status != 0) {
      return Lost(sealed.status);
    }
    if (sealed.bytes != quorin::e2e::Aes(mode, true, key_, iv, plain)) {
      return Outcome::kWrong;
    }
    const quorin::e2e::Result opened =
        quorin::e2e::AesDecrypt(session_, name_, iv, sealed.bytes, flag);
    if (opened.status != 0) {
      return Lost(opened.status);
    }
    if (opened.bytes != plain) {
      return Outcome::kWrong;
    }
    const quorin::e2e::OwnedList ids = quorin::e2e::NewList();
    const int32_t status = Tavo_quorin_GetDeviceIDs(session_, ids.get());
    if (status != 0) {
      return Lost(status);
    }
    const std::vector<Bytes> items = quorin::e2e::Contents(*ids);
    return items.size() == 1 && items[0] == deviceId ? Outcome::kRight : Outcome::kWrong;
  }

 private:
  bool Open() {
    if (Quorin_SessionOpen(7, &session_) != 0 || session_ == 0) {
      session_ = 0;
      return false;
    }
    if (quorin::e2e::InitAesKey(session_, name_, key_) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (session_ != 0) {
      Quorin_SessionClose(session_);
      session_ = 0;
    }
  }
  // An error is never a success: the session is set up afresh on the next round.
  Outcome Lost(int32_t status) {
    if (status == 0) {
      return Outcome::kWrong;
    }
    session_ = 0;
    return Outcome::kError;
  }

  Bytes key_;
  std::string name_;
  uint32_t session_ = 0;
};

struct Tally {
  std::atomic<int> right{0};
  std::atomic<int> errors{0};
  std::atomic<int> wrong{0};
};

void RunWorkers(int threads, int rounds, int seed, const Bytes& deviceId, Tally& tally) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Worker worker(seed * 100 + t);
      for (int round = 0; round < rounds; ++round) {
        switch (worker.Round(round + t, deviceId)) {
          case Outcome::kRight:
            ++tally.right;
            break;
          case Outcome::kError:
            ++tally.errors;
            break;
          case Outcome::kWrong:
            ++tally.wrong;
            break;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

Bytes DeviceId() {
  quorin::e2e::KeySession session;
  const quorin::e2e::OwnedList ids = quorin::e2e::NewList();
  if (session.status() != 0 || Tavo_quorin_GetDeviceIDs(session.id(), ids.get()) != 0) {
    return {};
  }
  const std::vector<Bytes> items = quorin::e2e::Contents(*ids);
  return items.size() == 1 ? items[0] : Bytes{};
}

class LoadTest : public quorin::e2e::ServiceTest<> {};

TEST_F(LoadTest, ThreadsOfOneProcessEachGetTheirOwnAnswers) {
  const Bytes deviceId = DeviceId();
  ASSERT_FALSE(deviceId.empty());
  Tally tally;
  RunWorkers(kThreads, kRoundsPerThread, 1, deviceId, tally);
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_EQ(tally.errors, 0);
  EXPECT_EQ(tally.right, kThreads * kRoundsPerThread);
}

TEST_F(LoadTest, SeveralProcessesShareOneService) {
  const Bytes deviceId = DeviceId();
  ASSERT_FALSE(deviceId.empty());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Tally tally;
      RunWorkers(kThreadsPerProcess, kRoundsPerThread, 10 + p, deviceId, tally);
      std::_Exit(tally.wrong == 0 && tally.errors == 0 &&
                         tally.right == kThreadsPerProcess * kRoundsPerThread
                     ? 0
                     : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

// The service dies without warning while the threads run and comes back a moment later: calls
// in between fail with error statuses (never a wrong answer), and every thread gets right
// answers again once it is back.
TEST_F(LoadTest, ServiceKilledAndRestartedMidLoad) {
  const Bytes deviceId = DeviceId();
  ASSERT_FALSE(deviceId.empty());
  Tally before;
  Tally after;
  std::atomic<bool> restarted{false};
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(service().process().pid(), SIGKILL);
    service().process().Stop();  // reaps it
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    restarted = service().process().Start();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      Worker worker(200 + t);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int rightAfter = 0;
      for (int round = 0; rightAfter < 5 && std::chrono::steady_clock::now() < deadline; ++round) {
        // A round counts as after the restart only when it began after it.
        const bool beganAfter = restarted;
        Tally& tally = beganAfter ? after : before;
        const Outcome outcome = worker.Round(round, deviceId);
        if (outcome == Outcome::kRight) {
          ++tally.right;
          rightAfter += beganAfter ? 1 : 0;
        } else {
          ++(outcome == Outcome::kError ? tally.errors : tally.wrong);
        }
      }
    });
  }
  killer.join();
  for (std::thread& worker : workers) {
    worker.join();
  }
  ASSERT_TRUE(restarted) << service().error();
  EXPECT_EQ(before.wrong + after.wrong, 0);
  EXPECT_GT(before.errors + after.errors, 0) << "the service was never seen down";
  EXPECT_GE(after.right, kThreads * 5);
}

}  // namespace
