/*
 * quorin_protocol.h - the numbers of the key-control service's ONC RPC
 * program: program and version, procedures, command codes and the schemes
 * that commands take.
 *
 * This is the only place that writes them. The library, quorind, the tool,
 * the tests, the benchmarks and the fuzzers all take them from here, and a
 * test holds the Wireshark dissector's tables to these lists.
 *
 *     #include <quorin/quorin_protocol.h>
 *
 * Each list names the values that one argument takes:
 * QUORIN_SIGN_SCHEME_* the algorithm of Quorin_SetSignAlgorithm,
 * QUORIN_ENCRYPTION_SCHEME_* that of Quorin_SetEncryptionAlgorithm,
 * QUORIN_AES_MODE_* the flag of Quorin_AES_Encrypt and Quorin_AES_Decrypt,
 * QUORIN_STARFISH_MODE_* the mode of Marlin_quorin_starfish_AES_Decrypt, and
 * QUORIN_COMMAND_* the command of quorin_Call. The schemes and modes are
 * numbered from 0 without gaps, so that each list's count
 * (QUORIN_AES_MODE_COUNT, ...) bounds the numbers a command accepts. The two
 * AES lists number CBC and CTR the other way round: QUORIN_AES_MODE_CBC and
 * QUORIN_STARFISH_MODE_CTR are both 0.
 *
 * SEE ALSO
 *
 * common_quorin_api.h(3), marlin_quorin_api.h(3), quorin_transport.h(3), and
 * the reference (docs/reference.md in the sources, installed in
 * share/doc/quorin/ or /usr/share/doc/libquorin-dev/) for what each command
 * sends and receives.
 */
#ifndef QUORIN_PROTOCOL_H_
#define QUORIN_PROTOCOL_H_

