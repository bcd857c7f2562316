#include "library.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <utility>

#include "common_quorin_api.h"
#include "quorin_api.h"

namespace quorin_tool {

namespace {

const ByteView AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

DiagnosticsToStderr::DiagnosticsToStderr() {
  std::fflush(stdout);
  savedStdout_ = dup(STDOUT_FILENO);
  if (savedStdout_ >= 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
}

DiagnosticsToStderr::~DiagnosticsToStderr() {
  std::fflush(stdout);
  if (savedStdout_ >= 0) {
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
  }
}

void ByteBufferFree::operator()(UnsignedCharBuffer* buffer) const {
  Util_quorin_UnsignedCharBufferFree(buffer);
}

void ListFree::operator()(BufferList* list) const { Util_quorin_ListFree(list); }

ByteBufferPtr NewByteBuffer() {
  UnsignedCharBuffer* buffer = nullptr;
  Call("Util_quorin_UnsignedCharBufferAlloc",
       [&] { return Util_quorin_UnsignedCharBufferAlloc(&buffer); });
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
    items.push_back(ToBytes(*item));
  }
  return items;
}

Session::Session(SessionFamily family) : family_(family) {
  // The open value is the service's to interpret; quorind keeps it and asks nothing of it.
  constexpr uint32_t kOpenValue = 0;
  if (family_ == SessionFamily::kAgent) {
    Call("Tavo_quorin_SessionOpen", [&] { return Tavo_quorin_SessionOpen(kOpenValue, &id_); });
  } else {
    Call("Quorin_SessionOpen", [&] { return Quorin_SessionOpen(kOpenValue, &id_); });
  }
}

Session::~Session() {
  if (id_ == 0) {
    return;
  }
  DiagnosticsToStderr diverted;
  if (family_ == SessionFamily::kAgent) {
    Tavo_quorin_SessionClose(id_);
  } else {
    Quorin_SessionClose(id_);
  }
}

void Session::Close() {
  uint32_t id = std::exchange(id_, 0);
  if (family_ == SessionFamily::kAgent) {
    Call("Tavo_quorin_SessionClose", [&] { return Tavo_quorin_SessionClose(id); });
  } else {
    Call("Quorin_SessionClose", [&] { return Quorin_SessionClose(id); });
  }
}

SessionKey::~SessionKey() {
  // Ending the session ends its keys too, so a key is left only while its session lives.
  if (session_.id() != 0) {
    Cleanup();
  }
}

void SessionKey::Cleanup() {
  if (!std::exchange(initialised_, false)) {
    return;
  }
  DiagnosticsToStderr diverted;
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
  ByteView name = key_.nameBytes();
  auto flag = static_cast<uint32_t>(mode);
  if (direction == AesDirection::kEncrypt) {
    Call("Quorin_AES_Encrypt", [&] {
      return Quorin_AES_Encrypt(session_.id(), name.data(), LengthOf(name), iv.data(), LengthOf(iv),
                                data.data(), LengthOf(data), flag, output.get());
    });
  } else {
    Call("Quorin_AES_Decrypt", [&] {
      return Quorin_AES_Decrypt(session_.id(), name.data(), LengthOf(name), iv.data(), LengthOf(iv),
                                data.data(), LengthOf(data), flag, output.get());
    });
  }
  return ToBytes(*output);
}

int32_t LengthOf(ByteView bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw UsageError("a byte string of " + std::to_string(bytes.size()) +
                     " bytes is more than the library takes");
  }
  return static_cast<int32_t>(bytes.size());
}

}  // namespace quorin_tool
