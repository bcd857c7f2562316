// What the in-process tests of quorind's core share: requests built byte by byte, responses
// taken apart, one device state for the whole test run, and OpenSSL checks of the results made
// here, apart from the service's own cryptography layer.
#ifndef QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
#define QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "device_state.h"
#include "quorind_status.h"
#include "service.h"

namespace quorind_test {

using quorind::Bytes;
using quorind::ByteView;

Bytes ToBytes(std::string_view text);
Bytes FromHex(std::string_view hex);
Bytes Concat(std::initializer_list<ByteView> parts);

// A request in the field encoding, written out byte by byte.
class Request {
 public:
  Request& U32(uint32_t value);
  Request& Bs(ByteView bytes);
  Request& Bs(std::string_view text) { return Bs(ByteView(ToBytes(text))); }
  const Bytes& bytes() const { return bytes_; }
  operator ByteView() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Takes a response apart; any shortfall marks it failed, and Done also wants nothing left.
class Response {
 public:
  explicit Response(ByteView bytes) : bytes_(bytes.begin(), bytes.end()), rest_(bytes_) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  uint32_t U32();
  Bytes Bs();
  std::vector<Bytes> List();
  bool Done() const { return ok_ && rest_.empty(); }
  bool ok() const { return ok_; }

 private:
  Bytes bytes_;
  ByteView rest_;
  bool ok_ = true;
};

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

// --- OpenSSL, as a test checks the service with it -------------------------------------------
using Key = quorind::crypto::PKey;

Key GenerateRsa(int bits);
Bytes PrivateKeyDer(EVP_PKEY* key, bool pkcs8);
Key PublicKeyFromDer(ByteView der);
Bytes EvpCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView data,
                bool padding);
bool VerifyDigest(EVP_PKEY* key, bool pss, ByteView digest, ByteView signature);
// padding: RSA_PKCS1_OAEP_PADDING with md, RSA_PKCS1_PADDING or RSA_NO_PADDING.
Bytes RsaEncrypt(EVP_PKEY* key, int padding, const EVP_MD* md, ByteView label, ByteView data);
Bytes Wrap(ByteView kek, ByteView data, ByteView initialValue = {});
struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};
Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                             ByteView tag);
Bytes Sha(const EVP_MD* md, ByteView data);
Bytes RandomBytes(size_t count);

}  // namespace quorind_test

#endif  // QUORIND_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H_
