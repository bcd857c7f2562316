// The key operations: signing, RSA decryption and key export with the device key or a key given
// on the command line, and AES over files or standard streams of any size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "aes_pieces.h"
#include "common_quorin_api.h"
#include "file_stream.h"
#include "library.h"
#include "output_file.h"
#include "pem.h"
#include "progress.h"
#include "quorin_protocol.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

constexpr const char* kDeviceKey = "device";
// The session's name for a key that the command line brings along.
constexpr const char* kToolKey = "quorin-tool";

// The service's numbers for the schemes that the session uses, by their names on the command
// line.
#define QUORIN_TOOL_SCHEME(enumerator, number, name) {name, enumerator},
const std::map<std::string, uint32_t> kSignSchemes = {QUORIN_SIGN_SCHEME_MAP(QUORIN_TOOL_SCHEME)};
const std::map<std::string, uint32_t> kEncryptionSchemes = {
    QUORIN_ENCRYPTION_SCHEME_MAP(QUORIN_TOOL_SCHEME)};
#undef QUORIN_TOOL_SCHEME

// The RSA key of a subcommand: the device key, another key of the session by name, or a private
// key from the command line, set up for the subcommand and cleaned up after it.
struct RsaKeyOptions {
  std::string name = kDeviceKey;
  bool nameGiven = false;
  std::string privateKey;
};

void AddRsaKeyOptions(CLI::App* command, RsaKeyOptions& key) {
  command
      ->add_option_function<std::string>(
          "--key-name",
          [&key](const std::string& name) {
            key.name = name;
            key.nameGiven = true;
          },
          "Name of the RSA key in the session (default: device, or " + std::string(kToolKey) +
              " with --rsa-key)")
      ->type_name("NAME");
  AddBytesOption(command, "--rsa-key", key.privateKey,
                 "RSA private key (DER, PKCS#1 or PKCS#8) to set up under --key-name first");
}

// Sets up the key that the options name and gives its name in the session.
class RsaKey {
 public:
  RsaKey(const Session& session, const RsaKeyOptions& options)
      : key_(session, options.privateKey.empty() || options.nameGiven ? options.name : kToolKey) {
    if (!options.privateKey.empty()) {
      key_.InitRsa(ParseBytesArgument(options.privateKey, "--rsa-key", kMaxKeyFileBytes));
    }
  }
  ByteView name() const { return key_.nameBytes(); }
  void Cleanup() { key_.Cleanup(); }

 private:
  SessionKey key_;
};

struct SignOptions {
  RsaKeyOptions key;
  std::string digest;
  std::string scheme = "pss";
  std::string output;
};

Report Sign(const CommonOptions& common, const SignOptions& options) {
  Bytes digest = ParseBytesArgument(options.digest, "--digest", kMaxDigestBytes);
  Session session(SessionFamily::kKeys);
  RsaKey key(session, options.key);
  Call("Quorin_SetSignAlgorithm",
       [&] { return Quorin_SetSignAlgorithm(session.id(), kSignSchemes.at(options.scheme)); });
  ByteBufferPtr signature = NewByteBuffer();
  Call("Quorin_RSA_Sign", [&] {
    return Quorin_RSA_Sign(session.id(), key.name().data(), LengthOf(key.name()), digest.data(),
                           LengthOf(digest), signature.get());
  });
  Bytes bytes = ToBytes(*signature);
  key.Cleanup();
  session.Close();
  return DataReport(common, options.output, "signature", bytes, HexEncode(bytes),
                    {{"scheme", options.scheme}});
}

struct RsaDecryptOptions {
  RsaKeyOptions key;
  std::string data;
  std::string scheme = "oaep-sha1";
  std::string label;
  std::string output;
};

Report RsaDecrypt(const CommonOptions& common, const RsaDecryptOptions& options) {
  Bytes data = ParseBytesArgument(options.data, "--data", kMaxRsaBlockBytes);
  Bytes label = ParseBytesArgument(options.label, "--label", kMaxFieldBytes);
  Session session(SessionFamily::kKeys);
  RsaKey key(session, options.key);
  Call("Quorin_SetEncryptionAlgorithm", [&] {
    return Quorin_SetEncryptionAlgorithm(session.id(), kEncryptionSchemes.at(options.scheme));
  });
  // A session starts with an empty label, which the library cannot send.
  if (!label.empty()) {
    Call("Quorin_SetEncodingParameter",
         [&] { return Quorin_SetEncodingParameter(session.id(), label.data(), LengthOf(label)); });
  }
  ByteBufferPtr plain = NewByteBuffer();
  Call("Quorin_RSA_Decrypt", [&] {
    return Quorin_RSA_Decrypt(session.id(), key.name().data(), LengthOf(key.name()), data.data(),
                              LengthOf(data), plain.get());
  });
  Bytes bytes = ToBytes(*plain);
  key.Cleanup();
  session.Close();
  return DataReport(common, options.output, "plaintext", bytes, HexEncode(bytes),
                    {{"scheme", options.scheme}});
}

