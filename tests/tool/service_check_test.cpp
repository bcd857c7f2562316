// What the tool says of a failure that the host transport saw, and of the statuses that tell of
// a service that lost an operation's buffers.
#include "service_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quorind_status.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fills OncRpcHostDiagnosis values by hand and compares the sentences that
// DescribeTransportFailure makes of them, so no service runs. The verdict picks the kind of
// sentence, callSent tells a call without an answer from a connection that was never made, and the
// two times decide whether the wait ended early. Fields that are not set stay zero, and callSent
// is 1 unless a case says otherwise. The last test does the same for a StatusError and
// ExplainStatus.
OncRpcHostDiagnosis Diagnosis(int verdict, int error, uint32_t timeoutMs, uint32_t waitedMs,
                              int callSent = 1) {
  OncRpcHostDiagnosis diagnosis{};
  diagnosis.verdict = verdict;
  diagnosis.error = error;
  diagnosis.timeoutMs = timeoutMs;
  diagnosis.waitedMs = waitedMs;
  diagnosis.callSent = callSent;
  return diagnosis;
}

TEST(TransportFailureTest, EachFailureIsToldForWhatItWas) {
  const std::string address = "unix:/run/quorind.sock";
  // The refusal names the effective user of this process, so the expected text is built from it.
  const std::string uid = std::to_string(geteuid());
  struct Case {
    const char* name;
    OncRpcHostDiagnosis diagnosis;
    std::string message;
  };
  // Milliseconds are told as seconds without trailing zeros: 80 becomes 0.08 s and 30000 becomes
  // 30 s. A wait below the bound is told as ended early (80 of 30000), one at or past it as the
  // whole time (2003 of 2000), and 0 means that nothing was measured. For a broken connection,
  // error 0 is told as closed by the service, and a wait of 0 leaves the time out.
  const Case cases[] = {
      {"refused user", Diagnosis(ONCRPC_HOST_SERVICE_DENIED, 1, 30000, 1),
       "quorind at " + address + " does not serve uid " + uid + " (its --allow-uid)"},
      // A receive that failed with EAGAIN ends the wait long before its bound.
      {"short wait", Diagnosis(ONCRPC_HOST_NO_ANSWER, EAGAIN, 30000, 80),
       "the wait for the answer of the service at " + address +
           " ended after 0.08 s, before the 30 s allowed, without an answer (the call went out: "
           "the service may have run it)"},
      {"whole wait", Diagnosis(ONCRPC_HOST_NO_ANSWER, 0, 2000, 2003),
       "the service at " + address +
           " did not answer within 2 s (the call went out: the service may have run it)"},
      {"no wait measured", Diagnosis(ONCRPC_HOST_NO_ANSWER, 0, 2000, 0),
       "the service at " + address +
           " did not answer within 2 s (the call went out: the service may have run it)"},
      {"attempts to connect that ended early", Diagnosis(ONCRPC_HOST_NO_ANSWER, 0, 30000, 20, 0),
       "the service at " + address +
           " could not be reached: the attempts ended after 0.02 s, before the 30 s allowed (no "
           "connection was made); is quorind running?"},
      {"attempts to connect for the whole time", Diagnosis(ONCRPC_HOST_NO_ANSWER, 0, 2000, 0, 0),
       "the service at " + address +
           " could not be reached within 2 s (no connection was made); is quorind running?"},
      {"broken", Diagnosis(ONCRPC_HOST_BROKEN, ECONNRESET, 30000, 250),
       "the connection to the service at " + address + " broke during the call, after 0.25 s (" +
           std::strerror(ECONNRESET) + ")"},
      {"closed", Diagnosis(ONCRPC_HOST_BROKEN, 0, 30000, 0),
       "the connection to the service at " + address +
           " broke during the call: the service closed it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quorin_tool::DescribeTransportFailure(c.diagnosis, address), c.message);
  }
}

// Buffers lost to a re-opened connection or a restarted service: nothing ran, and the user is
// told to try again, never that the request was malformed.
TEST(TransportFailureTest, LostBuffersAreToldAsWhatHappened) {
  // Made directly from an operation and a status; ExplainStatus has to find the cause from these
  // two and the address.
  quorin_tool::StatusError failure("Quorin_InitAESKey", QUORIND_UNKNOWN_BUFFER);
  std::string message = quorin_tool::ExplainStatus(failure, "tcp:127.0.0.1:7000");
  EXPECT_THAT(message, HasSubstr("the service at tcp:127.0.0.1:7000 no longer knew the buffers"));
  EXPECT_THAT(message, HasSubstr("the connection was re-opened or the service restarted during "
                                 "the operation; nothing ran, try again"));
  EXPECT_THAT(message, Not(HasSubstr("malformed")));
}

}  // namespace
