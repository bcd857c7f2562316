// The key operations: signing, RSA decryption and key export with the device key or a key given
// on the command line, and AES over files or standard streams of any size.
#include "commands/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "aes_pieces.h"
#include "common_quorin_api.h"
#include "file_stream.h"
#include "key_options.h"
#include "library.h"
#include "output_file.h"
#include "pem.h"
#include "progress.h"
#include "quorin_protocol.h"
#include "service_check.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// The service's numbers for the schemes that the session uses, by their names on the command
// line.
const NamedNumbers kSignSchemes = {QUORIN_SIGN_SCHEME_MAP(QUORIN_TOOL_NAMED_NUMBER)};
// The flag of the AES commands.
const NamedNumbers kAesModes = {QUORIN_AES_MODE_MAP(QUORIN_TOOL_NAMED_NUMBER)};

// The digest's length tells the service which hash made it.
constexpr std::array<std::pair<size_t, const char*>, 5> kDigestLengths = {{
    {20, "SHA-1"},
    {28, "SHA-224"},
    {32, "SHA-256"},
    {48, "SHA-384"},
    {64, "SHA-512"},
}};

Bytes ParseDigest(const std::string& argument) {
  Bytes digest = ParseBytesArgument(argument, "--digest", kMaxDigestBytes);
  std::string lengths;
  for (const auto& [length, hash] : kDigestLengths) {
    if (digest.size() == length) {
      return digest;
    }
    lengths += (lengths.empty() ? ""
                : length == 64  ? " or "
                                : ", ") +
               std::to_string(length) + " (" + hash + ")";
  }
  throw UsageError("--digest: " + std::to_string(digest.size()) + " bytes given; a digest has " +
                   lengths + " bytes");
}

struct SignOptions {
  KeyChoice key;
  std::string digest;
  std::string scheme = "pss";
  std::string output;
};

Report Sign(const CommonOptions& common, const SignOptions& options) {
  Bytes digest = ParseDigest(options.digest);
  PreparedKey prepared = PrepareKey(options.key, kRsaKey);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey key(session, prepared, KeyKind::kRsa);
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
  KeyChoice key;
  std::string data;
  std::string scheme = "oaep-sha1";
  std::string label;
  std::string output;
};

Report RsaDecrypt(const CommonOptions& common, const RsaDecryptOptions& options) {
  Bytes data = ParseBytesArgument(options.data, "--data", kMaxRsaBlockBytes);
  Bytes label = ParseBytesArgument(options.label, "--label", kMaxFieldBytes);
  PreparedKey prepared = PrepareKey(options.key, kRsaKey);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey key(session, prepared, KeyKind::kRsa);
  SetRsaEncryption(session, options.scheme, label);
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
  KeyChoice key;
  std::string format = "pem";
  std::string output;
};

Report ExportKey(const CommonOptions& common, const ExportKeyOptions& options) {
  PreparedKey prepared = PrepareKey(options.key, kRsaKey);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey key(session, prepared, KeyKind::kRsa);
  ByteBufferPtr exported = NewByteBuffer();
  Call("Quorin_ExportKey", [&] {
    return Quorin_ExportKey(session.id(), exported.get(), key.name().data(), LengthOf(key.name()));
  });
  Bytes der = ToBytes(*exported);
  key.Cleanup();
  session.Close();
  DerEncoding encoded = EncodeDer(options.format, "PUBLIC KEY", der);
  return DataReport(common, DerOutput(common, options.format, options.output), options.format,
                    encoded.bytes, encoded.shown, {{"key_name", key.nameText()}});
}

constexpr size_t kDefaultPieceSize = size_t{1} << 20;
// quorind takes buffers of up to 16 MiB unless started with another --max-buffer. A request holds
// a piece with its fields (session, key name, IV, lengths, flag: 47 bytes) and, for a decryption
// that is followed by more input, one more block: 16 MiB - 64 is the largest multiple of 16 that
// fits.
constexpr size_t kServiceMaxBuffer = size_t{16} << 20;
constexpr size_t kMaxPieceSize = kServiceMaxBuffer - 64;

// Pieces in flight by default. Each job is a thread of the tool and a connection that keeps one
// of quorind's serving loops busy with its 1 KiB windows; four move about four times the bytes
// of one, while quorind shares its workers fairly between users, so more would mostly take
// from others. The pieces in flight make quorind hold twice their bytes for the user: by
// default at most 16 MiB of pieces, well within what quorind gives one user.
constexpr size_t kMostDefaultJobs = 4;
constexpr size_t kMostDefaultBytesInFlight = size_t{16} << 20;
constexpr size_t kMostJobs = 64;

size_t DefaultJobs(size_t pieceSize) {
  size_t halfTheCpus = std::thread::hardware_concurrency() / 2;
  size_t jobs = std::clamp<size_t>(halfTheCpus, 1, kMostDefaultJobs);
  return std::clamp<size_t>(kMostDefaultBytesInFlight / pieceSize, 1, jobs);
}

