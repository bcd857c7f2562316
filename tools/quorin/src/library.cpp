#include "library.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <utility>

#include "common_quorin_api.h"
#include "file_stream.h"
#include "quorin_api.h"
#include "service_check.h"

namespace quorin_tool {

namespace {

// The view borrows the text's memory, so the string must outlive it and stay unchanged.
const ByteView AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

int verbosity = 0;
bool setAside = false;
std::atomic<const char*> lastOperation{nullptr};

std::mutex warningsMutex;
std::vector<std::string> warnings;

// Descriptor 1, where the library prints: standard error with -v, else nowhere. Failing that, it
// stays where it was set before.
void PointLibraryDiagnostics() {
  std::fflush(stdout);
  int destination = verbosity > 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)
                                  : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (destination >= 0 && destination != STDOUT_FILENO) {
    dup2(destination, STDOUT_FILENO);
    close(destination);
  }
}

void Warn(std::string warning) {
  std::lock_guard<std::mutex> lock(warningsMutex);
  warnings.push_back(std::move(warning));
}

}  // namespace

void SetAsideStandardOutput() {
  if (std::exchange(setAside, true)) {
    return;
  }
  // A descriptor 1 that was closed stays closed for the tool's output (its writes fail with
  // EBADF), but is filled, so that no file that the tool opens later takes its number and
  // receives the library's lines.
  int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  SetStandardOutputDescriptor(own);
  std::cout.rdbuf(CheckedStandardOutput().rdbuf());
  // Whole lines of the library at once, beside the tool's own lines on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PointLibraryDiagnostics();
}

void SetVerbosity(int level) {
  bool changed = (level > 0) != (verbosity > 0);
  verbosity = level;
  if (setAside && changed) {
    PointLibraryDiagnostics();
  }
}

int Verbosity() { return verbosity; }

const char* LastOperation() { return lastOperation.load(); }

void StartingOperation(const char* name) { lastOperation.store(name); }

std::vector<std::string> TakeWarnings() {
  std::lock_guard<std::mutex> lock(warningsMutex);
  return std::exchange(warnings, {});
}

void ReportCall(const char* name, const std::string& outcome,
                std::chrono::steady_clock::duration elapsed) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::fprintf(stderr, "quorin: %s: %s (%.1f ms)\n", name, outcome.c_str(), ms);
}

void ByteBufferFree::operator()(UnsignedCharBuffer* buffer) const {
  Util_quorin_UnsignedCharBufferFree(buffer);
}

void ListFree::operator()(BufferList* list) const { Util_quorin_ListFree(list); }

ByteBufferPtr NewByteBuffer() {
  UnsignedCharBuffer* buffer = nullptr;
  Call("Util_quorin_UnsignedCharBufferAlloc",
       [&] { return Util_quorin_UnsignedCharBufferAlloc(&buffer); });
  // Ownership starts only here: if the allocation fails, Call throws and there is nothing to free.
  return ByteBufferPtr(buffer);
}

ListPtr NewList() {
  BufferList* list = nullptr;
  Call("Util_quorin_ListAlloc", [&] { return Util_quorin_ListAlloc(&list); });
  return ListPtr(list);
}

Bytes ToBytes(const UnsignedCharBuffer& buffer) {
  unsigned char* data = nullptr;
  int32_t length = 0;
  Call("Util_quorin_UnsignedCharBufferGetData",
       [&] { return Util_quorin_UnsignedCharBufferGetData(&buffer, &data); });
  Call("Util_quorin_UnsignedCharBufferGetDataLength",
       [&] { return Util_quorin_UnsignedCharBufferGetDataLength(&buffer, &length); });
  // A missing pointer or a length of zero or less gives an empty result. Otherwise the bytes are
  // copied, so the result may outlive the buffer.
  if (data == nullptr || length <= 0) {
    return {};
  }
  return Bytes(data, data + length);
}

std::vector<Bytes> ToBytesList(const BufferList& list) {
  int32_t count = 0;
  Call("Util_quorin_ListGetNumberOfItems",
       [&] { return Util_quorin_ListGetNumberOfItems(&list, &count); });
  std::vector<Bytes> items;
  for (int32_t index = 0; index < count; ++index) {
    UnsignedCharBuffer* item = nullptr;
    Call("Util_quorin_ListGetItem", [&] { return Util_quorin_ListGetItem(&list, index, &item); });
    // The item is copied and not freed here; only the list has an owner in this code.
    items.push_back(ToBytes(*item));
  }
  return items;
}

