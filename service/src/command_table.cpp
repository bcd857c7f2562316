// The commands by code, as the library sends them.
#include "commands.h"
#include "commands_agent.h"
#include "commands_keys.h"
#include "commands_marlin.h"

namespace quorind {

namespace {

constexpr Command kCommands[] = {
    {0, "self-tests", agent::SelfTests},
    {1, "sign", agent::Sign},
    {2, "get-mac-and-rek", agent::MacAndRek},
    {3, "get-cek-and-kmac", agent::CekAndKmac},
    {4, "get-device-ids", agent::DeviceIds},
    {5, "get-device-cert-chain", agent::DeviceCertificateChain},
    {6, "get-ri-authority-ids", agent::AuthorityIds},
    {7, "get-root-certificate", agent::RootCertificate},
    {8, "session-open", agent::SessionOpen},
    {9, "session-close", agent::SessionClose},
    {12, "aes-decrypt", keys::AesDecrypt},
    {13, "starfish-aes-decrypt", marlin::StarfishDecrypt},
    {14, "get-identifier", marlin::Identifier},
    {15, "rsa-decrypt", keys::RsaDecrypt},
    {16, "set-sign-algorithm", keys::SetSignScheme},
    {17, "set-encryption-algorithm", keys::SetEncryptionScheme},
    {18, "set-encoding-parameter", keys::SetEncodingParameter},
    {19, "init-rsa-key", keys::InitRsaKey},
    {20, "init-aes-key", keys::InitAesKey},
    {21, "cleanup-session-key", keys::CleanupKey},
    {22, "import-rsa-encrypted-key", keys::ImportRsaEncryptedKey},
    {23, "import-aes-encrypted-key", keys::ImportAesEncryptedKey},
    {24, "export-key", keys::ExportKey},
    {25, "export-aes-encrypted-key", keys::ExportAesEncryptedKey},
    {26, "import-starfish-key", marlin::ImportStarfishKey},
    {27, "init-app-unique-key", keys::AppUniqueKey},
    {28, "aes-encrypt", keys::AesEncrypt},
};

}  // namespace

const Command* FindCommand(uint32_t code) {
  for (const Command& command : kCommands) {
    if (command.code == code) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace quorind