struct AesOptions {
  KeyChoice key;
  std::string iv;
  std::string mode = "cbc";
  std::string input = "-";
  std::string output = "-";
  size_t pieceSize = kDefaultPieceSize;
  size_t jobs = 0;  // 0: not given
};

AesBlock ParseIv(const std::string& argument) {
  Bytes iv = ParseSizedBytes(argument, "--iv", kAesBlockSize);
  AesBlock block{};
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

// A CBC ciphertext is whole blocks: a file that is not is refused before anything is sent.
void RequireWholeBlocks(const AesOptions& options, AesDirection direction,
                        std::optional<uint64_t> total) {
  if (direction == AesDirection::kDecrypt && kAesModes.at(options.mode) == QUORIN_AES_MODE_CBC &&
      total && *total % kAesBlockSize != 0) {
    throw UsageError(
        NotWholeBlocks(options.input == "-" ? "standard input" : options.input, *total));
  }
}

// The jobs of a run: what was asked or the default, no more than the pieces of a file, and one
// for CBC encryption, which is told when more were asked.
size_t JobsOfRun(const CommonOptions& common, const AesOptions& options, const AesPieceChain& chain,
                 std::optional<uint64_t> total) {
  size_t jobs = options.jobs != 0 ? options.jobs : DefaultJobs(options.pieceSize);
  if (chain.Chained()) {
    if (options.jobs > 1 && common.verbosity >= 0) {
      std::fprintf(stderr,
                   "quorin: --jobs %zu: AES-CBC encryption chains each piece to the ciphertext "
                   "before it, so it runs as one stream\n",
                   options.jobs);
    }
    return 1;
  }
  if (total) {
    uint64_t pieces = std::max<uint64_t>((*total + options.pieceSize - 1) / options.pieceSize, 1);
    jobs = static_cast<size_t>(std::min<uint64_t>(jobs, pieces));
  }
  return jobs;
}

// The service's AES on a thread of the transport's own: what the transport saw of a failed call
// is kept for the thread that made it, so it is asked there, for the failure to be named.
class NamedFailuresAes : public AesService {
 public:
  NamedFailuresAes(AesService& service, std::string address)
      : service_(service), address_(std::move(address)) {}
  Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) override {
    try {
      return service_.Run(direction, mode, iv, data);
    } catch (const StatusError&) {
      if (std::optional<std::string> why = TransportFailure(address_)) {
        throw UnreachableError(*why, address_);
      }
      throw;
    }
  }

 private:
  AesService& service_;
  std::string address_;
};

AesStreamTotals RunStream(const CommonOptions& common, const AesOptions& options, InputFile& input,
                          Output& output, AesPieceChain& chain, AesService& service,
                          const AesStreamPlan& plan, std::optional<uint64_t> total) {
  ProgressBar bar(
      stderr, total,
      common.verbosity >= 0 && WantProgress(isatty(STDERR_FILENO) == 1, total, options.pieceSize));
  // The library's diagnostics never reach the tool's standard output (SetAsideStandardOutput),
  // whichever thread prints them: the jobs write to output as they are.
  AesStreamTotals totals = RunAesStream(input.stream(), output.stream(), chain, service, plan,
                                        [&bar](uint64_t done) { bar.Update(done); });
  output.stream().flush();
  return totals;
}

Report Aes(const CommonOptions& common, const AesOptions& options, AesDirection direction) {
  if (common.json && options.output == "-") {
    throw UsageError("--json needs --output FILE: standard output carries the data");
  }
  if (common.standardInputTaken && options.input == "-") {
    throw UsageError("standard input holds the lines of quorin run: give -i FILE");
  }
  PreparedKey prepared = PrepareKey(options.key, kAesKey);
  AesBlock iv = ParseIv(options.iv);
  auto mode = static_cast<AesMode>(kAesModes.at(options.mode));
  InputFile input(options.input);
  std::optional<uint64_t> total = RegularFileSize(input.fd());
  RequireWholeBlocks(options, direction, total);
  Output output(options.output);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey key(session, prepared, KeyKind::kAes);
  ServiceAes library(session, key.name());
  NamedFailuresAes service(library, ServiceAddressOfRun(common.service));
  AesPieceChain chain(direction, mode, iv);
  AesStreamPlan plan{.pieceSize = options.pieceSize,
                     .jobs = JobsOfRun(common, options, chain, total)};
  AesStreamTotals totals = RunStream(common, options, input, output, chain, service, plan, total);
  output.Commit();
  key.Cleanup();
  session.Close();
  return {.fields = {{"mode", options.mode},
                     {"bytes_in", totals.bytesIn},
                     {"bytes_out", totals.bytesOut},
                     {"requests", totals.requests},
                     {"jobs", plan.jobs},
                     {"output", options.output}},
          .written = output.IsStandardOutput()};
}

