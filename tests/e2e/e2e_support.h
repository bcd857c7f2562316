// What the end-to-end tests share: a private quorind that the library reaches through
// QUORIN_SERVICE (or, for the end-to-end suites, the running service that QUORIN_E2E_SERVICE
// names), and the library calls that several flows make, with their results as plain bytes.
#ifndef QUORIN_TESTS_E2E_E2E_SUPPORT_H_
#define QUORIN_TESTS_E2E_E2E_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common_quorin_api.h"
#include "openssl_checks.h"
#include "quorin_rpc.h"
#include "quorind_fixture.h"
#include "result_records.h"
#include "test_environment.h"
#include "wire_bytes.h"

namespace quorin::e2e {

// The suites check with the test-support layer's OpenSSL library, builders and records.
using namespace quorin::test;  // NOLINT(google-build-using-namespace)

// A library result: its status and, on success, what it filled in.
struct Result {
  int32_t status = 0;
  Bytes bytes;
};
struct ListResult {
  int32_t status = 0;
  std::vector<Bytes> items;
};

// --- library calls that several flows make ----------------------------------------------------
// The library's byte-string arguments: pointer and signed 32-bit length.
inline const unsigned char* Data(ByteView bytes) { return bytes.data(); }
inline int32_t Length(ByteView bytes) { return static_cast<int32_t>(bytes.size()); }

int32_t InitAesKey(uint32_t session, std::string_view name, ByteView key);
// flag 0 AES-CBC with PKCS#7 padding, 1 AES-CTR.
Result AesEncrypt(uint32_t session, std::string_view name, ByteView iv, ByteView data,
                  uint32_t flag);
Result AesDecrypt(uint32_t session, std::string_view name, ByteView iv, ByteView data,
                  uint32_t flag);
// The device chain, leaf first, through the key operations (default chain).
ListResult DeviceCertChain(uint32_t session);

// --- the private service ----------------------------------------------------------------------
// A device state made once per build tree and copied for each quorind, so that only the first
// test pays for generating keys.
std::filesystem::path SharedStateTemplate();

// A quorind of its own, started from the shared state, with QUORIN_SERVICE naming it (its TCP
// address when it listens on TCP, else its socket) for as long as it lives. A stopped service
// makes the library's calls give up after a short pause.
class PrivateService {
 public:
  explicit PrivateService(quorind::test::QuorindOptions options = {});

  bool started() const { return started_; }
  const std::string& error() const { return process_.error(); }
  quorind::test::QuorindProcess& process() { return process_; }
  // Stops and starts quorind again on the same socket and state.
  bool Restart();

 private:
  static quorind::test::QuorindOptions FromTemplate(quorind::test::QuorindOptions options);
  std::string Address() const;

  ScopedEnv retry_;
  quorind::test::QuorindProcess process_;
  bool started_ = false;
  std::optional<ScopedEnv> address_;
};

struct DefaultService {
  static quorind::test::QuorindOptions Options() { return {}; }
};

// A quorind that listens on loopback TCP too, and that the library reaches there.
struct TcpService {
  static quorind::test::QuorindOptions Options() {
    quorind::test::QuorindOptions options;
    options.tcp = true;
    return options;
  }
};

// The address in QUORIN_E2E_SERVICE (the form of QUORIN_SERVICE: a device behind `adb forward`,
// a quorind that someone started), or nothing.
std::optional<std::string> AnyServiceAddress();

// A command that the service refuses: with quorind's own status word from a private quorind;
// with any status but 0 from another service, whose status words are its own.
::testing::AssertionResult IsRefusal(int32_t status, int32_t quorindStatus);

// A suite with one private quorind, chosen by Setup::Options().
template <typename Setup = DefaultService>
class ServiceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { service_ = std::make_unique<PrivateService>(Setup::Options()); }
  // quorind has to end as cleanly as it ran: a crash or, in the sanitizer build, a leak shows
  // in its exit status.
  static void TearDownTestSuite() {
    if (service_ && service_->process().running()) {
      EXPECT_EQ(service_->process().Stop(), 0) << "quorind did not stop cleanly";
    }
    service_.reset();
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(service_ && service_->started()) << (service_ ? service_->error() : "");
  }
  static PrivateService& service() { return *service_; }

 private:
  static inline std::unique_ptr<PrivateService> service_;
};

// A suite of the end-to-end flows: against a private quorind, or against the service that
// QUORIN_E2E_SERVICE names. What needs the private quorind itself (its options, its state
// folder, stopping it) skips there with AgainstAnyService().
template <typename Setup = DefaultService>
class EndToEndTest : public ServiceTest<Setup> {
 public:
  static void SetUpTestSuite() {
    const std::optional<std::string> address = AnyServiceAddress();
    if (address) {
      anyService_.emplace("QUORIN_SERVICE", *address);
    } else {
      ServiceTest<Setup>::SetUpTestSuite();
    }
  }
  static void TearDownTestSuite() {
    ServiceTest<Setup>::TearDownTestSuite();
    anyService_.reset();
  }

 protected:
  void SetUp() override {
    if (!AgainstAnyService()) {
      ServiceTest<Setup>::SetUp();
      return;
    }
    ASSERT_EQ(quorin_RpcNull(), 1) << "no service answers at " << *AnyServiceAddress();
  }
  static bool AgainstAnyService() { return anyService_.has_value(); }

 private:
  static inline std::optional<ScopedEnv> anyService_;
};

// A key-operations session for one test, closed at its end.
class KeySession {
 public:
  KeySession();
  ~KeySession();
  KeySession(const KeySession&) = delete;
  KeySession& operator=(const KeySession&) = delete;

  int32_t status() const { return status_; }
  uint32_t id() const { return id_; }

 private:
  uint32_t id_ = 0;
  int32_t status_ = 0;
};

}  // namespace quorin::e2e

#endif  // QUORIN_TESTS_E2E_E2E_SUPPORT_H_
