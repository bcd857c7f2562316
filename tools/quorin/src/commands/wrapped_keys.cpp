// Keys that come into a session wrapped (under an RSA key or an AES key of the session), that
// leave it wrapped, and that the service derives itself. They are worth most under quorin run,
// whose later lines use the key by its name; alone, a subcommand checks that the service takes
// the key, which ends with its session.
#include "commands/wrapped_keys.h"

#include <memory>
#include <string>

#include "common_quorin_api.h"
#include "errors.h"
#include "key_options.h"
#include "library.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// quorind derives application-unique keys with at most this many PBKDF2 iterations.
constexpr int32_t kMaxIterations = 1000000;
// The RSA key that unwraps an imported key.
constexpr KeySpec kUnwrappingRsaKey{KeyKind::kRsa, "--rsa-key-name", "--rsa-key",
                                    kToolKey,      "device",         "RSA key that unwraps it"};

void AddNewKeyName(CLI::App* command, std::string& name, const std::string& what) {
  command
      ->add_option("--key-name", name,
                   "Name of the " + what + " in the session; under quorin run, later lines use it")
      ->type_name("NAME")
      ->required();
}

Report KeySetUp(const std::string& name) {
  return {.fields = {{"key_name", name}}, .text = "the service set up the key " + name + "\n"};
}

