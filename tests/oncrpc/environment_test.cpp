// How the host transport follows its environment: every change takes effect at the next call,
// a malformed value is told once on standard error and the default serves instead, and one
// deadline bounds a call with all its retries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quorin_rpc.h"
#include "test_environment.h"
#include "tirpc_server.h"

namespace quorin::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class EnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.unixPath = dir_.File("a.sock");
    server_ = TirpcServer::Start(options);
    ASSERT_NE(server_, nullptr);
  }
  std::string Live() const { return "unix:" + dir_.File("a.sock"); }
  std::string Absent() const { return "unix:" + dir_.File("x.sock"); }  // as long as Live()

  TempDir dir_;
  std::unique_ptr<TirpcServer> server_;
  ScopedEnv retry_{"QUORIN_SERVICE_RETRY_MS", "0"};
  ScopedEnv timeout_{"QUORIN_SERVICE_TIMEOUT_MS", "5000"};
};

TEST_F(EnvironmentTest, EveryWayOfChangingItTakesEffectAtTheNextCall) {
  const ScopedEnv service("QUORIN_SERVICE", Live());
  EXPECT_EQ(quorin_RpcNull(), 1);
  setenv("QUORIN_SERVICE", Absent().c_str(), 1);
  EXPECT_EQ(quorin_RpcNull(), 0);

  // A string of the caller's own, handed over with putenv and then rewritten in place.
  std::string entry = "QUORIN_SERVICE=" + Live();
  putenv(entry.data());
  EXPECT_EQ(quorin_RpcNull(), 1);
  const std::string absent = Absent();
  absent.copy(entry.data() + std::strlen("QUORIN_SERVICE="), absent.size());
  EXPECT_EQ(quorin_RpcNull(), 0);
  unsetenv("QUORIN_SERVICE");  // before the string goes

  // One variable gone and one come: the environment is as long as before.
  const ScopedEnv runtimeDir("XDG_RUNTIME_DIR", dir_.path().string());  // no quorind.sock there
  setenv("QUORIN_TEST_FILLER", "1", 1);
  EXPECT_EQ(quorin_RpcNull(), 0);
  unsetenv("QUORIN_TEST_FILLER");
  setenv("QUORIN_SERVICE", Live().c_str(), 1);
  EXPECT_EQ(quorin_RpcNull(), 1);
}

// A string handed over with putenv under another name, rewritten in place into the watched name
// (getenv then finds it), also when it stands before an entry that held the name already.
TEST_F(EnvironmentTest, AnEntryRewrittenInPlaceIntoAWatchedNameIsSeen) {
  const ScopedEnv service("QUORIN_SERVICE", Absent());
  const std::string live = "QUORIN_SERVICE=" + Live();
  std::string entry = "QUORIN_TEST_OTHER=" + std::string(live.size() - 18, 'x');
  putenv(entry.data());
  EXPECT_EQ(quorin_RpcNull(), 0);
  live.copy(entry.data(), live.size());
  ASSERT_EQ(std::string(getenv("QUORIN_SERVICE")), Absent());  // the later duplicate is not it
  unsetenv("QUORIN_TEST_OTHER");

  // An environment of the program's own making, in which that string comes first.
  std::string earlier = "QUORIN_TEST_OTHER=" + std::string(live.size() - 18, 'x');
  std::string later = "QUORIN_SERVICE=" + Absent();
  char* entries[] = {earlier.data(), later.data(), nullptr};
  char** const saved = environ;
  environ = entries;
  EXPECT_EQ(quorin_RpcNull(), 0);
  live.copy(earlier.data(), live.size());
  EXPECT_EQ(std::string(getenv("QUORIN_SERVICE")), Live());
  EXPECT_EQ(quorin_RpcNull(), 1);
  earlier[0] = 'X';  // and back to another name: the later entry holds again
  EXPECT_EQ(quorin_RpcNull(), 0);
  environ = saved;
}

TEST_F(EnvironmentTest, MalformedValueIsToldOnceAndTheDefaultServes) {
  const ScopedEnv service("QUORIN_SERVICE", Live());
  struct Case {
    const char* variable;
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {"QUORIN_SERVICE_TIMEOUT_MS", "soon",
       "libquorin: QUORIN_SERVICE_TIMEOUT_MS='soon' is not a number of milliseconds from 1 to "
       "2147483647; using 30000\n"},
      {"QUORIN_SERVICE_TIMEOUT_MS", "0",
       "libquorin: QUORIN_SERVICE_TIMEOUT_MS='0' is not a number of milliseconds from 1 to "
       "2147483647; using 30000\n"},
      {"QUORIN_SERVICE_TIMEOUT_MS", "2147483648",
       "libquorin: QUORIN_SERVICE_TIMEOUT_MS='2147483648' is not a number of milliseconds from 1 "
       "to 2147483647; using 30000\n"},
      {"QUORIN_SERVICE_TIMEOUT_MS", "1\n2 s",
       "libquorin: QUORIN_SERVICE_TIMEOUT_MS='1?2 s' is not a number of milliseconds from 1 to "
       "2147483647; using 30000\n"},
      {"QUORIN_SERVICE_RETRY_MS", "-5",
       "libquorin: QUORIN_SERVICE_RETRY_MS='-5' is not a number of milliseconds from 0 to "
       "2147483647; using 1000\n"},
      {"QUORIN_SERVICE_ALLOW_REMOTE", "yes",
       "libquorin: QUORIN_SERVICE_ALLOW_REMOTE='yes' is not 0 or 1; services on other hosts stay "
       "refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ScopedEnv variable(c.variable, c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorin_RpcNull(), 1);
    EXPECT_NE(quorin_RpcBufferAlloc(8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(EnvironmentTest, MalformedAddressIsToldBeforeTheLookUpFails) {
  const ScopedEnv service("QUORIN_SERVICE", "bogus-address");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(quorin_RpcNull(), 0);
  EXPECT_EQ(quorin_RpcNull(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "libquorin: QUORIN_SERVICE='bogus-address' is not a service address (unix:PATH, "
            "tcp:HOST:PORT, rpcbind or rpcbind:HOST); no RPC client can be had\n");
  EXPECT_NE(out.find(" ERR :MSG "), std::string::npos);
}

// The pauses between the tries are cut to the call's time: a retry budget far beyond the timeout
// does not make the call wait for it.
TEST_F(EnvironmentTest, TheTimeoutBoundsACallWithItsRetries) {
  const ScopedEnv service("QUORIN_SERVICE", Absent());
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "300");
  const ScopedEnv retry("QUORIN_SERVICE_RETRY_MS", "100000");
  const auto start = steady_clock::now();
  EXPECT_EQ(quorin_RpcBufferAlloc(8), 0u);
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
}

// Calls without a bracket (quorin_RpcNull) each get their own time.
TEST_F(EnvironmentTest, EachCallGetsItsOwnTime) {
  const ScopedEnv service("QUORIN_SERVICE", Live());
  const ScopedEnv timeout("QUORIN_SERVICE_TIMEOUT_MS", "100");
  EXPECT_EQ(quorin_RpcNull(), 1);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(quorin_RpcNull(), 1);
}

}  // namespace
}  // namespace quorin::test
