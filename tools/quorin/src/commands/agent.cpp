// What a DRM agent asks of the service about the device: its identifiers, its certificate chain,
// the rights-issuer authorities it trusts and their root certificates.
#include "commands/agent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library.h"
#include "output_file.h"
#include "pem.h"
#include "quorin_api.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// An authority of another length than a 20-byte key identifier asks for the default chain.
constexpr const char* kDefaultChainAuthority = "00";

Value HexList(const std::vector<Bytes>& items) {
  Value hex = Value::array();
  for (const Bytes& item : items) {
    hex.push_back(HexEncode(item));
  }
  return hex;
}

std::vector<Bytes> ReadIdList(const CommonOptions& common, const char* operation,
                              int32_t (*read)(uint32_t, BufferList*)) {
  Session session(SessionFamily::kAgent, common.session);
  ListPtr list = NewList();
  Call(operation, [&] { return read(session.id(), list.get()); });
  std::vector<Bytes> ids = ToBytesList(*list);
  session.Close();
  return ids;
}

Report DeviceIds(const CommonOptions& common) {
  return {.fields = {{"device_ids", HexList(ReadIdList(common, "Tavo_quorin_GetDeviceIDs",
                                                       Tavo_quorin_GetDeviceIDs))}}};
}

Report RiAuthorities(const CommonOptions& common) {
  return {.fields = {{"ri_authorities", HexList(ReadIdList(common, "Tavo_quorin_GetRIAuthorityIDs",
                                                           Tavo_quorin_GetRIAuthorityIDs))}}};
}

struct CertificateOptions {
  std::string authority;
  std::string format = "pem";
  std::string directory = ".";
  std::string prefix = "device-cert";
  std::string output;
};

Report CertChain(const CommonOptions& common, const CertificateOptions& options) {
  Bytes authority = ParseBytesArgument(options.authority, "--authority", kMaxFieldBytes);
  Session session(SessionFamily::kAgent, common.session);
  ListPtr chain = NewList();
  Call("Tavo_quorin_GetDeviceCertChain", [&] {
    return Tavo_quorin_GetDeviceCertChain(session.id(), authority.data(), LengthOf(authority),
                                          chain.get());
  });
  std::vector<Bytes> certificates = ToBytesList(*chain);
  session.Close();
  // Every file is opened and written before the first takes its place: a refused or failed one
  // leaves none of the others behind.
  std::vector<std::unique_ptr<Output>> outputs;
  Value files = Value::array();
  for (size_t i = 0; i < certificates.size(); ++i) {
    std::string path =
        options.directory + "/" + options.prefix + "-" + std::to_string(i) + "." + options.format;
    outputs.push_back(std::make_unique<Output>(path));
    Bytes encoded = EncodeDer(options.format, "CERTIFICATE", certificates[i]).bytes;
    outputs.back()->stream().write(reinterpret_cast<const char*>(encoded.data()),
                                   static_cast<std::streamsize>(encoded.size()));
    files.push_back(Value{{"file", path}, {"der_bytes", certificates[i].size()}});
  }
  for (const std::unique_ptr<Output>& output : outputs) {
    output->Commit();
  }
  return {.fields = {{"certificates", std::move(files)}}};
}

// The first authority that the service trusts, for a root-cert without --authority.
Bytes FirstAuthority(const Session& session) {
  ListPtr ids = NewList();
  Call("Tavo_quorin_GetRIAuthorityIDs",
       [&] { return Tavo_quorin_GetRIAuthorityIDs(session.id(), ids.get()); });
  std::vector<Bytes> authorities = ToBytesList(*ids);
  if (authorities.empty()) {
    throw ToolError("the service trusts no rights-issuer authority");
  }
  return authorities.front();
}

