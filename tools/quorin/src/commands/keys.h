// AddKeyCommands declares the subcommands over keys: RSA with the device key or a key of the
// session, and AES over files or standard streams.
#ifndef QUORIN_TOOLS_QUORIN_COMMANDS_KEYS_H_
#define QUORIN_TOOLS_QUORIN_COMMANDS_KEYS_H_

#include "subcommand_registry.h"

namespace quorin_tool {

void AddKeyCommands(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMANDS_KEYS_H_
