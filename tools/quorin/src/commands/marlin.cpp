// The Marlin client's identifiers, the starfish keys that it imports and the samples that it
// decrypts with them.
#include "commands/marlin.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "errors.h"
#include "key_options.h"
#include "library.h"
#include "marlin_quorin_api.h"
#include "output_file.h"
#include "quorin_protocol.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// The selectors of the identifiers by their names; "all" shows each of them.
const NamedNumbers kIdentifiers = {QUORIN_IDENTIFIER_MAP(QUORIN_TOOL_NAMED_NUMBER)};
constexpr const char* kAllIdentifiers = "all";

Report MarlinId(const CommonOptions& common, const std::string& which) {
  Session session(SessionFamily::kKeys, common.session);
  Value fields = Value::object();
  // In the service's order, the node identifier first.
  for (uint32_t selector = 0; selector < QUORIN_IDENTIFIER_COUNT; ++selector) {
    auto named = std::find_if(kIdentifiers.begin(), kIdentifiers.end(),
                              [selector](const auto& entry) { return entry.second == selector; });
    if (which != kAllIdentifiers && which != named->first) {
      continue;
    }
    ByteBufferPtr value = NewByteBuffer();
    Call("Marlin_quorin_GetIdentifier",
         [&] { return Marlin_quorin_GetIdentifier(session.id(), selector, value.get()); });
    Bytes bytes = ToBytes(*value);
    // The node identifier is UTF-8 text; the others are bytes.
    fields[named->first] = selector == QUORIN_IDENTIFIER_NODE ? AsText(bytes) : HexEncode(bytes);
  }
  session.Close();
  return {.fields = std::move(fields)};
}

// The starfish key slots of a session.
constexpr int32_t kLastSlot = 16;
// The initial value of RFC 3394's key unwrap.
constexpr size_t kKeyWrapIvBytes = 8;

struct StarfishKeyOptions {
  int32_t slot = 0;
  int32_t generation = 0;
  std::string keyId;
  KeyChoice kek;
  std::string iv;
  std::string label;
  std::string wrapped;
};

Report ImportStarfishKey(const CommonOptions& common, const StarfishKeyOptions& options) {
  Bytes keyId = ParseBytesArgument(options.keyId, "--key-id", kMaxFieldBytes);
  Bytes iv = ParseSizedBytes(options.iv, "--iv", kKeyWrapIvBytes);
  Bytes label = ParseBytesArgument(options.label, "--label", kMaxFieldBytes);
  Bytes wrapped = ParseBytesArgument(options.wrapped, "--wrapped", kMaxFieldBytes);
  PreparedKey preparedKek = PrepareKey(options.kek, kKek);
  Session session(SessionFamily::kKeys, common.session);
  ChosenKey kek(session, preparedKek, KeyKind::kAes);
  Call("Marlin_quorin_ImportStarfishAESEncryptedKey", [&] {
    return Marlin_quorin_ImportStarfishAESEncryptedKey(
        session.id(), options.slot, options.generation, keyId.data(), LengthOf(keyId),
        kek.name().data(), LengthOf(kek.name()), iv.data(), LengthOf(iv), label.data(),
        LengthOf(label), wrapped.data(), LengthOf(wrapped));
  });
  kek.Cleanup();
  session.Close();
  return {.fields = {{"slot", options.slot}, {"key_id", HexEncode(keyId)}}};
}

const NamedNumbers kStarfishModes = {QUORIN_STARFISH_MODE_MAP(QUORIN_TOOL_NAMED_NUMBER)};

struct StarfishDecryptOptions {
  uint32_t slot = 0;
  std::string mode = "ctr";
  std::string keyId;
  std::string iv;
  std::string subsamples;
  std::string sample;
  std::string output;
};

void AppendLittleEndian(Bytes& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
}

uint32_t ParseCount(std::string_view text, const std::string& list) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw UsageError("--subsamples: '" + list +
                     "' is not CLEAR:PROTECTED[,CLEAR:PROTECTED...] (byte counts in decimal)");
  }
  return value;
}

// The subsample map as the service takes it: (clear, protected) pairs of 32-bit little-endian
// byte counts that cover the sample. Without --subsamples the whole sample is protected.
Bytes SubsampleMap(const std::string& list, size_t sampleBytes) {
  Bytes map;
  if (list.empty()) {
    AppendLittleEndian(map, 0);
    AppendLittleEndian(map, static_cast<uint32_t>(sampleBytes));
    return map;
  }
  uint64_t covered = 0;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view pair = std::string_view(list).substr(start, comma - start);
    size_t colon = pair.find(':');
    uint32_t clear = ParseCount(pair.substr(0, colon), list);
    uint32_t protectedBytes =
        ParseCount(colon == std::string_view::npos ? "" : pair.substr(colon + 1), list);
    AppendLittleEndian(map, clear);
    AppendLittleEndian(map, protectedBytes);
    covered += uint64_t{clear} + protectedBytes;
    start = comma + 1;
  }
  if (covered != sampleBytes) {
    throw UsageError("--subsamples cover " + std::to_string(covered) + " bytes, the sample has " +
                     std::to_string(sampleBytes));
  }
  return map;
}

