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

#include "device_state.h"
#include "openssl_checks.h"
#include "quorind_status.h"
#include "service.h"
#include "wire_bytes.h"

namespace quorind_test {

// The layer's builders and OpenSSL checks, by the names these tests have always used.
using quorin_test::Bytes;
using quorin_test::ByteView;
using quorin_test::Concat;
using quorin_test::FromHex;
using quorin_test::Request;
using quorin_test::Response;
using quorin_test::ToBytes;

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
  uint32_t OpenSession();
  void Advance(quorind::Clock::duration by) { now_ += by; }

 private:
  quorind::Clock::time_point now_;
  std::unique_ptr<quorind::Service> service_;
};

using quorin_test::AesKeyWrap;
using quorin_test::DefaultWrapInitialValue;
using quorin_test::Digest;
using quorin_test::EvpCipher;
using quorin_test::GcmOpen;
using quorin_test::GcmSeal;
using quorin_test::GenerateRsa;
using quorin_test::PKey;
using quorin_test::PrivateKeyPkcs8;
using quorin_test::PrivateKeyTraditional;
using quorin_test::PublicKeyFromDer;
using quorin_test::RandomBytes;
using quorin_test::RsaEncrypt;
using quorin_test::RsaScheme;
using quorin_test::Sealed;
using quorin_test::VerifyDigestSignature;

}  // namespace quorind_test

#endif  // QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