Session::Session(SessionFamily family, SharedSession* shared) : family_(family) {
  if (shared != nullptr) {
    id_ = shared->Id(family);
    // With owned_ false, neither Close nor the destructor ends the run's session.
    owned_ = false;
    return;
  }
  // The open value is the service's to interpret; quorind keeps it and asks nothing of it.
  constexpr uint32_t kOpenValue = 0;
  if (family_ == SessionFamily::kAgent) {
    Call("Tavo_quorin_SessionOpen", [&] { return Tavo_quorin_SessionOpen(kOpenValue, &id_); });
  } else {
    Call("Quorin_SessionOpen", [&] { return Quorin_SessionOpen(kOpenValue, &id_); });
  }
}

Session::~Session() {
  if (id_ == 0 || !owned_) {
    return;
  }
  StartingOperation(family_ == SessionFamily::kAgent ? "Tavo_quorin_SessionClose"
                                                     : "Quorin_SessionClose");
  if (family_ == SessionFamily::kAgent) {
    Tavo_quorin_SessionClose(id_);
  } else {
    Quorin_SessionClose(id_);
  }
}

void Session::Close() {
  uint32_t id = std::exchange(id_, 0);
  if (!owned_ || id == 0) {
    return;
  }
  // What the transport saw earlier in the operation, which succeeded all the same, is not why the
  // close fails.
  ForgetTransportFailure();
  try {
    if (family_ == SessionFamily::kAgent) {
      Call("Tavo_quorin_SessionClose", [&] { return Tavo_quorin_SessionClose(id); });
    } else {
      Call("Quorin_SessionClose", [&] { return Quorin_SessionClose(id); });
    }
  } catch (const StatusError& failure) {
    std::string address = ServiceAddressOfRun("");
    Warn(failure.operation() + " failed after the operation had succeeded: " +
         TransportFailure(address).value_or(ExplainStatus(failure, address)) +
         "; the results stand (the service ends the session once it is idle)");
  }
}

uint32_t SharedSession::Id(SessionFamily family) {
  // The first caller's family decides how the session is opened and later closed; the family of
  // later callers is ignored. After Close the next call opens a new session.
  if (!session_) {
    session_ = std::make_unique<Session>(family, nullptr);
  }
  return session_->id();
}

void SharedSession::Close() {
  if (session_) {
    session_->Close();
    session_.reset();
  }
}

SessionKey::~SessionKey() {
  // Ending the session ends its keys too, so a key is left only while its session lives.
  if (session_.id() != 0) {
    Cleanup();
  }
}

void SessionKey::Cleanup() {
  if (!std::exchange(initialised_, false) || kept_) {
    return;
  }
  StartingOperation("Quorin_CleanupSessionKey");
  ByteView name = nameBytes();
  // The library reports nothing here: a failure shows only in its log.
  Quorin_CleanupSessionKey(session_.id(), name.data(), LengthOf(name));
}

ByteView SessionKey::nameBytes() const { return AsBytes(name_); }

void SessionKey::InitAes(ByteView key) {
  ByteView name = nameBytes();
  Call("Quorin_InitAESKey", [&] {
    return Quorin_InitAESKey(session_.id(), name.data(), LengthOf(name), key.data(), LengthOf(key));
  });
  // Reached only when the call returned 0, so a failed setup leaves nothing to clean up.
  initialised_ = true;
}

void SessionKey::InitRsa(ByteView derPrivateKey) {
  ByteView name = nameBytes();
  Call("Quorin_InitRSAKey", [&] {
    return Quorin_InitRSAKey(session_.id(), name.data(), LengthOf(name), derPrivateKey.data(),
                             LengthOf(derPrivateKey));
  });
  initialised_ = true;
}

Bytes ServiceAes::Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) {
  ByteBufferPtr output = NewByteBuffer();
  ByteView name = keyName_;
  auto flag = static_cast<uint32_t>(mode);
  // The session, three length-prefixed byte strings and the flag.
  RequestFacts request{.bytes = 4 + 3 * 4 + name.size() + iv.size() + data.size() + 4,
                       .remedy = "give a smaller --piece-size (this piece: " +
                                 std::to_string(data.size()) + " bytes)"};
  if (direction == AesDirection::kEncrypt) {
    Call(
        "Quorin_AES_Encrypt",
        [&] {
          return Quorin_AES_Encrypt(session_.id(), name.data(), LengthOf(name), iv.data(),
                                    LengthOf(iv), data.data(), LengthOf(data), flag, output.get());
        },
        request);
  } else {
    Call(
        "Quorin_AES_Decrypt",
        [&] {
          return Quorin_AES_Decrypt(session_.id(), name.data(), LengthOf(name), iv.data(),
                                    LengthOf(iv), data.data(), LengthOf(data), flag, output.get());
        },
        request);
  }
  return ToBytes(*output);
}

int32_t LengthOf(ByteView bytes) {
  // 2147483647 bytes still pass; one more would not fit the signed length, so it is refused before
  // the library is called.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw UsageError("a byte string of " + std::to_string(bytes.size()) +
                     " bytes is more than the library takes");
  }
  return static_cast<int32_t>(bytes.size());
}

}  // namespace quorin_tool
