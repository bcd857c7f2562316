// The DRM agent's commands (codes 0 to 9): self-tests, signing, OMA DRM 2 rights keys, the
// device's identity and certificates, and sessions.
#ifndef QUORIND_COMMANDS_AGENT_H_
#define QUORIND_COMMANDS_AGENT_H_

#include "core/commands/command_context.h"

namespace quorind::agent {

// Needs no session, so a client can call it before SessionOpen.
QuorindStatus SelfTests(CommandContext& context, RequestReader& request, ResponseWriter& response);
// Takes a finished digest, not the message, and signs it with the scheme currently set in the
// session.
QuorindStatus Sign(CommandContext& context, RequestReader& request, ResponseWriter& response);
// Responds with the MAC key first, then the REK.
QuorindStatus MacAndRek(CommandContext& context, RequestReader& request, ResponseWriter& response);
// Responds with the content key first and the MAC key second, so the MAC key's place differs from
// MacAndRek.
QuorindStatus CekAndKmac(CommandContext& context, RequestReader& request, ResponseWriter& response);
QuorindStatus DeviceIds(CommandContext& context, RequestReader& request, ResponseWriter& response);
// A 20-byte authority must match the first trusted root; other lengths select the default chain.
QuorindStatus DeviceCertificateChain(CommandContext& context, RequestReader& request,
                                     ResponseWriter& response);
QuorindStatus AuthorityIds(CommandContext& context, RequestReader& request,
                           ResponseWriter& response);
QuorindStatus RootCertificate(CommandContext& context, RequestReader& request,
                              ResponseWriter& response);
// Responds with the new session's id, which the session commands take as their first field.
QuorindStatus SessionOpen(CommandContext& context, RequestReader& request,
                          ResponseWriter& response);
QuorindStatus SessionClose(CommandContext& context, RequestReader& request,
                           ResponseWriter& response);

}  // namespace quorind::agent

#endif  // QUORIND_COMMANDS_AGENT_H_
