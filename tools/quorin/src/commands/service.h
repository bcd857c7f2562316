// AddServiceCommands declares the subcommands of the service itself (ping, versions, verify) and
// the domain whitelist.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_SERVICE_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_SERVICE_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddServiceCommands(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_SERVICE_H_
