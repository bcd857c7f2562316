// Why the service cannot be reached, in the words of the system: the transport itself only
// retries and fails, which is what its callers need, while a person at a command line needs the
// address and the reason.
#include "host_diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

// Turns a failed connection or address look-up into one OncRpcHostDiagnosis, and exports the C
// functions that ask for it. A diagnosis resolves the address first and opens a connection only if
// asked to; whichever step fails goes through its own DiagnosisOf overload. The record starts
// zeroed, so a field that does not apply to the verdict reads 0.
#define ONCRPC_EXPORT __attribute__((visibility("default")))

namespace quorin::oncrpc {

namespace {

// Cuts text that does not fit, keeping the last byte for the NUL, which a string_view need not
// carry itself.
void SetWhere(OncRpcHostDiagnosis* diagnosis, std::string_view where) {
  const size_t length = std::min(where.size(), sizeof diagnosis->where - 1);
  std::memcpy(diagnosis->where, where.data(), length);
  diagnosis->where[length] = '\0';
}

// ENOENT comes from a Unix socket path that does not exist, ECONNREFUSED from an address where
// nobody accepts: both mean that no service is there.
int ConnectVerdict(int error) {
  return error == ECONNREFUSED || error == ENOENT ? ONCRPC_HOST_NOT_LISTENING
                                                  : ONCRPC_HOST_CONNECT_FAILED;
}

int VerdictOf(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::kNone:
      return ONCRPC_HOST_REACHABLE;
    case Failure::Kind::kConnect:
      return ConnectVerdict(failure.error);
    case Failure::Kind::kPeerRefused:
      return ONCRPC_HOST_PEER_REFUSED;
    case Failure::Kind::kPeerUnknown:
      return ONCRPC_HOST_PEER_UNKNOWN;
    case Failure::Kind::kRemote:
      return ONCRPC_HOST_REMOTE_REFUSED;
    case Failure::Kind::kTimedOut:
      return ONCRPC_HOST_NO_ANSWER;
    case Failure::Kind::kBroken:
      return ONCRPC_HOST_BROKEN;
    case Failure::Kind::kBadReply:
      return ONCRPC_HOST_BAD_REPLY;
    case Failure::Kind::kDenied:
      return ONCRPC_HOST_SERVICE_DENIED;
  }
  // Reached only by a value that is none of the enumerators; without a default label the compiler
  // can warn when a new Kind has no case.
  return ONCRPC_HOST_BAD_REPLY;
}

// Only connects, sending no call, hence the false for sent. One deadline covers all the endpoints
// together.
OncRpcHostDiagnosis Reach(std::span<const Endpoint> endpoints, const PeerRule& rule,
                          Milliseconds timeout) {
  Connection connection;
  const Clock::time_point start = Clock::now();
  if (connection.Open(endpoints, rule, timeout, start + timeout)) {
    return OncRpcHostDiagnosis{};
  }
  return DiagnosisOf(connection.lastFailure(), false, timeout,
                     std::chrono::duration_cast<Milliseconds>(Clock::now() - start));
}

// A null address is looked up as an empty spec. The look-up and the connect are each handed the
// full timeout, not what is left of it: with 500, each gets 500 ms.
OncRpcHostDiagnosis Diagnose(const char* address, uint32_t program, uint32_t version,
                             Milliseconds timeout, bool connect) {
  const std::string_view spec = address != nullptr ? address : "";
  const Resolution resolution = ResolveService(spec, program, version, timeout);
  if (!resolution.address) {
    return DiagnosisOf(resolution, spec);
  }
  return connect ? Reach(resolution.address->endpoints, ServicePeerRule(), timeout)
                 : OncRpcHostDiagnosis{};
}

}  // namespace

OncRpcHostDiagnosis DiagnosisOf(const Failure& failure, bool sent, Milliseconds timeout,
                                Milliseconds waited) {
  OncRpcHostDiagnosis diagnosis{};
  diagnosis.verdict = VerdictOf(failure);
  diagnosis.error = failure.error;
  diagnosis.peerUid = failure.peerUid;
  diagnosis.callSent = sent ? 1 : 0;
  if (diagnosis.verdict == ONCRPC_HOST_NO_ANSWER) {
    diagnosis.timeoutMs = static_cast<uint32_t>(timeout.count());
  }
  // A negative wait is raised to 0 first, since the cast would turn -1 into 4294967295.
  if (diagnosis.verdict == ONCRPC_HOST_NO_ANSWER || diagnosis.verdict == ONCRPC_HOST_BROKEN) {
    diagnosis.waitedMs = static_cast<uint32_t>(std::max(waited, Milliseconds{0}).count());
  }
  // A length of 0 means no endpoint was recorded; where then stays the empty string.
  if (failure.endpoint.length > 0) {
    SetWhere(&diagnosis, EndpointText(failure.endpoint));
  }
  return diagnosis;
}

OncRpcHostDiagnosis DiagnosisOf(const Resolution& resolution, std::string_view spec) {
  OncRpcHostDiagnosis diagnosis{};
  diagnosis.verdict = resolution.verdict;
  diagnosis.error = resolution.error;
  SetWhere(&diagnosis, spec);
  return diagnosis;
}

}  // namespace quorin::oncrpc

extern "C" {

// Returns the full length even when the copy is cut: a 20-byte address with size 8 copies 7 bytes
// and a NUL, and returns 20. A null buffer just asks for the length.
ONCRPC_EXPORT size_t oncrpc_host_service_address(char* buffer, size_t size) {
  const std::string address = quorin::oncrpc::ServiceSpec(quorin::oncrpc::ReadServiceEnvironment());
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min(address.size(), size - 1);
    std::memcpy(buffer, address.data(), copied);
    buffer[copied] = '\0';
  }
  return address.size();
}

ONCRPC_EXPORT int oncrpc_host_address_is_valid(const char* address) {
  return address != nullptr && quorin::oncrpc::ParseServiceSpec(address).has_value() ? 1 : 0;
}

ONCRPC_EXPORT int oncrpc_host_diagnose(const char* address, uint32_t program, uint32_t version,
                                       uint32_t timeoutMs, int connect,
                                       OncRpcHostDiagnosis* diagnosis) {
  // A timeout of 0 becomes 1 ms, as the deadline would otherwise equal the start.
  const quorin::oncrpc::Milliseconds timeout{std::max<uint32_t>(timeoutMs, 1)};
  const OncRpcHostDiagnosis found =
      quorin::oncrpc::Diagnose(address, program, version, timeout, connect != 0);
  if (diagnosis != nullptr) {
    *diagnosis = found;
  }
  return found.verdict;
}

}  // extern "C"
