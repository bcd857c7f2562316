// quorind under a service manager: the socket that systemd-socket-activate hands it (as
// systemd's quorind.socket does), and the readiness it reports through NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "e2e_support.h"
#include "quorind_fixture.h"
#include "test_environment.h"

namespace quorin::interop {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A copy of the shared device state, so that quorind generates no keys.
fs::path StateIn(const fs::path& folder) {
  // The recursive copy takes the whole tree, so whatever quorind writes while a test runs stays in
  // that test's own folder and leaves the shared template as it was.
  const fs::path state = folder / "state";
  fs::copy(quorin::e2e::SharedStateTemplate(), state, fs::copy_options::recursive);
  return state;
}

TEST(SocketActivationTest, QuorindServesTheSocketItIsHanded) {
  // Getting the bare name back counts as not found, and the test is then skipped rather than
  // failed.
  if (ProgramPath("systemd-socket-activate") == "systemd-socket-activate") {
    GTEST_SKIP() << "no systemd-socket-activate (Debian's systemd package)";
  }
  const quorin::test::TempDir folder;
  const fs::path socket = folder.path() / "quorind.sock";
  BackgroundProcess manager(folder.path());
  ASSERT_TRUE(manager.Start({"systemd-socket-activate", "-l", socket.string(),
                             quorind::test::QuorindExecutable().string(), "--state",
                             StateIn(folder.path()).string()}));
  // The manager binds the socket itself and starts quorind at the first connection. The ping must
  // therefore wait for this line, and quorind's own output can't be expected before the ping.
  ASSERT_TRUE(manager.WaitForOutput("Listening on", seconds(10))) << manager.output();
  const std::vector<std::string> ping = {QUORIN_TOOL, "ping", "--service",
                                         "unix:" + socket.string()};
  // This connection is what starts quorind, so the minute covers its start as well as the answer.
  const Finished pinged = RunProgram(ping, seconds(60));
  EXPECT_EQ(pinged.status, 0) << Describe(ping, pinged);
  EXPECT_TRUE(manager.WaitForOutput("quorind: listening on unix:" + socket.string(), seconds(10)))
      << manager.output();
  EXPECT_EQ(manager.Stop(SIGTERM, seconds(10)), 0);
  EXPECT_TRUE(fs::exists(socket)) << "the socket file is its manager's, not quorind's";
}

// A datagram socket in the test's folder, as a service manager listens on one.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves the zeroed last byte as terminator. The
    // path has to fit in that space to be bound under its full name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Had socket() failed, fd_ would be -1 and bind would fail too, so bound() covers both steps.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or empty when none came within the wait.
  std::string Next(seconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    char message[256];
    // A wait of 60 s becomes 60000 ms. A timeout (0) and a failed poll (-1) both come back as an
    // empty string.
    if (::poll(&entry, 1, static_cast<int>(wait.count() * 1000)) != 1) {
      return {};
    }
    const ssize_t got = ::recv(fd_, message, sizeof message, 0);
    return got > 0 ? std::string(message, static_cast<size_t>(got)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(SocketActivationTest, QuorindTellsItsManagerWhenItIsReadyAndWhenItStops) {
  const quorin::test::TempDir folder;
  // The socket has to be bound before quorind starts, or the readiness message would have no
  // receiver.
  NotifySocket manager(folder.path() / "notify");
  ASSERT_TRUE(manager.bound());
  BackgroundProcess quorind(folder.path());
  // env sets the variable for quorind alone and then becomes quorind by exec, so Stop() below
  // signals quorind itself.
  ASSERT_TRUE(quorind.Start({"/usr/bin/env", "NOTIFY_SOCKET=" + (folder.path() / "notify").string(),
                             quorind::test::QuorindExecutable().string(), "--state",
                             StateIn(folder.path()).string(), "--listen",
                             "unix:" + (folder.path() / "q.sock").string()}));
  EXPECT_EQ(manager.Next(seconds(60)), "READY=1");
  EXPECT_TRUE(quorind.WaitForOutput("quorind: listening on", seconds(1)))
      << "ready only once it listens";
  EXPECT_EQ(quorind.Stop(SIGTERM, seconds(10)), 0);
  // A datagram stays queued after its sender has exited, so reading after Stop() still finds it.
  // It must be the very next one after READY=1: another message in between would fail the test.
  EXPECT_EQ(manager.Next(seconds(5)), "STOPPING=1");
}

}  // namespace
}  // namespace quorin::interop
