// The commands by code, as the library sends them: codes and names come from the protocol's list,
// the handlers from the families.
#include "command_table.h"

#include <utility>

#include "commands_agent.h"
#include "commands_keys.h"
#include "commands_marlin.h"
#include "quorin_protocol.h"

namespace quorind {

namespace {

// Binds protocol codes to handlers. Adding a command takes an entry here and one in the protocol's
// list: FindCommand searches only the rows built from that list, so a code present here alone is
// not found.
constexpr std::pair<uint32_t, CommandHandler> kHandlers[] = {
    {QUORIN_COMMAND_VERIFY, agent::SelfTests},
    {QUORIN_COMMAND_SIGN, agent::Sign},
    {QUORIN_COMMAND_GET_MAC_AND_REK, agent::MacAndRek},
    {QUORIN_COMMAND_GET_CEK_AND_KMAC, agent::CekAndKmac},
    {QUORIN_COMMAND_GET_DEVICE_IDS, agent::DeviceIds},
    {QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, agent::DeviceCertificateChain},
    {QUORIN_COMMAND_GET_RI_AUTHORITY_IDS, agent::AuthorityIds},
    {QUORIN_COMMAND_GET_ROOT_CERTIFICATE, agent::RootCertificate},
    {QUORIN_COMMAND_SESSION_OPEN, agent::SessionOpen},
    {QUORIN_COMMAND_SESSION_CLOSE, agent::SessionClose},
    {QUORIN_COMMAND_AES_DECRYPT, keys::AesDecrypt},
    {QUORIN_COMMAND_STARFISH_AES_DECRYPT, marlin::StarfishDecrypt},
    {QUORIN_COMMAND_GET_IDENTIFIER, marlin::Identifier},
    {QUORIN_COMMAND_RSA_DECRYPT, keys::RsaDecrypt},
    {QUORIN_COMMAND_SET_SIGN_ALGORITHM, keys::SetSignScheme},
    {QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM, keys::SetEncryptionScheme},
    {QUORIN_COMMAND_SET_ENCODING_PARAMETER, keys::SetEncodingParameter},
    {QUORIN_COMMAND_INIT_RSA_KEY, keys::InitRsaKey},
    {QUORIN_COMMAND_INIT_AES_KEY, keys::InitAesKey},
    {QUORIN_COMMAND_CLEANUP_SESSION_KEY, keys::CleanupKey},
    {QUORIN_COMMAND_IMPORT_RSA_ENCRYPTED_KEY, keys::ImportRsaEncryptedKey},
    {QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY, keys::ImportAesEncryptedKey},
    {QUORIN_COMMAND_EXPORT_KEY, keys::ExportKey},
    {QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY, keys::ExportAesEncryptedKey},
    {QUORIN_COMMAND_IMPORT_STARFISH_KEY, marlin::ImportStarfishKey},
    {QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, keys::AppUniqueKey},
    {QUORIN_COMMAND_AES_ENCRYPT, keys::AesEncrypt},
};

// Null for a code without a handler (which the check below refuses to compile).
constexpr CommandHandler HandlerOf(uint32_t code) {
  // The first match wins, so a second entry for the same code would have no effect.
  for (const auto& [handled, handler] : kHandlers) {
    if (handled == code) {
      return handler;
    }
  }
  return nullptr;
}

// The protocol's list is expanded once with this macro, giving one row per command in list order.
// HandlerOf is constexpr, so the handlers are resolved while compiling. The code and operation
// arguments go unused, because the enumerator supplies the number.
constexpr CommandTableRow kCommands[] = {
#define QUORIND_COMMAND(enumerator, code, operation, serviceName) \
  {enumerator, serviceName, HandlerOf(enumerator)},
    QUORIN_COMMAND_MAP(QUORIND_COMMAND)
#undef QUORIND_COMMAND
};

// By code, not by the handler's address, which a sanitizer's build cannot compare at compile time.
constexpr bool EveryCommandHasAHandler() {
  for (const CommandTableRow& command : kCommands) {
    bool handled = false;
    for (const auto& [code, handler] : kHandlers) {
      handled = handled || code == command.code;
    }
    if (!handled) {
      return false;
    }
  }
  return true;
}

// A code of the protocol's list without a handler would answer as an unknown command.
static_assert(EveryCommandHasAHandler(), "a command code of the protocol has no handler");

}  // namespace

const CommandTableRow* FindCommand(uint32_t code) {
  for (const CommandTableRow& command : kCommands) {
    if (command.code == code) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace quorind
