#include "core/device_state.h"

#include <algorithm>
#include <string_view>

#include "core/files.h"

namespace quorind {

namespace {

namespace fs = std::filesystem;
using namespace state_files;

constexpr unsigned kRsaBits = 2048;
constexpr int kValidityDays = 20 * 365;
constexpr size_t kSecretBytes = 32;
constexpr size_t kSerialBytes = 16;
constexpr size_t kNodeRandomBytes = 16;

std::string Hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fresh identity: a root CA, a device CA under it, the device key under that, and secrets.
std::unique_ptr<DeviceState> GenerateState() {
  auto state = std::make_unique<DeviceState>();
  Bytes nodeRandom(kNodeRandomBytes);
  state->secret = SecretBytes(kSecretBytes);
  state->serial = Bytes(kSerialBytes);
  if (!crypto::Random(nodeRandom) || !crypto::Random(state->secret.span()) ||
      !crypto::Random(state->serial)) {
    return nullptr;
  }
  state->nodeId = "urn:quorind:node:" + Hex(nodeRandom);
  state->rootKey = crypto::GenerateRsaKey(kRsaBits);
  state->deviceCaKey = crypto::GenerateRsaKey(kRsaBits);
  state->deviceKey = crypto::GenerateRsaKey(kRsaBits);
  if (!state->rootKey || !state->deviceCaKey || !state->deviceKey) {
    return nullptr;
  }
  state->rootCertificate =
      crypto::IssueCertificate(state->rootKey.get(), {"quorind root CA", true, kValidityDays},
                               nullptr, state->rootKey.get());
  if (!state->rootCertificate) {
    return nullptr;
  }
  state->deviceCaCertificate =
      crypto::IssueCertificate(state->deviceCaKey.get(), {"quorind device CA", true, kValidityDays},
                               state->rootCertificate.get(), state->rootKey.get());
  if (!state->deviceCaCertificate) {
    return nullptr;
  }
  state->deviceCertificate = crypto::IssueCertificate(
      state->deviceKey.get(), {"quorind device " + Hex(nodeRandom), false, kValidityDays},
      state->deviceCaCertificate.get(), state->deviceCaKey.get());
  return state->deviceCertificate ? std::move(state) : nullptr;
}

std::string WriteCertificate(const fs::path& file, X509* certificate) {
  std::optional<std::string> pem = crypto::CertificatePem(certificate);
  return pem ? WriteFileAtomically(file, AsBytes(*pem)) : "cannot encode " + file.string();
}

std::string WriteKey(const fs::path& file, EVP_PKEY* key) {
  std::optional<SecretBytes> pem = crypto::PrivateKeyPem(key);
  return pem ? WriteFileAtomically(file, pem->view()) : "cannot encode " + file.string();
}

std::string SaveState(const fs::path& folder, const DeviceState& state) {
  for (const std::string& error : {
           WriteCertificate(folder / kRootCertificate, state.rootCertificate.get()),
           WriteKey(folder / kRootKey, state.rootKey.get()),
           WriteCertificate(folder / kDeviceCaCertificate, state.deviceCaCertificate.get()),
           WriteKey(folder / kDeviceCaKey, state.deviceCaKey.get()),
           WriteCertificate(folder / kDeviceCertificate, state.deviceCertificate.get()),
           WriteKey(folder / kDeviceKey, state.deviceKey.get()),
           WriteFileAtomically(folder / kSecret, state.secret.view()),
           WriteFileAtomically(folder / kSerial, state.serial),
           WriteFileAtomically(folder / kNodeId, AsBytes(state.nodeId)),
       }) {
    if (!error.empty()) {
      return error;
    }
  }
  return {};
}

// Reads the files of a finished state; the first problem found, or empty.
class StateLoader {
 public:
  explicit StateLoader(const fs::path& folder) : folder_(folder) {}

  std::string Load(DeviceState& state) {
    state.rootCertificate = Certificate(kRootCertificate);
    state.rootKey = Key(kRootKey);
    state.deviceCaCertificate = Certificate(kDeviceCaCertificate);
    state.deviceCaKey = Key(kDeviceCaKey);
    state.deviceCertificate = Certificate(kDeviceCertificate);
    state.deviceKey = Key(kDeviceKey);
    state.secret = Exactly(kSecret, kSecretBytes);
    SecretBytes serial = Exactly(kSerial, kSerialBytes);
    state.serial.assign(serial.data(), serial.data() + serial.size());
    SecretBytes nodeId = File(kNodeId);
    state.nodeId = AsText(nodeId.view());
    if (error_.empty() && state.nodeId.empty()) {
      error_ = "empty " + (folder_ / kNodeId).string();
    }
    if (error_.empty() &&
        X509_check_private_key(state.deviceCertificate.get(), state.deviceKey.get()) != 1) {
      error_ = "device key does not match its certificate in " + folder_.string();
    }
    return error_;
  }

