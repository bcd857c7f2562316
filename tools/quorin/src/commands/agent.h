// AddAgentCommands declares the DRM agent's subcommands: device identifiers, certificates,
// rights-issuer roots and the keys of an OMA DRM 2 delivery.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_AGENT_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_AGENT_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddAgentCommands(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_AGENT_H_
