/*
 * Words the failures to find, reach or use the service. Before the library is called,
 * ServiceAddressOfRun picks the address and CheckServiceAddress probes it; after a failed call,
 * TransportFailure reads what the transport recorded, and ExplainStatus words the status when
 * nothing was recorded. The three helpers LookupFailure, ConnectionFailure and CallFailure each
 * cover their own verdicts and return an empty string for the others, so callers try them in turn.
 * ForgetTransportFailure has to run before a new series of calls, or an older failure could be
 * told as theirs.
 */
#include "service_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "errors.h"
#include "oncrpc_host.h"
#include "quorin_rpc.h"
#include "quorin_types.h"
#include "quorind_status.h"
#include "status.h"

namespace quorin_tool {

namespace {

constexpr const char* kAcceptedForms =
    "unix:PATH, tcp:HOST:PORT (PORT 1 to 65535), rpcbind or rpcbind:HOST";
// Begins with its own separator, since it is appended to finished sentences.
constexpr const char* kRunningHint = "; is quorind running?";

std::string ProgramAndVersion() {
  // The longest text is 37 characters (8 + 10 + 9 + 10), so 64 bytes hold it with its terminating
  // zero.
  char text[64];
  std::snprintf(text, sizeof text, "program 0x%08x version 0x%x", unsigned{QUORIN_RPC_PROG},
                unsigned{QUORIN_RPC_VERS});
  return text;
}

// The host name of a tcp:HOST:PORT or rpcbind:HOST address, without the brackets of IPv6.
std::string HostOf(const std::string& address) {
  std::string host;
  if (address.starts_with("tcp:")) {
    // The port follows the last colon, which keeps the colons of an IPv6 host: "tcp:[::1]:7000"
    // gives "[::1]" here and "::1" once the brackets are taken off.
    host = address.substr(4, address.rfind(':') - 4);
  } else if (address.starts_with("rpcbind:")) {
    host = address.substr(8);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Where(const OncRpcHostDiagnosis& diagnosis, const std::string& address) {
  // The place that the transport recorded is preferred; the address as given stands in when it
  // recorded none.
  return diagnosis.where[0] != '\0' ? diagnosis.where : address;
}

// "1 s", "0.3 s", "2.5 s".
std::string Seconds(uint32_t ms) {
  char text[32];
  // %g drops trailing zeros, so 30000 ms reads "30 s" and 1500 ms "1.5 s".
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

// ", after 0.08 s" when the transport measured the wait.
std::string WaitedFor(const OncRpcHostDiagnosis& diagnosis) {
  // Zero means that no wait was measured, and then nothing is added to the message.
  return diagnosis.waitedMs != 0 ? ", after " + Seconds(diagnosis.waitedMs) : "";
}

// Whether the transport measured a wait that ended well before its bound (a receive that failed
// with EAGAIN, say): it is then told as long as it really was.
bool EndedEarly(const OncRpcHostDiagnosis& diagnosis) {
  constexpr uint32_t kCloseToTheBoundMs = 100;
  // With a bound of 30000 ms, a wait of 80 ms ended early, while one of 29950 ms counts as the
  // full bound, because 30050 is not below 30000. With a bound of 100 ms or less no wait counts as
  // early.
  return diagnosis.waitedMs != 0 && diagnosis.waitedMs + kCloseToTheBoundMs < diagnosis.timeoutMs;
}

std::string NotReached(const OncRpcHostDiagnosis& diagnosis, const std::string& where) {
  // Chosen by CallFailure when the call was not sent, so the message can say that no connection
  // was made.
  std::string notMade = " (no connection was made)" + std::string(kRunningHint);
  if (!EndedEarly(diagnosis)) {
    return "the service at " + where + " could not be reached within " +
           Seconds(diagnosis.timeoutMs) + notMade;
  }
  return "the service at " + where + " could not be reached: the attempts ended after " +
         Seconds(diagnosis.waitedMs) + ", before the " + Seconds(diagnosis.timeoutMs) + " allowed" +
         notMade;
}

std::string NoAnswer(const OncRpcHostDiagnosis& diagnosis, const std::string& where) {
  // Once the call is out, a missing answer does not show whether the operation ran; the message
  // says so, because repeating it may run it twice.
  std::string sent = " (the call went out: the service may have run it)";
  if (!EndedEarly(diagnosis)) {
    return "the service at " + where + " did not answer within " + Seconds(diagnosis.timeoutMs) +
           sent;
  }
  return "the wait for the answer of the service at " + where + " ended after " +
         Seconds(diagnosis.waitedMs) + ", before the " + Seconds(diagnosis.timeoutMs) +
         " allowed, without an answer" + sent;
}

std::string LookupFailure(const OncRpcHostDiagnosis& diagnosis, const std::string& address) {
  // These verdicts arise before there is a service to connect to, so the messages name the address
  // given. Only the rpcbind case uses the recorded place, to say where rpcbind was sought.
  switch (diagnosis.verdict) {
    case ONCRPC_HOST_UNKNOWN_HOST:
      return "cannot resolve the host name " + HostOf(address) + " of " + address;
    case ONCRPC_HOST_NO_RPCBIND:
      return "cannot find the service at " + address + ": rpcbind at " + Where(diagnosis, address) +
             " cannot be reached (" + std::strerror(diagnosis.error) + "); is rpcbind running?";
    case ONCRPC_HOST_NOT_REGISTERED:
      return "cannot find the service at " + address + ": rpcbind does not know " +
             ProgramAndVersion() + " (quorind registers only with --register)" + kRunningHint;
    default:
      return "";
  }
}

std::string ConnectionFailure(const OncRpcHostDiagnosis& diagnosis, const std::string& where) {
  // These verdicts concern the listener itself: none there, a failed connect, an owner that is
  // neither root nor this user or cannot be found, or another host without the setting that allows
  // it.
  switch (diagnosis.verdict) {
    case ONCRPC_HOST_NOT_LISTENING:
      return "nothing listens at " + where + " (" + std::strerror(diagnosis.error) + ")" +
             kRunningHint;
    case ONCRPC_HOST_CONNECT_FAILED:
      return "cannot connect to the service at " + where + ": " + std::strerror(diagnosis.error);
    case ONCRPC_HOST_PEER_REFUSED:
      // Both uids are shown, so that a service started under the wrong user can be recognised from
      // the message alone.
      return "cannot reach the service at " + where + ": the process there runs as uid " +
             std::to_string(diagnosis.peerUid) + ", neither root nor this user (uid " +
             std::to_string(geteuid()) + "), and is not trusted";
    case ONCRPC_HOST_PEER_UNKNOWN:
      return "cannot reach the service at " + where +
             ": the owner of the listener there cannot be found, so it is not trusted";
    case ONCRPC_HOST_REMOTE_REFUSED:
      return "the service at " + where +
             " is on another host: set QUORIN_SERVICE_ALLOW_REMOTE=1 to use it";
    default:
      return "";
  }
}

std::string CallFailure(const OncRpcHostDiagnosis& diagnosis, const std::string& where) {
  switch (diagnosis.verdict) {
    case ONCRPC_HOST_NO_ANSWER:
      // callSent separates a service that was not reached from one that stayed silent after
      // getting the call.
      return diagnosis.callSent == 0 ? NotReached(diagnosis, where) : NoAnswer(diagnosis, where);
    case ONCRPC_HOST_BROKEN:
      // An error of 0 is worded as the service closing the connection; otherwise the errno text is
      // given.
      return "the connection to the service at " + where + " broke during the call" +
             WaitedFor(diagnosis) +
             (diagnosis.error != 0 ? std::string(" (") + std::strerror(diagnosis.error) + ")"
                                   : std::string(": the service closed it"));
    case ONCRPC_HOST_BAD_REPLY:
      return "the service at " + where + " sent what is no reply to the call";
    case ONCRPC_HOST_SERVICE_DENIED:
      return "quorind at " + where + " does not serve uid " + std::to_string(geteuid()) +
             " (its --allow-uid)";
    default:
      return "";
  }
}

// quorind refuses a buffer (the library's -2) larger than its --max-buffer, or past what it
// holds for the user; it says which only in its own --verbose lines, so both are named.
std::string RefusedRequest(const StatusError& failure, const std::string& address) {
  const RequestFacts& request = failure.request();
  // A size of 0 means that none is known, so the message leaves the number out. A remedy, when the
  // request carries one, is added at the end.
  std::string what = request.bytes != 0 ? "a request of " + std::to_string(request.bytes) + " bytes"
                                        : "the request";
  return "the service at " + address + " refused to hold " + what +
         ": more than it takes in one buffer (quorind's --max-buffer, 16777216 bytes unless it "
         "was started with another) or than it has left for this user" +
         (request.remedy.empty() ? "" : "; " + request.remedy);
}

}  // namespace

std::string ExplainStatus(const StatusError& failure, const std::string& address) {
  int32_t status = failure.status();
  // The two special cases come before the test of the sign: QUORIND_UNKNOWN_BUFFER is itself a
  // positive status and would otherwise get only the general summary.
  if (status == QUORIN_ERR_NOMEM) {
    return RefusedRequest(failure, address);
  }
  if (status == QUORIND_UNKNOWN_BUFFER) {
    return "the service at " + address +
           " no longer knew the buffers of the operation (service status 11, unknown-buffer): "
           "the connection was re-opened or the service restarted during the operation; "
           "nothing ran, try again";
  }
  // Positive statuses come from the service, so its address is added; for the library's own
  // failures it would say nothing.
  if (status > 0) {
    return StatusSummary(status) + ", from " + address;
  }
  return StatusSummary(status);
}

std::string ServiceAddressOfRun(const std::string& option) {
  if (!option.empty()) {
    return option;
  }
  // The first call passes no buffer and serves only to learn the length; the extra byte leaves
  // room for the terminating zero, and the second call fills the buffer.
  std::vector<char> address(oncrpc_host_service_address(nullptr, 0) + 1);
  oncrpc_host_service_address(address.data(), address.size());
  return address.data();
}

void CheckServiceAddress(const std::string& address, const std::string& option,
                         std::chrono::milliseconds timeout) {
  // The form is checked before anything is looked up. An empty option means that the address did
  // not come from the command line, so QUORIN_SERVICE is blamed instead of --service.
  if (oncrpc_host_address_is_valid(address.c_str()) == 0) {
    throw UsageError(std::string(option.empty() ? "QUORIN_SERVICE" : "--service") + " '" + address +
                     "' is not a service address; give " + kAcceptedForms);
  }
  OncRpcHostDiagnosis diagnosis{};
  // The bound is passed as 32-bit milliseconds; the largest --timeout, 2147483 s, is 2147483000 ms
  // and fits.
  oncrpc_host_diagnose(address.c_str(), QUORIN_RPC_PROG, QUORIN_RPC_VERS,
                       static_cast<uint32_t>(timeout.count()), 0, &diagnosis);
  if (diagnosis.verdict == ONCRPC_HOST_REACHABLE) {
    return;
  }
  // CallFailure is not asked here; a verdict outside the first two helpers gets the general
  // sentence below.
  std::string message = LookupFailure(diagnosis, address);
  if (message.empty()) {
    message = ConnectionFailure(diagnosis, Where(diagnosis, address));
  }
  throw ToolError(message.empty() ? "cannot find the service at " + address : message);
}

void ForgetTransportFailure() { oncrpc_host_clear_failure(); }

std::string DescribeTransportFailure(const OncRpcHostDiagnosis& diagnosis,
                                     const std::string& address) {
  std::string where = Where(diagnosis, address);
  // No verdict is handled by two of the helpers, so at most one message is non-empty and their
  // order does not affect the result.
  for (const std::string& message :
       {LookupFailure(diagnosis, address), ConnectionFailure(diagnosis, where),
        CallFailure(diagnosis, where)}) {
    if (!message.empty()) {
      return message;
    }
  }
  return "the call to the service at " + where + " failed";
}

std::optional<std::string> TransportFailure(const std::string& address) {
  OncRpcHostDiagnosis diagnosis{};
  // An empty result tells the caller that the transport saw no failure, so the status itself has
  // to be explained.
  if (oncrpc_host_last_failure(&diagnosis) == ONCRPC_HOST_REACHABLE) {
    return std::nullopt;
  }
  return DescribeTransportFailure(diagnosis, address);
}

}  // namespace quorin_tool
