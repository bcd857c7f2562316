// Where the host transport looks for the service: QUORIN_SERVICE, the default socket path, and
// what counts as a lookup failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "oncrpc.h"
#include "oncrpc_host.h"
#include "quorin_rpc.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
namespace {

// Drives the client side of the transport through QUORIN_SERVICE and XDG_RUNTIME_DIR, and checks
// which address it ends up using. Each test sets the variables first and calls afterwards.
// Rejected strings must give no client at all, while a well-formed address gives one even if
// nothing listens there. The remaining tests start a real server and take a 1 from quorin_RpcNull
// as proof that the address led to it.
class AddressTest : public testing::Test {
 protected:
  // With a retry budget of 0, calls to services that are down fail without pausing for retries.
  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "0"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

TEST_F(AddressTest, OnlyAddressesThatCannotBeResolvedFailTheLookup) {
  // The path comes to 121 characters, more than the 108 bytes that sun_path holds on Linux.
  const std::string longPath = "unix:/" + std::string(120, 'p');
  const char* malformed[] = {"nonsense",
                             "unix:",
                             longPath.c_str(),
                             "tcp:",
                             "tcp:127.0.0.1",
                             "tcp:127.0.0.1:",
                             "tcp::5000",
                             "tcp:127.0.0.1:0",
                             "tcp:127.0.0.1:65536",
                             "tcp:127.0.0.1:1x",
                             "rpcbind:",
                             "rpcbindx"};
  // The port cases sit at the edges of the range: 0 and 65536 are refused, as is 1x, where a digit
  // is followed by something else.
  for (const char* value : malformed) {
    SCOPED_TRACE(value);
    const ScopedEnv service("QUORIN_SERVICE", value);
    EXPECT_EQ(rpc_clnt_lookup2(kProgram, kVersion, 0), nullptr);
    // The check that tools make before a call uses the same grammar.
    EXPECT_EQ(oncrpc_host_address_is_valid(value), 0);
  }
  // A service that is down is found all the same: only its calls fail.
  const char* down[] = {"unix:/nonexistent/quorind.sock", "tcp:127.0.0.1:1", "tcp:[::1]:1",
                        "tcp:localhost:1"};
  for (const char* value : down) {
    SCOPED_TRACE(value);
    const ScopedEnv service("QUORIN_SERVICE", value);
    EXPECT_NE(rpc_clnt_lookup2(kProgram, kVersion, 0), nullptr);
    // Here the stub returns 0 and the process goes on, whereas a failed lookup makes the same stub
    // exit.
    EXPECT_EQ(quorin_RpcBufferAlloc(8), 0u);
    EXPECT_EQ(oncrpc_host_address_is_valid(value), 1);
    OncRpcHostDiagnosis diagnosis{};
    EXPECT_EQ(oncrpc_host_diagnose(value, kProgram, kVersion, 5000, 1, &diagnosis),
              ONCRPC_HOST_NOT_LISTENING);
    EXPECT_NE(diagnosis.error, 0);
  }
}

TEST_F(AddressTest, StubsEndTheProcessWhenTheLookupFails) {
  const ScopedEnv service("QUORIN_SERVICE", "nonsense");
  EXPECT_EQ(quorin_RpcNull(), 0);
  // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the test
  // run.
  EXPECT_EXIT(quorin_RpcBufferAlloc(8), testing::ExitedWithCode(1), "");
}

TEST_F(AddressTest, ChangedAddressIsFollowed) {
  TempDir dir;
  ServerOptions options;
  options.unixPath = dir.File("a.sock");
  auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  {
    const ScopedEnv service("QUORIN_SERVICE", server->Address());
    EXPECT_EQ(quorin_RpcNull(), 1);
  }
  server->Stop();
  options.unixPath = dir.File("b.sock");
  server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  const ScopedEnv service("QUORIN_SERVICE", server->Address());
  // The first server has stopped, so only the one on b.sock can give this answer.
  EXPECT_EQ(quorin_RpcNull(), 1);
}

TEST_F(AddressTest, UnsetAddressMeansTheSocketInTheRuntimeDirectory) {
  TempDir dir;
  ServerOptions options;
  options.unixPath = dir.File("quorind.sock");
  const auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  const ScopedEnv service("QUORIN_SERVICE", std::nullopt);
  const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(quorin_RpcNull(), 1);
  char address[256];
  // The 5 is the length of "unix:"; the returned length leaves out the terminating null.
  EXPECT_EQ(oncrpc_host_service_address(address, sizeof address), 5 + options.unixPath.size());
  EXPECT_EQ(std::string(address), "unix:" + options.unixPath);
  EXPECT_EQ(oncrpc_host_diagnose(address, kProgram, kVersion, 5000, 1, nullptr),
            ONCRPC_HOST_REACHABLE);
}

TEST_F(AddressTest, WithoutARuntimeDirectoryTheSocketIsInTmpUnderTheUserId) {
  const std::filesystem::path folder = "/tmp/quorind-" + std::to_string(getuid());
  const std::filesystem::path socket = folder / "quorind.sock";
  // An existing socket may belong to a running service, and this test would serve on that path and
  // delete it at the end.
  if (std::filesystem::exists(socket)) {
    GTEST_SKIP() << socket << " is in use";
  }
  // False when the folder was already there, in which case it is left in place at the end.
  const bool made = std::filesystem::create_directory(folder);
  ServerOptions options;
  options.unixPath = socket.string();
  auto server = TirpcServer::Start(options);
  ASSERT_NE(server, nullptr);
  const ScopedEnv service("QUORIN_SERVICE", std::nullopt);
  // The cast gives both list elements one type, without which the list's type could not be
  // deduced. A relative directory must count as unset.
  for (const char* runtimeDir : {static_cast<const char*>(nullptr), "relative/dir"}) {
    SCOPED_TRACE(runtimeDir != nullptr ? runtimeDir : "unset");
    const ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir != nullptr
                                                   ? std::optional<std::string>(runtimeDir)
                                                   : std::nullopt);
    EXPECT_EQ(quorin_RpcNull(), 1);
    char address[256];
    oncrpc_host_service_address(address, sizeof address);
    EXPECT_EQ(std::string(address), "unix:" + socket.string());
  }
  server.reset();
  std::filesystem::remove(socket);
  if (made) {
    // Removes only an empty directory, so the socket has to go first.
    std::filesystem::remove(folder);
  }
}

}  // namespace
}  // namespace quorin::test
