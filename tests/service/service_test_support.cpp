/*
 * Gives the in-process tests a device state, opened once in each process from a folder that the
 * processes share, and a service on it whose clock the test moves. Building a TestService opens
 * the state if need be, runs the self tests and connects the default client, after which commands
 * can be run. A setup step that fails throws with its reason.
 */
#include "service_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "core/self_test.h"
#include "quorin_protocol.h"

namespace quorind::test {

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("test setup failed: ") + what);
  }
}

}  // namespace

const std::filesystem::path& SharedStateFolder() {
  static const std::filesystem::path folder = QUORIND_TEST_STATE_FOLDER;
  return folder;
}

// Test processes run in parallel: the first one creates the state, under a lock.
const quorind::DeviceState& SharedDeviceState() {
  static const std::unique_ptr<quorind::DeviceState> state = [] {
    const std::filesystem::path lock = SharedStateFolder().string() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Require(fd >= 0 && ::flock(fd, LOCK_EX) == 0, "lock of the shared state");
    // Opened while the lock is held, so another process waits and then finds the state complete;
    // closing fd releases the lock.
    quorind::OpenedState opened = quorind::OpenDeviceState(SharedStateFolder());
    ::close(fd);
    if (!opened.state) {
      throw std::runtime_error("shared state: " + opened.error);
    }
    return std::move(opened.state);
  }();
  return *state;
}

// The clock reads now_ through this, so the object must stay where it was built for as long as the
// service lives.
TestService::TestService(const quorind::ServiceLimits& limits)
    : service_(std::make_unique<quorind::Service>(SharedDeviceState(), quorind::RunSelfTests(),
                                                  limits, [this] { return now_; })) {
  service_->Connect(quorind::Client{});  // the client of Run's default, whose sessions stay
}

uint32_t TestService::OpenSession(const quorind::Client& client) {
  quorind::CommandResult opened = Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0), client);
  Require(opened.status == 0, "session open");
  return Response(opened.response).U32();
}

}  // namespace quorind::test
