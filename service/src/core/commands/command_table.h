// The commands of the service by code, independent of how requests arrive. The handlers live by
// family (commands_agent, commands_keys, commands_marlin) behind the contract of
// command_context.h; the table of codes is in command_table.cpp.
#ifndef QUORIND_COMMAND_TABLE_H_
#define QUORIND_COMMAND_TABLE_H_

#include <cstdint>

#include "core/commands/command_context.h"

namespace quorind {

// One row of the table: a code, its name in the request log, and its handler.
struct CommandTableRow {
  uint32_t code;
  const char* name;
  CommandHandler run;
};

// The row of the command with this code, or null.
const CommandTableRow* FindCommand(uint32_t code);

}  // namespace quorind

#endif  // QUORIND_COMMAND_TABLE_H_