void AddSign(Registry& registry) {
  auto options = registry.Values<SignOptions>();
  CLI::App* command = registry.Add(
      "sign", "Sign a digest with an RSA key of the service (its length picks the SHA-2 or SHA-1)",
      "  openssl dgst -sha256 -binary message > digest.bin\n"
      "  quorin sign --digest @digest.bin -o signature.bin\n"
      "  quorin sign --digest @digest.bin --scheme pkcs1 --rsa-key @key.der --json\n",
      [options](const CommonOptions& common) { return Sign(common, *options); });
  AddBytesOption(command, "--digest", options->digest, "The digest to sign")->required();
  AddSchemeOption(command, options->scheme, kSignSchemes, "RSASSA-PSS or RSASSA-PKCS1-v1_5");
  AddKeyChoiceOptions(command, options->key, kRsaKey);
  AddOutputOption(command, options->output, "the signature");
}

void AddRsaDecrypt(Registry& registry) {
  auto options = registry.Values<RsaDecryptOptions>();
  CLI::App* command = registry.Add(
      "rsa-decrypt", "Decrypt with an RSA key of the service",
      "  quorin rsa-decrypt --data @wrapped.bin\n"
      "  quorin rsa-decrypt --data @c.bin --scheme oaep-sha256 --label 6c6162656c -o plain.bin\n",
      [options](const CommonOptions& common) { return RsaDecrypt(common, *options); });
  AddBytesOption(command, "--data", options->data, "The ciphertext")->required();
  AddSchemeOption(command, options->scheme, kEncryptionSchemes, "The RSA encryption scheme");
  AddBytesOption(command, "--label", options->label, "OAEP label (default: empty)");
  AddKeyChoiceOptions(command, options->key, kRsaKey);
  AddOutputOption(command, options->output, "the plaintext");
}

void AddExportKey(Registry& registry) {
  auto options = registry.Values<ExportKeyOptions>();
  CLI::App* command =
      registry.Add("export-key", "Show or write the public key of an RSA key of the service",
                   "  quorin export-key                        the device public key, as PEM\n"
                   "  quorin export-key --format der -o device-public.der\n"
                   "  quorin export-key | openssl pkey -pubin -noout -text\n",
                   [options](const CommonOptions& common) { return ExportKey(common, *options); });
  command->add_option("--format", options->format, "pem or der")
      ->check(CLI::IsMember({"pem", "der"}))
      ->capture_default_str();
  AddKeyChoiceOptions(command, options->key, kRsaKey);
  AddOutputOption(command, options->output, "the public key");
}

void AddPieceSizeOption(CLI::App* command, size_t& pieceSize) {
  command
      ->add_option("--piece-size", pieceSize,
                   "Bytes per request, a multiple of 16 up to " + std::to_string(kMaxPieceSize) +
                       " (16 MiB - 64: what quorind takes by default, with the request's other "
                       "fields); larger inputs go in chained pieces")
      ->check(NumberCheck(NumberKind::kWhole))
      ->check(CLI::Range(size_t{16}, kMaxPieceSize))
      ->check(CLI::Validator(
          [](const std::string& value) {
            return std::stoull(value) % kAesBlockSize == 0 ? std::string()
                                                           : std::string("not a multiple of 16");
          },
          ""))
      ->type_name("BYTES")
      ->capture_default_str();
}

void AddJobsOption(CLI::App* command, size_t& jobs) {
  command
      ->add_option(
          "--jobs", jobs,
          "Pieces in flight at once, each on a connection of its own, for AES-CTR and "
          "AES-CBC decryption (AES-CBC encryption chains its pieces: one stream); "
          "default: half the CPUs, at most " +
              std::to_string(kMostDefaultJobs) + ", and at most " +
              std::to_string(kMostDefaultBytesInFlight >> 20) +
              " MiB of pieces in flight: " + std::to_string(DefaultJobs(kDefaultPieceSize)) +
              " on this machine with the default --piece-size")
      ->check(NumberCheck(NumberKind::kWhole))
      ->check(CLI::Range(size_t{1}, kMostJobs))
      ->type_name("N");
}

void AddAes(Registry& registry, const std::string& name, AesDirection direction) {
  auto options = registry.Values<AesOptions>();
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
  AddKeyChoiceOptions(command, options->key, kAesKey);
  AddBytesOption(command, "--iv", options->iv, "IV (CBC) or first counter block (CTR), 16 bytes")
      ->required();
  command->add_option("--mode", options->mode, "cbc or ctr")
      ->check(CLI::IsMember(NamesOf(kAesModes)))
      ->capture_default_str();
  command->add_option("-i,--input", options->input, "Input file ('-': standard input)")
      ->type_name("FILE")
      ->capture_default_str();
  command->add_option("-o,--output", options->output, "Output file ('-': standard output)")
      ->type_name("FILE")
      ->capture_default_str();
  AddPieceSizeOption(command, options->pieceSize);
  AddJobsOption(command, options->jobs);
  command->footer(command->get_footer() +
                  "\nA terminal shows a progress bar on standard error for inputs of more than\n"
                  "one piece. A failed run leaves no output file behind. The output is the\n"
                  "same whatever --jobs and --piece-size are.\n");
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
