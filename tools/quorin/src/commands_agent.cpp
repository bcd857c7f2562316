// What a DRM agent asks of the service about the device: its identifiers, its certificate chain,
// the rights-issuer authorities it trusts and their root certificates.
#include <memory>
#include <string>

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

std::vector<Bytes> ReadIdList(const char* operation, int32_t (*read)(uint32_t, BufferList*)) {
  Session session(SessionFamily::kAgent);
  ListPtr list = NewList();
  Call(operation, [&] { return read(session.id(), list.get()); });
  std::vector<Bytes> ids = ToBytesList(*list);
  session.Close();
  return ids;
}

Report DeviceIds(const CommonOptions&) {
  return {.fields = {{"device_ids",
                      HexList(ReadIdList("Tavo_quorin_GetDeviceIDs", Tavo_quorin_GetDeviceIDs))}}};
}

Report RiAuthorities(const CommonOptions&) {
  return {.fields = {{"ri_authorities", HexList(ReadIdList("Tavo_quorin_GetRIAuthorityIDs",
                                                           Tavo_quorin_GetRIAuthorityIDs))}}};
}

struct CertificateOptions {
  std::string authority;
  std::string format = "pem";
  std::string directory = ".";
  std::string prefix = "device-cert";
  std::string output;
};

Report CertChain(const CertificateOptions& options) {
  Bytes authority = ParseBytesArgument(options.authority, "--authority", kMaxFieldBytes);
  Session session(SessionFamily::kAgent);
  ListPtr chain = NewList();
  Call("Tavo_quorin_GetDeviceCertChain", [&] {
    return Tavo_quorin_GetDeviceCertChain(session.id(), authority.data(), LengthOf(authority),
                                          chain.get());
  });
  std::vector<Bytes> certificates = ToBytesList(*chain);
  session.Close();
  Value files = Value::array();
  for (size_t i = 0; i < certificates.size(); ++i) {
    std::string path =
        options.directory + "/" + options.prefix + "-" + std::to_string(i) + "." + options.format;
    WriteOutput(path, EncodeDer(options.format, "CERTIFICATE", certificates[i]).bytes);
    files.push_back(Value{{"file", path}, {"der_bytes", certificates[i].size()}});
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
  Session session(SessionFamily::kAgent);
  Bytes authority = options.authority.empty()
                        ? FirstAuthority(session)
                        : ParseBytesArgument(options.authority, "--authority", kMaxFieldBytes);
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

  auto chain = std::make_shared<CertificateOptions>();
  chain->authority = kDefaultChainAuthority;
  CLI::App* chainCommand = registry.Add(
      "cert-chain", "Write the device certificate chain, leaf first, one file per certificate",
      "  quorin cert-chain                      ./device-cert-0.pem (leaf), -1.pem, ...\n"
      "  quorin cert-chain --format der --output-dir /tmp/chain\n"
      "  quorin cert-chain --authority $(quorin ri-authorities --json | jq -r "
      "'.ri_authorities[0]')\n",
      [chain](const CommonOptions&) { return CertChain(*chain); });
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

  auto root = std::make_shared<CertificateOptions>();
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
}

}  // namespace quorin_tool