#ifdef __cplusplus
extern "C" {
#endif

#define QUORIN_RPC_PROG 0x40000101u
#define QUORIN_RPC_VERS 0x10001u

#define QUORIN_RPC_PROC_NULL 0u
#define QUORIN_RPC_PROC_BUFFER_ALLOC 1u
#define QUORIN_RPC_PROC_BUFFER_FREE 2u
#define QUORIN_RPC_PROC_BUFFER_READ 3u
#define QUORIN_RPC_PROC_BUFFER_WRITE 4u
#define QUORIN_RPC_PROC_CALL 5u
#define QUORIN_RPC_PROC_GET_VERSIONS 0xFFFFFFFFu

/* X(procedure, name): every procedure of the program with the name that
 * traces and the dissector show. */
#define QUORIN_RPC_PROCEDURE_MAP(X)               \
  X(QUORIN_RPC_PROC_NULL, "NULL")                 \
  X(QUORIN_RPC_PROC_BUFFER_ALLOC, "BUFFER_ALLOC") \
  X(QUORIN_RPC_PROC_BUFFER_FREE, "BUFFER_FREE")   \
  X(QUORIN_RPC_PROC_BUFFER_READ, "BUFFER_READ")   \
  X(QUORIN_RPC_PROC_BUFFER_WRITE, "BUFFER_WRITE") \
  X(QUORIN_RPC_PROC_CALL, "CALL")                 \
  X(QUORIN_RPC_PROC_GET_VERSIONS, "GET_VERSIONS")

/* X(enumerator, code, operation, service name): every command code that the
 * library sends. The operation is the library function's name without its
 * family prefix (the first family's, where two send the code); the service
 * name is the one quorind logs. Codes 10 and 11 are not sent. */
#define QUORIN_COMMAND_MAP(X)                                                                    \
  X(QUORIN_COMMAND_VERIFY, 0, "verify", "self-tests")                                            \
  X(QUORIN_COMMAND_SIGN, 1, "Sign", "sign")                                                      \
  X(QUORIN_COMMAND_GET_MAC_AND_REK, 2, "GetMACandREK", "get-mac-and-rek")                        \
  X(QUORIN_COMMAND_GET_CEK_AND_KMAC, 3, "GetCEKandKMAC", "get-cek-and-kmac")                     \
  X(QUORIN_COMMAND_GET_DEVICE_IDS, 4, "GetDeviceIDs", "get-device-ids")                          \
  X(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, 5, "GetDeviceCertChain", "get-device-cert-chain")      \
  X(QUORIN_COMMAND_GET_RI_AUTHORITY_IDS, 6, "GetRIAuthorityIDs", "get-ri-authority-ids")         \
  X(QUORIN_COMMAND_GET_ROOT_CERTIFICATE, 7, "GetRootCertificate", "get-root-certificate")        \
  X(QUORIN_COMMAND_SESSION_OPEN, 8, "SessionOpen", "session-open")                               \
  X(QUORIN_COMMAND_SESSION_CLOSE, 9, "SessionClose", "session-close")                            \
  X(QUORIN_COMMAND_AES_DECRYPT, 12, "AES_Decrypt", "aes-decrypt")                                \
  X(QUORIN_COMMAND_STARFISH_AES_DECRYPT, 13, "starfish_AES_Decrypt", "starfish-aes-decrypt")     \
  X(QUORIN_COMMAND_GET_IDENTIFIER, 14, "GetIdentifier", "get-identifier")                        \
  X(QUORIN_COMMAND_RSA_DECRYPT, 15, "RSA_Decrypt", "rsa-decrypt")                                \
  X(QUORIN_COMMAND_SET_SIGN_ALGORITHM, 16, "SetSignAlgorithm", "set-sign-algorithm")             \
  X(QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM, 17, "SetEncryptionAlgorithm",                       \
    "set-encryption-algorithm")                                                                  \
  X(QUORIN_COMMAND_SET_ENCODING_PARAMETER, 18, "SetEncodingParameter", "set-encoding-parameter") \
  X(QUORIN_COMMAND_INIT_RSA_KEY, 19, "InitRSAKey", "init-rsa-key")                               \
  X(QUORIN_COMMAND_INIT_AES_KEY, 20, "InitAESKey", "init-aes-key")                               \
  X(QUORIN_COMMAND_CLEANUP_SESSION_KEY, 21, "CleanupSessionKey", "cleanup-session-key")          \
  X(QUORIN_COMMAND_IMPORT_RSA_ENCRYPTED_KEY, 22, "ImportRSAEncryptedKey",                        \
    "import-rsa-encrypted-key")                                                                  \
  X(QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY, 23, "ImportAESEncryptedKey",                        \
    "import-aes-encrypted-key")                                                                  \
  X(QUORIN_COMMAND_EXPORT_KEY, 24, "ExportKey", "export-key")                                    \
  X(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY, 25, "ExportAESEncryptedKey",                        \
    "export-aes-encrypted-key")                                                                  \
  X(QUORIN_COMMAND_IMPORT_STARFISH_KEY, 26, "ImportStarfishAESEncryptedKey",                     \
    "import-starfish-key")                                                                       \
  X(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, 27, "InitAppUniqueKey", "init-app-unique-key")           \
  X(QUORIN_COMMAND_AES_ENCRYPT, 28, "AES_Encrypt", "aes-encrypt")

enum QuorinCommandCode {
#define QUORIN_COMMAND_ENUM(enumerator, code, operation, serviceName) enumerator = (code),
  QUORIN_COMMAND_MAP(QUORIN_COMMAND_ENUM)
#undef QUORIN_COMMAND_ENUM
};

/* X(enumerator, number, name): the signature schemes of command 16. */
#define QUORIN_SIGN_SCHEME_MAP(X)     \
  X(QUORIN_SIGN_SCHEME_PSS, 0, "pss") \
  X(QUORIN_SIGN_SCHEME_PKCS1, 1, "pkcs1")

/* X(enumerator, number, name): the RSA encryption schemes of command 17. */
#define QUORIN_ENCRYPTION_SCHEME_MAP(X)                     \
  X(QUORIN_ENCRYPTION_SCHEME_OAEP_SHA1, 0, "oaep-sha1")     \
  X(QUORIN_ENCRYPTION_SCHEME_OAEP_SHA256, 1, "oaep-sha256") \
  X(QUORIN_ENCRYPTION_SCHEME_PKCS1, 2, "pkcs1")             \
  X(QUORIN_ENCRYPTION_SCHEME_RAW, 3, "raw")

/* X(enumerator, number, name): the AES modes that the flag of commands 12
 * and 28 chooses. */
#define QUORIN_AES_MODE_MAP(X)     \
  X(QUORIN_AES_MODE_CBC, 0, "cbc") \
  X(QUORIN_AES_MODE_CTR, 1, "ctr")

/* X(enumerator, number, name): the AES modes of a starfish sample, chosen by
 * command 13. */
#define QUORIN_STARFISH_MODE_MAP(X)     \
  X(QUORIN_STARFISH_MODE_CTR, 0, "ctr") \
  X(QUORIN_STARFISH_MODE_CBC, 1, "cbc")

/* X(enumerator, number, name): the identifiers that the selector of command 14
 * picks: the node identifier (UTF-8 text), the SHA-1 of the device public key
 * and the serial. */
#define QUORIN_IDENTIFIER_MAP(X)           \
  X(QUORIN_IDENTIFIER_NODE, 0, "node")     \
  X(QUORIN_IDENTIFIER_DEVICE, 1, "device") \
  X(QUORIN_IDENTIFIER_SERIAL, 2, "serial")

/* Each list's enumeration ends with its count. */
#define QUORIN_SCHEME_ENUM(enumerator, number, name) enumerator = (number),
enum QuorinSignScheme { QUORIN_SIGN_SCHEME_MAP(QUORIN_SCHEME_ENUM) QUORIN_SIGN_SCHEME_COUNT };
enum QuorinEncryptionScheme {
  QUORIN_ENCRYPTION_SCHEME_MAP(QUORIN_SCHEME_ENUM) QUORIN_ENCRYPTION_SCHEME_COUNT
};
enum QuorinAesMode { QUORIN_AES_MODE_MAP(QUORIN_SCHEME_ENUM) QUORIN_AES_MODE_COUNT };
enum QuorinStarfishMode { QUORIN_STARFISH_MODE_MAP(QUORIN_SCHEME_ENUM) QUORIN_STARFISH_MODE_COUNT };
enum QuorinIdentifier { QUORIN_IDENTIFIER_MAP(QUORIN_SCHEME_ENUM) QUORIN_IDENTIFIER_COUNT };
#undef QUORIN_SCHEME_ENUM

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_PROTOCOL_H_ */
