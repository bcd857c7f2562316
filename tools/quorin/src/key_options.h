// What the key subcommands share. Their keys, as the command line names them: a key that the
// session holds, by its name (the device key, or one that an earlier line of quorin run set up),
// or key bytes to set up for this line, under a name that the line gives or one of the tool's
// own. And the RSA encryption scheme of the session.
#ifndef QUORIN_TOOLS_QUORIN_KEY_OPTIONS_H_
#define QUORIN_TOOLS_QUORIN_KEY_OPTIONS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "library.h"

namespace quorin_tool {

enum class KeyKind { kAes, kRsa };

// How one subcommand names one of its keys.
struct KeySpec {
  KeyKind kind;
  const char* nameOption;   // "--key-name"
  const char* bytesOption;  // "--key"
  const char* toolName;     // the name in the session for key bytes without a name given
  const char* defaultName;  // the key used when neither option is given; nullptr: one is needed
  const char* what;         // "AES key", for the options' help
};

// The session's name for key bytes that the command line brings along.
inline constexpr const char* kToolKey = "quorin-tool";
inline constexpr const char* kToolKek = "quorin-tool-kek";

inline constexpr KeySpec kAesKey{KeyKind::kAes, "--key-name", "--key",
                                 kToolKey,      nullptr,      "AES key"};
inline constexpr KeySpec kRsaKey{KeyKind::kRsa, "--key-name", "--rsa-key",
                                 kToolKey,      "device",     "RSA key"};
// The AES key that wraps another.
inline constexpr KeySpec kKek{KeyKind::kAes, "--kek-name", "--kek",
                              kToolKek,      nullptr,      "key-encryption key (AES)"};

// What the command line gave.
struct KeyChoice {
  std::string name;   // empty: not given
  std::string bytes;  // HEX|@FILE; empty: not given
};

void AddKeyChoiceOptions(CLI::App* command, KeyChoice& choice, const KeySpec& spec);

// A key checked before the first call: its name in the session and the bytes to set up, if any.
struct PreparedKey {
  std::string name;
  std::optional<Bytes> bytes;  // DER PKCS#1 for RSA
  bool named = false;          // the name came from the command line
};

// PrepareKey reads and checks the key bytes (an AES key of 16, 24 or 32 bytes; an RSA key in PEM
// or DER); throws UsageError when the key options are missing or wrong.
PreparedKey PrepareKey(const KeyChoice& choice, const KeySpec& spec);

// The key of a prepared choice in a session: set up now when bytes came with it, and cleaned up
// with the line, except a named key in the session of quorin run, which later lines use.
class ChosenKey {
 public:
  ChosenKey(const Session& session, const PreparedKey& key, KeyKind kind);
  ByteView name() const { return key_.nameBytes(); }
  const std::string& nameText() const { return key_.name(); }
  void Cleanup() { key_.Cleanup(); }

 private:
  SessionKey key_;
};

// The numbers of a protocol list (a QUORIN_..._MAP of quorin_protocol.h) by their names on the
// command line: {QUORIN_SIGN_SCHEME_MAP(QUORIN_TOOL_NAMED_NUMBER)}.
using NamedNumbers = std::map<std::string, uint32_t>;
#define QUORIN_TOOL_NAMED_NUMBER(enumerator, number, name) {name, (enumerator)},

// NamesOf gives the names of a list, for the check of an option that takes one.
std::vector<std::string> NamesOf(const NamedNumbers& list);

// The RSA encryption schemes of the session.
extern const NamedNumbers kEncryptionSchemes;

// --scheme with the names of schemes.
void AddSchemeOption(CLI::App* command, std::string& scheme, const NamedNumbers& schemes,
                     const std::string& what);

// SetRsaEncryption sets the session's RSA encryption scheme and, unless it is empty, its OAEP
// label (a session starts with an empty one, which the library cannot send).
void SetRsaEncryption(const Session& session, const std::string& scheme, ByteView label);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_KEY_OPTIONS_H_