Report RootCert(const CommonOptions& common, const CertificateOptions& options) {
  std::optional<Bytes> given;
  if (!options.authority.empty()) {
    given = ParseBytesArgument(options.authority, "--authority", kMaxFieldBytes);
  }
  Session session(SessionFamily::kAgent, common.session);
  Bytes authority = given ? *given : FirstAuthority(session);
  ByteBufferPtr certificate = NewByteBuffer();
  Call("Tavo_quorin_GetRootCertificate", [&] {
    return Tavo_quorin_GetRootCertificate(session.id(), authority.data(), LengthOf(authority),
                                          certificate.get());
  });
  Bytes der = ToBytes(*certificate);
  session.Close();
  DerEncoding encoded = EncodeDer(options.format, "CERTIFICATE", der);
  return DataReport(common, DerOutput(common, options.format, options.output), options.format,
                    encoded.bytes, encoded.shown, {{"authority", HexEncode(authority)}});
}

// The byte strings of OMA DRM 2's RSA-KEM-KWS as the rights issuer sent them: C1 (the RSA
// ciphertext), C2 (the wrapped KMAC and KREK) and, for the CEK, C3 (the wrapped CEK).
struct RightsKeyOptions {
  uint32_t parameter = 0;
  std::string c1;
  std::string c2;
  std::string c3;
};

struct RightsKeyInput {
  Bytes c1;
  Bytes c2;
  Bytes c3;
};

RightsKeyInput ParseRightsKeyInput(const RightsKeyOptions& options, bool withC3) {
  return {ParseBytesArgument(options.c1, "--c1", kMaxRsaBlockBytes),
          ParseBytesArgument(options.c2, "--c2", kMaxFieldBytes),
          withC3 ? ParseBytesArgument(options.c3, "--c3", kMaxFieldBytes) : Bytes{}};
}

Report MacAndRek(const CommonOptions& common, const RightsKeyOptions& options) {
  RightsKeyInput in = ParseRightsKeyInput(options, false);
  Session session(SessionFamily::kAgent, common.session);
  ByteBufferPtr mac = NewByteBuffer();
  ByteBufferPtr rek = NewByteBuffer();
  Call("Tavo_quorin_GetMACandREK", [&] {
    return Tavo_quorin_GetMACandREK(session.id(), options.parameter, in.c1.data(), LengthOf(in.c1),
                                    in.c2.data(), LengthOf(in.c2), mac.get(), rek.get());
  });
  Value fields = {{"mac", HexEncode(ToBytes(*mac))}, {"rek", HexEncode(ToBytes(*rek))}};
  session.Close();
  return {.fields = std::move(fields)};
}

Report CekAndKmac(const CommonOptions& common, const RightsKeyOptions& options) {
  RightsKeyInput in = ParseRightsKeyInput(options, true);
  Session session(SessionFamily::kAgent, common.session);
  ByteBufferPtr cek = NewByteBuffer();
  ByteBufferPtr kmac = NewByteBuffer();
  Call("Tavo_quorin_GetCEKandKMAC", [&] {
    return Tavo_quorin_GetCEKandKMAC(session.id(), options.parameter, in.c1.data(), LengthOf(in.c1),
                                     in.c2.data(), LengthOf(in.c2), in.c3.data(), LengthOf(in.c3),
                                     cek.get(), kmac.get());
  });
  Value fields = {{"cek", HexEncode(ToBytes(*cek))}, {"kmac", HexEncode(ToBytes(*kmac))}};
  session.Close();
  return {.fields = std::move(fields)};
}

void AddRightsKeyOptions(CLI::App* command, RightsKeyOptions& options, bool withC3) {
  command
      ->add_option("--parameter", options.parameter,
                   "The service's choice of scheme: 0, OMA DRM 2 RSA-KEM-KWS with the device key")
      ->check(NumberCheck(NumberKind::kWhole))
      ->type_name("N")
      ->capture_default_str();
  AddBytesOption(command, "--c1", options.c1, "C1: the RSA-encrypted secret Z")->required();
  AddBytesOption(command, "--c2", options.c2, "C2: KMAC and KREK, wrapped with AES key wrap")
      ->required();
  if (withC3) {
    AddBytesOption(command, "--c3", options.c3, "C3: the CEK, wrapped under KREK")->required();
  }
}