 private:
  SecretBytes File(const char* name) {
    std::optional<SecretBytes> contents = ReadWholeFile(folder_ / name);
    if (!contents) {
      Note("cannot read", name);
      return SecretBytes();
    }
    return std::move(*contents);
  }

  SecretBytes Exactly(const char* name, size_t size) {
    SecretBytes contents = File(name);
    if (contents.size() != size) {
      Note("wrong size of", name);
    }
    return contents;
  }

  crypto::Certificate Certificate(const char* name) {
    SecretBytes pem = File(name);
    std::vector<crypto::Certificate> certificates =
        crypto::ParseCertificatesPem(AsText(pem.view()));
    if (certificates.size() != 1) {
      Note("no certificate in", name);
      return nullptr;
    }
    return std::move(certificates.front());
  }

  crypto::PKey Key(const char* name) {
    crypto::PKey key = crypto::ParsePrivateKeyPem(File(name).view());
    if (!crypto::IsRsa(key.get())) {
      Note("no RSA key in", name);
    }
    return key;
  }

  void Note(const std::string& what, const char* name) {
    if (error_.empty()) {
      error_ = what + " " + (folder_ / name).string();
    }
  }

  fs::path folder_;
  std::string error_;
};

void AddTrustedRoot(DeviceState& state, X509* certificate) {
  std::optional<Bytes> der = crypto::CertificateDer(certificate);
  if (der) {
    state.trustedRoots.push_back({crypto::KeyId(crypto::CertificateKey(certificate)), *der});
  }
}

// The emulator's root, then the certificates of trusted-ri/*.pem in name order.
void LoadTrustedRoots(const fs::path& folder, DeviceState& state, OpenedState& opened) {
  AddTrustedRoot(state, state.rootCertificate.get());
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder / kTrustedRiFolder, error)) {
    if (entry.path().extension() == ".pem") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::optional<SecretBytes> pem = ReadWholeFile(file);
    std::vector<crypto::Certificate> certificates =
        pem ? crypto::ParseCertificatesPem(AsText(pem->view()))
            : std::vector<crypto::Certificate>{};
    if (certificates.empty()) {
      opened.warnings.push_back("no certificate in " + file.string() + ", skipped");
    }
    for (const crypto::Certificate& certificate : certificates) {
      AddTrustedRoot(state, certificate.get());
    }
  }
}

std::string DeriveIdentity(DeviceState& state) {
  state.deviceId = crypto::KeyId(state.deviceKey.get());
  std::optional<Bytes> device = crypto::CertificateDer(state.deviceCertificate.get());
  std::optional<Bytes> deviceCa = crypto::CertificateDer(state.deviceCaCertificate.get());
  if (state.deviceId.empty() || !device || !deviceCa) {
    return "cannot encode the device chain";
  }
  state.chainDer = {std::move(*device), std::move(*deviceCa)};
  return {};
}

}  // namespace

OpenedState OpenDeviceState(const fs::path& folder) {
  OpenedState opened;
  opened.error = CheckPrivateFolder(folder);
  if (opened.error.empty()) {
    opened.error = MakePrivateDirectories(folder / kTrustedRiFolder);
  }
  if (!opened.error.empty()) {
    return opened;
  }
  for (const fs::path& file : RemoveLeftoverTemporaries(folder)) {
    opened.warnings.push_back("removed " + file.string() + ", left by an interrupted write");
  }
  auto state = std::make_unique<DeviceState>();
  std::error_code missing;
  if (fs::exists(folder / kNodeId, missing)) {
    opened.error = StateLoader(folder).Load(*state);
  } else {
    state = GenerateState();
    opened.error = state ? SaveState(folder, *state) : "cannot generate the device identity";
    opened.created = true;
  }
  if (opened.error.empty()) {
    opened.error = DeriveIdentity(*state);
  }
  if (!opened.error.empty()) {
    return opened;
  }
  LoadTrustedRoots(folder, *state, opened);
  opened.state = std::move(state);
  return opened;
}

}  // namespace quorind
