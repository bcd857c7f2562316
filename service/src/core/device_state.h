// The device's identity: keys, certificates, trusted rights-issuer roots and secrets, kept in the
// state folder. Created on the first start; nothing of it is built into the program.
#ifndef QUORIND_DEVICE_STATE_H_
#define QUORIND_DEVICE_STATE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/certificates.h"
#include "core/crypto.h"

namespace quorind {

struct TrustedRoot {
  Bytes keyId;  // SHA-1 of the root's DER SubjectPublicKeyInfo
  Bytes certificateDer;
};

struct DeviceState {
  crypto::PKey rootKey;
  crypto::Certificate rootCertificate;
  crypto::PKey deviceCaKey;
  crypto::Certificate deviceCaCertificate;
  crypto::PKey deviceKey;  // RSA-2048
  crypto::Certificate deviceCertificate;
  SecretBytes secret;  // 32 bytes, for application-unique keys
  std::string nodeId;  // UTF-8
  Bytes serial;        // 16 bytes

  // Derived once at start-up.
  Bytes deviceId;                         // SHA-1 of the device's DER SubjectPublicKeyInfo
  std::vector<Bytes> chainDer;            // device certificate, device CA certificate
  std::vector<TrustedRoot> trustedRoots;  // the emulator's root first
};

struct OpenedState {
  std::unique_ptr<DeviceState> state;  // null when error is set
  std::string error;
  std::vector<std::string> warnings;  // files that were skipped or removed
  bool created = false;
};

// File names inside the state folder.
namespace state_files {
inline constexpr char kRootCertificate[] = "root-ca.pem";
inline constexpr char kRootKey[] = "root-ca.key";
inline constexpr char kDeviceCaCertificate[] = "device-ca.pem";
inline constexpr char kDeviceCaKey[] = "device-ca.key";
inline constexpr char kDeviceCertificate[] = "device.pem";
inline constexpr char kDeviceKey[] = "device.key";
inline constexpr char kSecret[] = "device-secret";
inline constexpr char kSerial[] = "serial";
// Written last: a folder without it holds no finished state and is created afresh.
inline constexpr char kNodeId[] = "node-id";
inline constexpr char kTrustedRiFolder[] = "trusted-ri";
}  // namespace state_files

// Loads the state of the folder, creating the folder (0700) and a new identity (files 0600) when
// it holds none.
OpenedState OpenDeviceState(const std::filesystem::path& folder);

}  // namespace quorind

#endif  // QUORIND_DEVICE_STATE_H_
