// The transport's failures in the terms of oncrpc_host.h: translated here, once, for both
// oncrpc_host_diagnose and the record of a thread's last failed call.
#ifndef QUORIN_PLATFORM_ONCRPC_HOST_DIAGNOSTICS_H_
#define QUORIN_PLATFORM_ONCRPC_HOST_DIAGNOSTICS_H_

#include <string_view>

#include "connection.h"
#include "oncrpc_host.h"
#include "service_address.h"

namespace quorin::oncrpc {

// A failed connect, send or receive, or a reply the call cannot use. sent: the call's bytes went
// out. timeout: how long the call could wait, for NO_ANSWER; waited: how long it did, for
// NO_ANSWER and BROKEN.
OncRpcHostDiagnosis DiagnosisOf(const Failure& failure, bool sent, Milliseconds timeout,
                                Milliseconds waited);

// A look-up of spec that found no endpoint.
OncRpcHostDiagnosis DiagnosisOf(const Resolution& resolution, std::string_view spec);

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_HOST_DIAGNOSTICS_H_
