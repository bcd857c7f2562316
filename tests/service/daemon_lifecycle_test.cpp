// Starting and stopping the quorind process: the identity across restarts, the exit status and
// message of a start that cannot be made, the socket it listens on and removes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rpc/rpcb_clnt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon_client.h"
#include "hostile_keys.h"
#include "other_user.h"
#include "test_environment.h"

namespace quorind::test {
namespace {

Bytes DeviceIds(RpcClient& client) {
  const uint32_t session =
      Response(client.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  return client.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session).bytes()).response;
}

TEST(DaemonTest, StopsCleanlyAndRestartsWithTheSameIdentity) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  Bytes before;
  {
    auto client = RpcClient::OverUnix(quorind.socketPath());
    ASSERT_NE(client, nullptr);
    before = DeviceIds(*client);
  }
  EXPECT_EQ(quorind.Stop(), 0);
  EXPECT_FALSE(fs::exists(quorind.socketPath())) << "the socket is removed";

  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(DeviceIds(*client), before);
}

// The address that rpcbind gives for the program over AF_UNIX, or empty when it gives none.
std::string RegisteredPath() {
  netconfig* config = getnetconfigent("local");
  char address[sizeof(sockaddr_un)] = {};
  netbuf found{sizeof address, 0, address};
  const bool known = config != nullptr &&
                     rpcb_getaddr(QUORIN_RPC_PROG, QUORIN_RPC_VERS, config, &found, "localhost");
  if (config != nullptr) {
    freenetconfigent(config);
  }
  return known && found.len > sizeof(sa_family_t)
             ? reinterpret_cast<sockaddr_un*>(address)->sun_path
             : "";
}

// A usage error is 2 and names what was wrong; a start that cannot be made is 1 with its reason.
TEST(DaemonTest, AStartThatCannotBeMadeSaysWhyInItsExitStatus) {
  const quorin::test::TempDir folder;
  const std::string config = (folder.path() / "quorind.conf").string();
  std::ofstream(config) << "verbose = true\nallow-uid = twelve\n";
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* said;
  } cases[] = {
      {{"--frob", "x"}, 2, "unknown option or stray word: --frob x"},
      {{"--verbos"}, 2, "--verbos"},
      {{"--listen", "unix:/nonexistent-folder/q.sock"}, 1, "cannot listen"},
      {{"--config", config}, 2, ":2: allow-uid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    QuorindOptions options = Options(c.arguments);
    options.tcp = false;
    options.captureStderr = true;
    QuorindProcess quorind(options);
    EXPECT_FALSE(quorind.Start());
    EXPECT_EQ(quorind.exitStatus(), c.status);
    EXPECT_THAT(quorind.stderrText(), ::testing::HasSubstr(c.said));
  }
}

// Whether an rpcbind answers is up to the machine (another run may start or stop one at any time),
// so each start is judged by its own outcome: registered, and rpcbind then names its socket; or
// not, and the start ended with 1 (--register) or went on (--register-optional), saying why.
TEST(DaemonTest, ARegistrationThatFailsIsToldAndEndsTheStartUnlessOptional) {
  for (const char* option : {"--register", "--register-optional"}) {
    SCOPED_TRACE(option);
    const bool optional = std::string(option) == "--register-optional";
    QuorindOptions options = Options({option});
    options.tcp = false;
    options.captureStderr = true;
    QuorindProcess quorind(options);
    const bool started = quorind.Start();
    const bool toldFailure =
        quorind.stderrText().find("rpcbind did not register") != std::string::npos;
    if (started && !toldFailure) {
      EXPECT_EQ(RegisteredPath(), quorind.socketPath().string()) << "registered";
    } else if (optional) {
      EXPECT_TRUE(started) << "an optional registration only tells its failure";
      EXPECT_TRUE(toldFailure);
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(quorind.exitStatus(), 1);
      EXPECT_TRUE(toldFailure) << quorind.stderrText();
    }
  }
}

TEST(DaemonTest, ASocketLeftByAKilledServerIsReplaced) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ::kill(quorind.pid(), SIGKILL);
  EXPECT_EQ(quorind.Stop(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(quorind.socketPath()));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

TEST(DaemonTest, ASecondServerDoesNotTakeALiveSocket) {
  QuorindProcess first(Options());
  ASSERT_TRUE(first.Start()) << first.error();
  QuorindOptions options = Options({"--listen", "unix:" + first.socketPath().string()});
  options.captureStderr = true;
  QuorindProcess second(options);
  EXPECT_FALSE(second.Start());
  EXPECT_THAT(second.stderrText(), ::testing::HasSubstr("another server listens"));
  auto client = RpcClient::OverUnix(first.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

TEST(DaemonTest, WithoutListenItServesTheUsersRuntimeFolder) {
  QuorindOptions options = Options();
  options.tcp = false;
  options.privateSocket = false;
  QuorindProcess quorind(options);
  ASSERT_TRUE(fs::create_directory(quorind.folder() / "runtime"));
  ::chmod((quorind.folder() / "runtime").c_str(), 0700);
  quorind.environment().emplace_back("XDG_RUNTIME_DIR", (quorind.folder() / "runtime").string());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  EXPECT_EQ(quorind.socketPath(), quorind.folder() / "runtime" / "quorind.sock");
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

// A default folder that others can write, or that another user made first (as one could make
// /tmp/quorind-0 to keep root's quorind out), is refused with what to do instead.
TEST(DaemonTest, ADefaultFolderNotPrivateToTheUserIsRefusedWithWhatToDo) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* said;
  } cases[] = {
      {"open to others", 0777, ::geteuid(), "is not a private folder"},
      {"another user's", 0700, quorin::test::kOtherUid, "belongs to uid 12345, not to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && !quorin::test::CanSwitchUser()) {
      continue;  // only root can give a folder away
    }
    QuorindOptions options = Options();
    options.tcp = false;
    options.privateSocket = false;
    options.captureStderr = true;
    QuorindProcess quorind(options);
    const fs::path runtime = quorind.folder() / "runtime";
    ASSERT_TRUE(fs::create_directory(runtime));
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(runtime.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    quorind.environment().emplace_back("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_FALSE(quorind.Start());
    EXPECT_EQ(quorind.exitStatus(), 1);
    EXPECT_THAT(quorind.stderrText(), ::testing::HasSubstr(c.said));
    EXPECT_THAT(quorind.stderrText(),
                ::testing::HasSubstr("set XDG_RUNTIME_DIR to a private folder of this user's, or "
                                     "name a socket with --listen unix:PATH"));
  }
}

TEST(DaemonTest, EachStopSignalRemovesTheSocket) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    QuorindProcess quorind(Options());
    ASSERT_TRUE(quorind.Start()) << quorind.error();
    ::kill(quorind.pid(), signal);
    EXPECT_EQ(quorind.Stop(), 0);
    EXPECT_FALSE(fs::exists(quorind.socketPath()));
  }
}

}  // namespace
}  // namespace quorind::test
