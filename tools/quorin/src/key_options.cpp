#include "key_options.h"

#include <vector>

#include "common_quorin_api.h"
#include "errors.h"
#include "private_key.h"
#include "quorin_protocol.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// The service takes AES-128, AES-192 and AES-256 keys; any other length is a mistake of the
// command line, shown as such rather than as the service's refusal.
Bytes ParseAesKey(const std::string& argument, const char* option) {
  Bytes key = ParseBytesArgument(argument, option, kMaxAesKeyBytes);
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw UsageError(std::string(option) + ": " + std::to_string(key.size()) +
                     " bytes given, 16, 24 or 32 needed");
  }
  return key;
}

}  // namespace

void AddKeyChoiceOptions(CLI::App* command, KeyChoice& choice, const KeySpec& spec) {
  std::string fallback =
      spec.defaultName != nullptr ? std::string("default: ") + spec.defaultName + ", or " : "or ";
  command
      ->add_option(spec.nameOption, choice.name,
                   std::string("Name of the ") + spec.what + " in the session (" + fallback +
                       spec.toolName + " with " + spec.bytesOption +
                       "); under quorin run, a key set up under a name stays for the later lines")
      ->type_name("NAME");
  AddBytesOption(command, spec.bytesOption, choice.bytes,
                 std::string(spec.what) +
                     (spec.kind == KeyKind::kAes ? " of 16, 24 or 32 bytes"
                                                 : ", PEM or DER, PKCS#1 or PKCS#8") +
                     " to set up under " + spec.nameOption + " first");
}

PreparedKey PrepareKey(const KeyChoice& choice, const KeySpec& spec) {
  PreparedKey key;
  key.named = !choice.name.empty();
  // Key bytes decide first: they are set up under the given name, or under toolName without one.
  // Only without bytes does a name, or else defaultName, refer to a key that the session already
  // holds. With kRsaKey and no options the name is "device"; with kAesKey and no options the last
  // branch throws.
  if (!choice.bytes.empty()) {
    key.bytes =
        spec.kind == KeyKind::kAes
            ? ParseAesKey(choice.bytes, spec.bytesOption)
            : RsaPrivateKeyDer(ParseBytesArgument(choice.bytes, spec.bytesOption, kMaxKeyFileBytes),
                               spec.bytesOption);
    key.name = key.named ? choice.name : spec.toolName;
    return key;
  }
  if (key.named) {
    key.name = choice.name;
  } else if (spec.defaultName != nullptr) {
    key.name = spec.defaultName;
  } else {
    throw UsageError(std::string(spec.bytesOption) + " or " + spec.nameOption + " is needed");
  }
  return key;
}

ChosenKey::ChosenKey(const Session& session, const PreparedKey& key, KeyKind kind)
    : key_(session, key.name, key.named && session.shared()) {
  if (!key.bytes) {
    return;
  }
  if (kind == KeyKind::kAes) {
    key_.InitAes(*key.bytes);
  } else {
    key_.InitRsa(*key.bytes);
  }
}

std::vector<std::string> NamesOf(const NamedNumbers& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& [name, number] : list) {
    names.push_back(name);
  }
  return names;
}

const NamedNumbers kEncryptionSchemes = {QUORIN_ENCRYPTION_SCHEME_MAP(QUORIN_TOOL_NAMED_NUMBER)};

void AddSchemeOption(CLI::App* command, std::string& scheme, const NamedNumbers& schemes,
                     const std::string& what) {
  command->add_option("--scheme", scheme, what)
      ->check(CLI::IsMember(NamesOf(schemes)))
      ->capture_default_str();
}

void SetRsaEncryption(const Session& session, const std::string& scheme, ByteView label) {
  Call("Quorin_SetEncryptionAlgorithm",
       [&] { return Quorin_SetEncryptionAlgorithm(session.id(), kEncryptionSchemes.at(scheme)); });
  if (!label.empty()) {
    Call("Quorin_SetEncodingParameter",
         [&] { return Quorin_SetEncodingParameter(session.id(), label.data(), LengthOf(label)); });
  }
}

}  // namespace quorin_tool
