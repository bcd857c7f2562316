// AddWrappedKeyCommands declares the subcommands of keys that come into a session wrapped, that
// leave it wrapped, and that the service derives itself.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_WRAPPED_KEYS_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_WRAPPED_KEYS_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddWrappedKeyCommands(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_WRAPPED_KEYS_H_
