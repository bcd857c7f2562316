// What the in-process tests of quorind's core share: one device state for the whole test run and
// a service on it. Requests, responses and the OpenSSL checks come from the test-support layer.
#ifndef QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
#define QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_state.h"
#include "core/service.h"
#include "openssl_checks.h"
#include "quorind_status.h"
#include "wire_bytes.h"

namespace quorind::test {

// The layer's builders and OpenSSL checks, by the names these tests have always used.
using quorin::test::Bytes;
using quorin::test::ByteView;
using quorin::test::Concat;
using quorin::test::FromHex;
using quorin::test::Request;
using quorin::test::Response;
using quorin::test::ToBytes;

// One device state, generated on first use in the build tree and shared by every test process.
const quorind::DeviceState& SharedDeviceState();
const std::filesystem::path& SharedStateFolder();

// A service on the shared state with a clock that the test moves.
class TestService {
 public:
  explicit TestService(const quorind::ServiceLimits& limits = {});
  quorind::Service& service() { return *service_; }
  quorind::CommandResult Run(uint32_t command, ByteView request,
                             const quorind::Client& client = {}) {
    return service_->RunCommand(command, request, client);
  }
  uint32_t OpenSession(const quorind::Client& client = {});
  void Advance(quorind::Clock::duration by) { now_ += by; }

 private:
  quorind::Clock::time_point now_;
  std::unique_ptr<quorind::Service> service_;
};

using quorin::test::AesKeyWrap;
using quorin::test::DefaultWrapInitialValue;
using quorin::test::Digest;
using quorin::test::EvpCipher;
using quorin::test::GcmOpen;
using quorin::test::GcmSeal;
using quorin::test::GenerateRsa;
using quorin::test::PKey;
using quorin::test::PrivateKeyPkcs8;
using quorin::test::PrivateKeyTraditional;
using quorin::test::PublicKeyFromDer;
using quorin::test::RandomBytes;
using quorin::test::RsaEncrypt;
using quorin::test::RsaScheme;
using quorin::test::Sealed;
using quorin::test::VerifyDigestSignature;

}  // namespace quorind::test

#endif  // QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