ByteView NameBytes(const std::string& name) {
  return {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
}

struct RsaImportOptions {
  std::string name;
  KeyChoice rsaKey;
  std::string wrapped;
  std::string scheme = "oaep-sha1";
  std::string label;
};

Report ImportRsaEncrypted(const CommonOptions& common, const RsaImportOptions& options) {
  Bytes wrapped = ParseBytesArgument(options.wrapped, "--wrapped", kMaxRsaBlockBytes);
  Bytes label = ParseBytesArgument(options.label, "--label", kMaxFieldBytes);
  PreparedKey prepared = PrepareKey(options.rsaKey, kUnwrappingRsaKey);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey rsaKey(session, prepared, KeyKind::kRsa);
  SetRsaEncryption(session, options.scheme, label);
  ByteView name = NameBytes(options.name);
  Call("Quorin_ImportRSAEncryptedKey", [&] {
    return Quorin_ImportRSAEncryptedKey(session.id(), wrapped.data(), LengthOf(wrapped),
                                        name.data(), LengthOf(name), rsaKey.name().data(),
                                        LengthOf(rsaKey.name()));
  });
  rsaKey.Cleanup();
  session.Close();
  return KeySetUp(options.name);
}

struct AesImportOptions {
  std::string name;
  KeyChoice kek;
  std::string iv;
  std::string aad;
  std::string wrapped;
};

Report ImportAesEncrypted(const CommonOptions& common, const AesImportOptions& options) {
  Bytes iv = ParseBytesArgument(options.iv, "--iv", kMaxFieldBytes);
  Bytes aad = ParseBytesArgument(options.aad, "--aad", kMaxFieldBytes);
  Bytes wrapped = ParseBytesArgument(options.wrapped, "--wrapped", kMaxFieldBytes);
  PreparedKey preparedKek = PrepareKey(options.kek, kKek);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey kek(session, preparedKek, KeyKind::kAes);
  ByteView name = NameBytes(options.name);
  Call("Quorin_ImportAESEncryptedKey", [&] {
    return Quorin_ImportAESEncryptedKey(
        session.id(), name.data(), LengthOf(name), kek.name().data(), LengthOf(kek.name()),
        iv.data(), LengthOf(iv), aad.data(), LengthOf(aad), wrapped.data(), LengthOf(wrapped));
  });
  kek.Cleanup();
  session.Close();
  return KeySetUp(options.name);
}

struct AesExportOptions {
  KeyChoice key;
  KeyChoice kek;
  std::string iv;
  std::string output;
};

Report ExportAesEncrypted(const CommonOptions& common, const AesExportOptions& options) {
  Bytes iv = ParseBytesArgument(options.iv, "--iv", kMaxFieldBytes);
  PreparedKey preparedKey = PrepareKey(options.key, kAesKey);
  PreparedKey preparedKek = PrepareKey(options.kek, kKek);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey key(session, preparedKey, KeyKind::kAes);
  ChosenKey kek(session, preparedKek, KeyKind::kAes);
  ByteBufferPtr ciphertext = NewByteBuffer();
  ByteBufferPtr tag = NewByteBuffer();
  Call("Quorin_ExportAESEncryptedKey", [&] {
    return Quorin_ExportAESEncryptedKey(session.id(), key.name().data(), LengthOf(key.name()),
                                        kek.name().data(), LengthOf(kek.name()), iv.data(),
                                        LengthOf(iv), ciphertext.get(), tag.get());
  });
  Bytes sealed = ToBytes(*ciphertext);
  Bytes tagBytes = ToBytes(*tag);
  kek.Cleanup();
  key.Cleanup();
  session.Close();
  // The form that import-aes-encrypted-key takes as --wrapped.
  Bytes wrapped = sealed;
  wrapped.insert(wrapped.end(), tagBytes.begin(), tagBytes.end());
  if (!options.output.empty()) {
    return DataReport(common, options.output, "wrapped", wrapped, HexEncode(wrapped),
                      Value::object());
  }
  return {.fields = {{"ciphertext", HexEncode(sealed)}, {"tag", HexEncode(tagBytes)}}};
}

struct AppKeyOptions {
  std::string name;
  std::string applicationId;
  int32_t iterations = 0;
  std::string info;
};

Report InitAppUniqueKey(const CommonOptions& common, const AppKeyOptions& options) {
  Bytes application = ParseBytesArgument(options.applicationId, "--app-id", kMaxFieldBytes);
  Bytes info = ParseBytesArgument(options.info, "--info", kMaxFieldBytes);
  Session session(SessionFamily::kKeys, common.session);
  ByteView name = NameBytes(options.name);
  Call("Quorin_InitAppUniqueKey", [&] {
    return Quorin_InitAppUniqueKey(session.id(), name.data(), LengthOf(name), application.data(),
                                   LengthOf(application), options.iterations, info.data(),
                                   LengthOf(info));
  });
  session.Close();
  return KeySetUp(options.name);
}

void AddImportRsaEncrypted(Registry& registry) {
  auto options = registry.Values<RsaImportOptions>();
  CLI::App* command = registry.Add(
      "import-rsa-encrypted-key",
      "Set up an AES key that arrives RSA-encrypted, decrypted by an RSA key of the service",
      "  quorin import-rsa-encrypted-key --key-name content --wrapped @wrapped.bin\n"
      "  quorin run - <<'EOF'        the key, by its name, for a later line\n"
      "  import-rsa-encrypted-key --key-name content --wrapped @wrapped.bin --scheme oaep-sha256\n"
      "  aes-decrypt --key-name content --iv @iv.bin -i movie.enc -o movie.mp4\n"
      "  EOF\n",
      [options](const CommonOptions& common) { return ImportRsaEncrypted(common, *options); });
  AddNewKeyName(command, options->name, "new AES key");
  AddBytesOption(command, "--wrapped", options->wrapped, "The RSA-encrypted AES key")->required();
  AddKeyChoiceOptions(command, options->rsaKey, kUnwrappingRsaKey);
  AddSchemeOption(command, options->scheme, kEncryptionSchemes, "The RSA encryption scheme");
  AddBytesOption(command, "--label", options->label, "OAEP label (default: empty)");
}

void AddImportAesEncrypted(Registry& registry) {
  auto options = registry.Values<AesImportOptions>();
  CLI::App* command = registry.Add(
      "import-aes-encrypted-key",
      "Set up an AES key that arrives AES-GCM-encrypted under a key-encryption key",
      "  quorin import-aes-encrypted-key --key-name content --kek @kek.bin \\\n"
      "      --iv 000102030405060708090a0b --wrapped @sealed-and-tag.bin\n",
      [options](const CommonOptions& common) { return ImportAesEncrypted(common, *options); });
  AddNewKeyName(command, options->name, "new AES key");
  AddKeyChoiceOptions(command, options->kek, kKek);
  AddBytesOption(command, "--iv", options->iv, "The AES-GCM IV (12 bytes is usual)")->required();
  AddBytesOption(command, "--aad", options->aad, "Additional authenticated data (default: none)");
  AddBytesOption(command, "--wrapped", options->wrapped,
                 "The encrypted key followed by its 16-byte tag")
      ->required();
}

void AddExportAesEncrypted(Registry& registry) {
  auto options = registry.Values<AesExportOptions>();
  CLI::App* command = registry.Add(
      "export-aes-encrypted-key",
      "Give an AES key of the session AES-GCM-encrypted under a key-encryption key",
      "  quorin export-aes-encrypted-key --key @key.bin --kek @kek.bin --iv @iv.bin --json\n"
      "  quorin run - <<'EOF'        a key that the service derived, wrapped\n"
      "  init-app-unique-key --key-name app --app-id 6170702e31 --iterations 1000 --info 01\n"
      "  export-aes-encrypted-key --key-name app --kek @kek.bin --iv @iv.bin -o app.wrapped\n"
      "  EOF\n",
      [options](const CommonOptions& common) { return ExportAesEncrypted(common, *options); });
  AddKeyChoiceOptions(command, options->key, kAesKey);
  AddKeyChoiceOptions(command, options->kek, kKek);
  AddBytesOption(command, "--iv", options->iv, "The AES-GCM IV (12 bytes is usual)")->required();
  AddOutputOption(command, options->output,
                  "the encrypted key followed by its tag, the form that "
                  "import-aes-encrypted-key reads");
}

void AddInitAppUniqueKey(Registry& registry) {
  auto options = registry.Values<AppKeyOptions>();
  CLI::App* command = registry.Add(
      "init-app-unique-key",
      "Set up the application-unique key that the service derives from its device secret",
      "  quorin init-app-unique-key --key-name app --app-id 6170702e31 --iterations 10000 "
      "--info 01\n",
      [options](const CommonOptions& common) { return InitAppUniqueKey(common, *options); });
  AddNewKeyName(command, options->name, "new AES key");
  AddBytesOption(command, "--app-id", options->applicationId, "The application's identifier")
      ->required();
  command
      ->add_option("--iterations", options->iterations,
                   "PBKDF2 iterations, 1 to " + std::to_string(kMaxIterations))
      ->check(NumberCheck(NumberKind::kWhole))
      ->check(CLI::Range(1, kMaxIterations))
      ->required();
  AddBytesOption(command, "--info", options->info, "What the key is for, mixed into it")
      ->required();
}

}  // namespace

void AddWrappedKeyCommands(Registry& registry) {
  AddImportRsaEncrypted(registry);
  AddImportAesEncrypted(registry);
  AddExportAesEncrypted(registry);
  AddInitAppUniqueKey(registry);
}

}  // namespace quorin_tool