Report StarfishDecrypt(const CommonOptions& common, const StarfishDecryptOptions& options) {
  Bytes keyId = ParseBytesArgument(options.keyId, "--key-id", kMaxFieldBytes);
  Bytes iv = ParseSizedBytes(options.iv, "--iv", kMaxIvBytes);
  Bytes sample = ParseBytesArgument(options.sample, "--sample", kMaxSampleBytes);
  Bytes map = SubsampleMap(options.subsamples, sample.size());
  Session session(SessionFamily::kKeys, common.session);
  ByteBufferPtr clear = NewByteBuffer();
  Call("Marlin_quorin_starfish_AES_Decrypt", [&] {
    return Marlin_quorin_starfish_AES_Decrypt(
        session.id(), options.slot, kStarfishModes.at(options.mode), keyId.data(), LengthOf(keyId),
        iv.data(), LengthOf(iv), map.data(), LengthOf(map), sample.data(), LengthOf(sample),
        clear.get());
  });
  Bytes bytes = ToBytes(*clear);
  session.Close();
  return DataReport(common, options.output, "sample", bytes, HexEncode(bytes),
                    {{"mode", options.mode}});
}

void AddImportStarfishKey(Registry& registry) {
  auto options = registry.Values<StarfishKeyOptions>();
  CLI::App* command = registry.Add(
      "import-starfish-key",
      "Unwrap a starfish AES key (RFC 3394) under an AES key of the session into a key slot",
      "  quorin import-starfish-key --slot 3 --key-id @kid.bin --kek @kek.bin \\\n"
      "      --iv a6a6a6a6a6a6a6a6 --label 01 --wrapped @wrapped.bin\n"
      "  quorin run - <<'EOF'        the slot's key for a later line\n"
      "  import-starfish-key --slot 3 --key-id @kid.bin --kek @kek.bin --iv a6a6a6a6a6a6a6a6 \\\n"
      "      --label 01 --wrapped @wrapped.bin\n"
      "  starfish-aes-decrypt --slot 3 --key-id @kid.bin --iv @iv.bin --sample @s.enc -o s.bin\n"
      "  EOF\n",
      [options](const CommonOptions& common) { return ImportStarfishKey(common, *options); });
  command->add_option("--slot", options->slot, "The key slot, 0 to 16")
      ->check(NumberCheck(NumberKind::kWhole))
      ->check(CLI::Range(0, kLastSlot))
      ->required();
  command->add_option("--generation", options->generation, "The key's generation, 0 or more")
      ->check(NumberCheck(NumberKind::kWhole))
      ->check(CLI::Range(0, std::numeric_limits<int32_t>::max()))
      ->capture_default_str();
  AddBytesOption(command, "--key-id", options->keyId, "The key's identifier")->required();
  AddKeyChoiceOptions(command, options->kek, kKek);
  AddBytesOption(command, "--iv", options->iv, "The key wrap's initial value, 8 bytes")->required();
  AddBytesOption(command, "--label", options->label, "The key's label")->required();
  AddBytesOption(command, "--wrapped", options->wrapped, "The wrapped key")->required();
}

void AddStarfishDecrypt(Registry& registry) {
  auto options = registry.Values<StarfishDecryptOptions>();
  CLI::App* command = registry.Add(
      "starfish-aes-decrypt",
      "Decrypt a sample with the starfish key of a slot (imported by an earlier line of "
      "quorin run)",
      "  quorin run steps.txt        with an import-starfish-key line before this one:\n"
      "  starfish-aes-decrypt --slot 3 --key-id @kid.bin --iv @iv.bin --subsamples 16:32,8:0 \\\n"
      "      --sample @sample.enc -o sample.bin\n"
      "  quorin starfish-aes-decrypt --slot 3 --key-id 00 --iv @iv.bin --sample @s.enc\n"
      "                              alone: unknown-key, the slot is empty\n",
      [options](const CommonOptions& common) { return StarfishDecrypt(common, *options); });
  command->add_option("--slot", options->slot, "The key slot, 0 to 16")
      ->check(NumberCheck(NumberKind::kWhole))
      ->required();
  command->add_option("--mode", options->mode, "ctr, or cbc (without padding)")
      ->check(CLI::IsMember(NamesOf(kStarfishModes)))
      ->capture_default_str();
  AddBytesOption(command, "--key-id", options->keyId, "The identifier of the slot's key")
      ->required();
  AddBytesOption(command, "--iv", options->iv, "IV (CBC) or first counter block (CTR), 16 bytes")
      ->required();
  command
      ->add_option("--subsamples", options->subsamples,
                   "CLEAR:PROTECTED byte counts, comma-separated, covering the sample (default: "
                   "all of it protected)")
      ->type_name("LIST");
  AddBytesOption(command, "--sample", options->sample, "The sample")->required();
  AddOutputOption(command, options->output, "the decrypted sample");
}

}  // namespace

void AddMarlinCommands(Registry& registry) {
  auto which = registry.Values<std::string>();
  *which = kAllIdentifiers;
  CLI::App* command = registry.Add(
      "marlin-id",
      "Show the Marlin identifiers: the node identifier, the device (SHA-1 of the device "
      "public key) and the serial",
      "  quorin marlin-id\n"
      "  quorin marlin-id --which node --json\n",
      [which](const CommonOptions& common) { return MarlinId(common, *which); });
  command->add_option("--which", *which, "all, node, device or serial")
      ->check(CLI::IsMember([] {
        std::vector<std::string> names = NamesOf(kIdentifiers);
        names.insert(names.begin(), kAllIdentifiers);
        return names;
      }()))
      ->capture_default_str();
  AddImportStarfishKey(registry);
  AddStarfishDecrypt(registry);
}

}  // namespace quorin_tool