void AddRightsKeyCommands(Registry& registry) {
  auto macAndRek = registry.Values<RightsKeyOptions>();
  CLI::App* macCommand = registry.Add(
      "get-mac-and-rek",
      "Recover the MAC key and the REK that a rights issuer protected for the device key",
      "  quorin get-mac-and-rek --c1 @c1.bin --c2 @c2.bin\n"
      "  quorin get-mac-and-rek --c1 @c1.bin --c2 @c2.bin --json | jq -r .rek\n",
      [macAndRek](const CommonOptions& common) { return MacAndRek(common, *macAndRek); });
  AddRightsKeyOptions(macCommand, *macAndRek, false);
  auto cekAndKmac = registry.Values<RightsKeyOptions>();
  CLI::App* cekCommand = registry.Add(
      "get-cek-and-kmac", "Recover the CEK (unwrapped with the REK from C1 and C2) and the MAC key",
      "  quorin get-cek-and-kmac --c1 @c1.bin --c2 @c2.bin --c3 @c3.bin\n",
      [cekAndKmac](const CommonOptions& common) { return CekAndKmac(common, *cekAndKmac); });
  AddRightsKeyOptions(cekCommand, *cekAndKmac, true);
}

void AddFormatOption(CLI::App* command, std::string& format) {
  command->add_option("--format", format, "pem or der")
      ->check(CLI::IsMember({"pem", "der"}))
      ->capture_default_str();
}

}  // namespace

void AddAgentCommands(Registry& registry) {
  registry.Add("device-ids", "List the device identifiers (SHA-1 of the device public key)",
               "  quorin device-ids\n"
               "  quorin device-ids --json\n",
               DeviceIds);
  registry.Add("ri-authorities", "List the key identifiers of the trusted rights-issuer roots",
               "  quorin ri-authorities\n", RiAuthorities);

  auto chain = registry.Values<CertificateOptions>();
  chain->authority = kDefaultChainAuthority;
  CLI::App* chainCommand = registry.Add(
      "cert-chain", "Write the device certificate chain, leaf first, one file per certificate",
      "  quorin cert-chain                      ./device-cert-0.pem (leaf), -1.pem, ...\n"
      "  quorin cert-chain --format der --output-dir /tmp/chain\n"
      "  quorin cert-chain --authority $(quorin ri-authorities --json | jq -r "
      "'.ri_authorities[0]')\n",
      [chain](const CommonOptions& common) { return CertChain(common, *chain); });
  AddBytesOption(chainCommand, "--authority", chain->authority,
                 "Key identifier (20 bytes) of the chain's root; other lengths ask for the "
                 "default chain")
      ->capture_default_str();
  AddFormatOption(chainCommand, chain->format);
  chainCommand->add_option("--output-dir", chain->directory, "Folder of the files")
      ->type_name("DIR")
      ->capture_default_str();
  chainCommand->add_option("--prefix", chain->prefix, "Start of the file names")
      ->capture_default_str();

  auto root = registry.Values<CertificateOptions>();
  CLI::App* rootCommand = registry.Add(
      "root-cert", "Show or write the root certificate of a trusted rights-issuer authority",
      "  quorin root-cert                        the first authority's root, as PEM\n"
      "  quorin root-cert --authority 5e8f...c1 --format der -o root.der\n"
      "  quorin root-cert | openssl x509 -noout -subject\n",
      [root](const CommonOptions& common) { return RootCert(common, *root); });
  AddBytesOption(rootCommand, "--authority", root->authority,
                 "Key identifier of the authority (default: the first of ri-authorities)");
  AddFormatOption(rootCommand, root->format);
  AddOutputOption(rootCommand, root->output, "the certificate");
  AddRightsKeyCommands(registry);
}

}  // namespace quorin_tool
