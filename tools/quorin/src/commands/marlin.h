// AddMarlinCommands declares the Marlin subcommands: the node identifier, starfish keys and the
// samples decrypted with them.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_MARLIN_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_MARLIN_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddMarlinCommands(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_MARLIN_H_
