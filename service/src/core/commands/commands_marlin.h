// The Marlin commands: the identifier, starfish key import and starfish sample decryption.
#ifndef QUORIND_COMMANDS_MARLIN_H_
#define QUORIND_COMMANDS_MARLIN_H_

#include "core/commands/command_context.h"

namespace quorind::marlin {

QuorindStatus StarfishDecrypt(CommandContext& context, RequestReader& request,
                              ResponseWriter& response);
QuorindStatus Identifier(CommandContext& context, RequestReader& request, ResponseWriter& response);
QuorindStatus ImportStarfishKey(CommandContext& context, RequestReader& request,
                                ResponseWriter& response);

}  // namespace quorind::marlin

#endif  // QUORIND_COMMANDS_MARLIN_H_
