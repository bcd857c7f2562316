// The key operations' commands: algorithm choices, key set-up, import and export, and the AES
// and RSA operations on named keys.
#ifndef QUORIND_COMMANDS_KEYS_H_
#define QUORIND_COMMANDS_KEYS_H_

#include "core/commands/command_context.h"

namespace quorind::keys {

QuorindStatus AesDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response);
QuorindStatus RsaDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response);
// The choice lasts in the session until it is set again and applies to later Sign calls.
QuorindStatus SetSignScheme(CommandContext& context, RequestReader& request,
                            ResponseWriter& response);
// Applies to both RsaDecrypt and ImportRsaEncryptedKey.
QuorindStatus SetEncryptionScheme(CommandContext& context, RequestReader& request,
                                  ResponseWriter& response);
// The session keeps the parameter for later RSA decryption; an empty one clears it.
QuorindStatus SetEncodingParameter(CommandContext& context, RequestReader& request,
                                   ResponseWriter& response);
// Takes a DER private key of 1024 to 4096 bits.
QuorindStatus InitRsaKey(CommandContext& context, RequestReader& request, ResponseWriter& response);
QuorindStatus InitAesKey(CommandContext& context, RequestReader& request, ResponseWriter& response);
QuorindStatus CleanupKey(CommandContext& context, RequestReader& request, ResponseWriter& response);
// The decrypted key stays in the session under the given name and is not returned.
QuorindStatus ImportRsaEncryptedKey(CommandContext& context, RequestReader& request,
                                    ResponseWriter& response);
// The last bytes of the wrapped field are the GCM tag, and the IV may not be empty.
QuorindStatus ImportAesEncryptedKey(CommandContext& context, RequestReader& request,
                                    ResponseWriter& response);
// Returns the public half of an RSA key only.
QuorindStatus ExportKey(CommandContext& context, RequestReader& request, ResponseWriter& response);
// Returns ciphertext and tag as two fields, sealed without additional data.
QuorindStatus ExportAesEncryptedKey(CommandContext& context, RequestReader& request,
                                    ResponseWriter& response);
// Accepts 1 to 1,000,000 iterations; the 16-byte result is stored, not returned.
QuorindStatus AppUniqueKey(CommandContext& context, RequestReader& request,
                           ResponseWriter& response);
QuorindStatus AesEncrypt(CommandContext& context, RequestReader& request, ResponseWriter& response);

}  // namespace quorind::keys

#endif  // QUORIND_COMMANDS_KEYS_H_
