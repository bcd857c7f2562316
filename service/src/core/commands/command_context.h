// The contract between the command table and the handlers: what a handler is given (the device,
// the sessions, the caller), its signature, and how it finds the session its request names. The
// handlers include this and nothing of the table.
#ifndef QUORIND_COMMAND_CONTEXT_H_
#define QUORIND_COMMAND_CONTEXT_H_

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "client.h"
#include "device_state.h"
#include "limit.h"
#include "quorind_status.h"
#include "self_test.h"
#include "sessions.h"
#include "wire.h"

namespace quorind {

struct CommandContext {
  const DeviceState& device;
  SessionTable& sessions;
  const std::vector<SelfTestResult>& selfTests;
  Clock::time_point now;
  Client client;                 // the caller, who owns the sessions it opens
  uint32_t session = 0;          // the session the request named, for the request log
  Limit refused = Limit::kNone;  // what refused a QUORIND_RESOURCE_LIMIT, for the request log
  ShareLedger::Account account;  // how the caller stood when a share refused it
  SessionLease lease;            // the session of the request, locked until the command ends
};

// Parses its request strictly, checks it against the session and the device state, and writes
// its response.
using CommandHandler = QuorindStatus (*)(CommandContext& context, RequestReader& request,
                                         ResponseWriter& response);

// Parses a request whose first field is a session, then finds that session.
template <typename... Fields>
QuorindStatus ParseInSession(CommandContext& context, RequestReader& request, Session*& session,
                             Fields&... fields) {
  uint32_t id = 0;
  if (!request.Parse(id, fields...)) {
    return QUORIND_MALFORMED_REQUEST;
  }
  context.session = id;
  context.lease = context.sessions.Find(id, context.client, context.now);
  session = context.lease.get();
  return session != nullptr ? QUORIND_OK : QUORIND_UNKNOWN_SESSION;
}

}  // namespace quorind

#endif  // QUORIND_COMMAND_CONTEXT_H_
