// AddLogCommand declares quorin log, the newest lines of the library's debug log.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_LOG_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_LOG_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddLogCommand(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_LOG_H_
