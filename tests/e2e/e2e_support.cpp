/*
 * Starts services for the end-to-end tests and wraps the library calls they share. The first
 * private service in a process triggers the making of a device state, or finds one on disk, and
 * each later one starts from that template. Once the process runs, its address goes into the
 * environment, where the library looks for it. When a service is named from outside instead,
 * IsRefusal loosens its check to match.
 */
#include "e2e_support.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

namespace quorin::e2e {

namespace {

namespace fs = std::filesystem;

// Short enough for the test that stops the service to stay fast, long enough for a service that
// is merely busy.
constexpr char kRetryMs[] = "100";

// Generates a state beside the target and renames it into place: test processes that race here
// each make one, the first rename wins and the others are dropped, so every reader sees a whole
// state.
fs::path MakeSharedState() {
  const fs::path target = QUORIN_E2E_STATE_TEMPLATE;
  std::error_code error;
  // A finished template is used as it is. The error_code overloads keep file system errors from
  // throwing; the last line decides by whether the target exists.
  if (fs::exists(target, error)) {
    return target;
  }
  // mkdtemp writes the real name over the six X characters, so it needs a writable string. A
  // folder beside the target also keeps the later rename within one file system.
  std::string pattern = target.string() + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  const fs::path aside = pattern;
  quorind::test::QuorindOptions options;
  options.stateFolder = aside / "state";
  {
    quorind::test::QuorindProcess generator(options);
    if (generator.Start()) {
      // The generator stops before the rename, so no running process still writes to the state
      // that others will copy.
      generator.Stop();
      // Renaming onto a filled folder fails, which is how a slower process loses the race. The
      // error is ignored, its copy is removed below, and it returns the winner's state.
      fs::rename(options.stateFolder, target, error);
    }
  }
  fs::remove_all(aside, error);
  return fs::exists(target, error) ? target : fs::path();
}

using AesOperation = int32_t (*)(uint32_t, const unsigned char*, int32_t, const unsigned char*,
                                 int32_t, const unsigned char*, int32_t, uint32_t,
                                 UnsignedCharBuffer*);

// Encryption and decryption have the same signature, so the function pointer alone picks the
// direction. nameBytes is a local because the call takes a pointer into it.
Result RunAes(AesOperation operation, uint32_t session, std::string_view name, ByteView iv,
              ByteView data, uint32_t flag) {
  const Bytes nameBytes = ToBytes(name);
  OwnedBuffer output = NewBuffer();
  Result result;
  result.status = operation(session, Data(nameBytes), Length(nameBytes), Data(iv), Length(iv),
                            Data(data), Length(data), flag, output.get());
  result.bytes = Contents(*output);
  return result;
}

}  // namespace

int32_t InitAesKey(uint32_t session, std::string_view name, ByteView key) {
  const Bytes nameBytes = ToBytes(name);
  return Quorin_InitAESKey(session, Data(nameBytes), Length(nameBytes), Data(key), Length(key));
}

Result AesEncrypt(uint32_t session, std::string_view name, ByteView iv, ByteView data,
                  uint32_t flag) {
  return RunAes(Quorin_AES_Encrypt, session, name, iv, data, flag);
}

Result AesDecrypt(uint32_t session, std::string_view name, ByteView iv, ByteView data,
                  uint32_t flag) {
  return RunAes(Quorin_AES_Decrypt, session, name, iv, data, flag);
}

ListResult DeviceCertChain(uint32_t session) {
  // Any authority that is not a 20-byte identifier asks for the default chain.
  const Bytes authority = ToBytes("default");
  OwnedList chain = NewList();
  ListResult result;
  result.status =
      Quorin_GetDeviceCertChain(session, Data(authority), Length(authority), chain.get());
  result.items = Contents(*chain);
  return result;
}

std::optional<std::string> AnyServiceAddress() {
  const char* address = std::getenv("QUORIN_E2E_SERVICE");
  // A variable that is set but empty counts as unset.
  if (address == nullptr || *address == '\0') {
    return std::nullopt;
  }
  return address;
}

::testing::AssertionResult IsRefusal(int32_t status, int32_t quorindStatus) {
  // A private quorind has to give exactly quorindStatus; an outside service passes with any
  // nonzero status.
  if (AnyServiceAddress() ? status != 0 : status == quorindStatus) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "status " << status << ", expected "
         << (AnyServiceAddress() ? "a refusal" : "quorind's " + std::to_string(quorindStatus));
}

fs::path SharedStateTemplate() {
  // Runs once per process, and an empty path from a failure is kept too.
  static const fs::path folder = MakeSharedState();
  return folder;
}

// Members are initialised in declaration order, so the retry time is set before the process
// exists. The address waits for a successful start, because a TCP port is unknown until then.
PrivateService::PrivateService(quorind::test::QuorindOptions options)
    : retry_("QUORIN_SERVICE_RETRY_MS", kRetryMs), process_(FromTemplate(std::move(options))) {
  started_ = process_.Start();
  if (started_) {
    address_.emplace("QUORIN_SERVICE", Address());
  }
}

bool PrivateService::Restart() {
  process_.Stop();
  address_.reset();
  started_ = process_.Start();
  if (started_) {
    // A TCP listener on port 0 comes back on another port.
    address_.emplace("QUORIN_SERVICE", Address());
  }
  return started_;
}

quorind::test::QuorindOptions PrivateService::FromTemplate(quorind::test::QuorindOptions options) {
  // A caller that chose its own folder or template keeps it.
  if (options.stateFolder.empty() && options.stateTemplate.empty()) {
    options.stateTemplate = SharedStateTemplate();
  }
  return options;
}

std::string PrivateService::Address() const {
  if (process_.tcpPort() != 0) {
    return "tcp:127.0.0.1:" + std::to_string(process_.tcpPort());
  }
  return process_.serviceAddress();
}

KeySession::KeySession() { status_ = Quorin_SessionOpen(0x51, &id_); }

KeySession::~KeySession() {
  // Only a session that opened is closed. The result is dropped, since the service may have been
  // restarted in the meantime.
  if (status_ == 0) {
    Quorin_SessionClose(id_);
  }
}

}  // namespace quorin::e2e