struct ExportKeyOptions {
  RsaKeyOptions key;
  std::string format = "pem";
  std::string output;
};

Report ExportKey(const CommonOptions& common, const ExportKeyOptions& options) {
  Session session(SessionFamily::kKeys);
  RsaKey key(session, options.key);
  ByteBufferPtr exported = NewByteBuffer();
  Call("Quorin_ExportKey", [&] {
    return Quorin_ExportKey(session.id(), exported.get(), key.name().data(), LengthOf(key.name()));
  });
  Bytes der = ToBytes(*exported);
  key.Cleanup();
  session.Close();
  DerEncoding encoded = EncodeDer(options.format, "PUBLIC KEY", der);
  std::string name(key.name().begin(), key.name().end());
  return DataReport(common, DerOutput(common, options.format, options.output), options.format,
                    encoded.bytes, encoded.shown, {{"key_name", name}});
}

constexpr size_t kDefaultPieceSize = 1024 * 1024;
// quorind takes buffers of up to 16 MiB unless started with another --max-buffer. A request holds
// a piece with its fields (session, key name, IV, lengths, flag: 47 bytes) and, for a decryption
// that is followed by more input, one more block: 16 MiB - 64 is the largest multiple of 16 that
// fits.
constexpr size_t kServiceMaxBuffer = 16 * 1024 * 1024;
constexpr size_t kMaxPieceSize = kServiceMaxBuffer - 64;

struct AesOptions {
  std::string key;
  std::string iv;
  std::string mode = "cbc";
  std::string input = "-";
  std::string output = "-";
  size_t pieceSize = kDefaultPieceSize;
};

// The service takes AES-128, AES-192 and AES-256 keys; any other length is a mistake of the
// command line, shown as such rather than as the service's refusal.
Bytes ParseAesKey(const std::string& argument) {
  Bytes key = ParseBytesArgument(argument, "--key", kMaxAesKeyBytes);
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw UsageError("--key: " + std::to_string(key.size()) + " bytes given, 16, 24 or 32 needed");
  }
  return key;
}

AesBlock ParseIv(const std::string& argument) {
  Bytes iv = ParseBytesArgument(argument, "--iv", kMaxIvBytes);
  if (iv.size() != kAesBlockSize) {
    throw UsageError("--iv: " + std::to_string(iv.size()) + " bytes given, 16 needed");
  }
  AesBlock block;
  std::copy(iv.begin(), iv.end(), block.begin());
  return block;
}

// The size of a regular file, for the bar; standard input may be redirected from one.
std::optional<uint64_t> RegularFileSize(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(status.st_size);
}

Report Aes(const CommonOptions& common, const AesOptions& options, AesDirection direction) {
  if (common.json && options.output == "-") {
    throw UsageError("--json needs --output FILE: standard output carries the data");
  }
  Bytes keyBytes = ParseAesKey(options.key);
  AesBlock iv = ParseIv(options.iv);
  AesMode mode = options.mode == "ctr" ? AesMode::kCtr : AesMode::kCbc;
  InputFile input(options.input);
  std::optional<uint64_t> total = RegularFileSize(input.fd());
  Output output(options.output);
  Session session(SessionFamily::kKeys);
  SessionKey key(session, kToolKey);
  key.InitAes(keyBytes);
  ServiceAes service(session, key);
  AesPieceChain chain(service, direction, mode, iv);
  AesStreamTotals totals;
  {
    ProgressBar bar(stderr, total,
                    WantProgress(isatty(STDERR_FILENO) == 1, total, options.pieceSize));
    totals = RunAesStream(input.stream(), output.stream(), chain, options.pieceSize,
                          [&bar](uint64_t done) { bar.Update(done); });
  }
  output.Commit();
  key.Cleanup();
  session.Close();
  return {.fields = {{"mode", options.mode},
                     {"bytes_in", totals.bytesIn},
                     {"bytes_out", totals.bytesOut},
                     {"requests", totals.requests},
                     {"output", options.output}},
          .written = output.IsStandardOutput()};
}

void AddSchemeOption(CLI::App* command, std::string& scheme,
                     const std::map<std::string, uint32_t>& schemes, const std::string& what) {
  std::vector<std::string> names;
  for (const auto& [name, number] : schemes) {
    names.push_back(name);
  }
  command->add_option("--scheme", scheme, what)->check(CLI::IsMember(names))->capture_default_str();
}

void AddSign(Registry& registry) {
  auto options = std::make_shared<SignOptions>();
  CLI::App* command = registry.Add(
      "sign", "Sign a digest with an RSA key of the service (its length picks the SHA-2 or SHA-1)",
      "  openssl dgst -sha256 -binary message > digest.bin\n"
      "  quorin sign --digest @digest.bin -o signature.bin\n"
      "  quorin sign --digest @digest.bin --scheme pkcs1 --rsa-key @key.der --json\n",
      [options](const CommonOptions& common) { return Sign(common, *options); });
  AddBytesOption(command, "--digest", options->digest, "The digest to sign")->required();
  AddSchemeOption(command, options->scheme, kSignSchemes, "RSASSA-PSS or RSASSA-PKCS1-v1_5");
  AddRsaKeyOptions(command, options->key);
  AddOutputOption(command, options->output, "the signature");
}

