// AddRunCommand declares quorin run FILE, the subcommands of FILE run in one session.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_RUN_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_RUN_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddRunCommand(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_RUN_H_