void AddRsaDecrypt(Registry& registry) {
  auto options = std::make_shared<RsaDecryptOptions>();
  CLI::App* command = registry.Add(
      "rsa-decrypt", "Decrypt with an RSA key of the service",
      "  quorin rsa-decrypt --data @wrapped.bin\n"
      "  quorin rsa-decrypt --data @c.bin --scheme oaep-sha256 --label 6c6162656c -o plain.bin\n",
      [options](const CommonOptions& common) { return RsaDecrypt(common, *options); });
  AddBytesOption(command, "--data", options->data, "The ciphertext")->required();
  AddSchemeOption(command, options->scheme, kEncryptionSchemes, "The RSA encryption scheme");
  AddBytesOption(command, "--label", options->label, "OAEP label (default: empty)");
  AddRsaKeyOptions(command, options->key);
  AddOutputOption(command, options->output, "the plaintext");
}

void AddExportKey(Registry& registry) {
  auto options = std::make_shared<ExportKeyOptions>();
  CLI::App* command =
      registry.Add("export-key", "Show or write the public key of an RSA key of the service",
                   "  quorin export-key                        the device public key, as PEM\n"
                   "  quorin export-key --format der -o device-public.der\n"
                   "  quorin export-key | openssl pkey -pubin -noout -text\n",
                   [options](const CommonOptions& common) { return ExportKey(common, *options); });
  command->add_option("--format", options->format, "pem or der")
      ->check(CLI::IsMember({"pem", "der"}))
      ->capture_default_str();
  AddRsaKeyOptions(command, options->key);
  AddOutputOption(command, options->output, "the public key");
}

void AddAes(Registry& registry, const std::string& name, AesDirection direction) {
  auto options = std::make_shared<AesOptions>();
  bool encrypt = direction == AesDirection::kEncrypt;
  CLI::App* command = registry.Add(
      name,
      std::string(encrypt ? "Encrypt" : "Decrypt") +
          " a file or standard input with AES-CBC (PKCS#7) or AES-CTR in the service",
      encrypt ? "  quorin aes-encrypt --key @key.bin --iv @iv.bin -i movie.mp4 -o movie.enc\n"
                "  tar c dir | quorin aes-encrypt --key 000102030405060708090a0b0c0d0e0f \\\n"
                "      --iv 00000000000000000000000000000000 --mode ctr > dir.tar.enc\n"
              : "  quorin aes-decrypt --key @key.bin --iv @iv.bin -i movie.enc -o movie.mp4\n"
                "  quorin aes-decrypt --key @key.bin --iv @iv.bin --mode ctr < in.enc | less\n",
      [options, direction](const CommonOptions& common) {
        return Aes(common, *options, direction);
      });
  AddBytesOption(command, "--key", options->key, "AES key of 16, 24 or 32 bytes")->required();
  AddBytesOption(command, "--iv", options->iv, "IV (CBC) or first counter block (CTR), 16 bytes")
      ->required();
  command->add_option("--mode", options->mode, "cbc or ctr")
      ->check(CLI::IsMember({"cbc", "ctr"}))
      ->capture_default_str();
  command->add_option("-i,--input", options->input, "Input file ('-': standard input)")
      ->type_name("FILE")
      ->capture_default_str();
  command->add_option("-o,--output", options->output, "Output file ('-': standard output)")
      ->type_name("FILE")
      ->capture_default_str();
  command
      ->add_option("--piece-size", options->pieceSize,
                   "Bytes per request, a multiple of 16 up to " + std::to_string(kMaxPieceSize) +
                       " (16 MiB - 64: what quorind takes by default, with the request's other "
                       "fields); larger inputs go in chained pieces")
      ->check(CLI::Range(size_t{16}, kMaxPieceSize))
      ->check(CLI::Validator(
          [](const std::string& value) {
            return std::stoull(value) % kAesBlockSize == 0 ? std::string()
                                                           : std::string("not a multiple of 16");
          },
          ""))
      ->type_name("BYTES")
      ->capture_default_str();
  command->footer(command->get_footer() +
                  "\nA terminal shows a progress bar on standard error for inputs of more than\n"
                  "one piece. A failed run leaves no output file behind.\n");
}

}  // namespace

void AddKeyCommands(Registry& registry) {
  AddSign(registry);
  AddRsaDecrypt(registry);
  AddExportKey(registry);
  AddAes(registry, "aes-encrypt", AesDirection::kEncrypt);
  AddAes(registry, "aes-decrypt", AesDirection::kDecrypt);
}

}  // namespace quorin_tool
