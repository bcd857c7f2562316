#include "session_keys.h"

#include <algorithm>

namespace quorind {

namespace {

constexpr std::string_view kDeviceKeyName = "device";

}  // namespace

using Status = QuorindStatus;

bool IsDeviceKeyName(ByteView name) { return std::ranges::equal(name, AsBytes(kDeviceKeyName)); }

bool IsAesKeySize(size_t size) { return size == 16 || size == 24 || size == 32; }

Status FindRsaKey(const CommandContext& context, Session& session, ByteView name, EVP_PKEY*& key) {
  if (IsDeviceKeyName(name)) {
    key = context.device.deviceKey.get();
    return QUORIND_OK;
  }
  auto entry = session.keys.find(name);
  if (entry == session.keys.end()) {
    return QUORIND_UNKNOWN_KEY;
  }
  auto* rsa = std::get_if<RsaKey>(&entry->second);
  if (rsa == nullptr) {
    return QUORIND_WRONG_KEY;
  }
  key = rsa->key.get();
  return QUORIND_OK;
}

Status FindAesKey(Session& session, ByteView name, const SecretBytes*& key) {
  if (IsDeviceKeyName(name)) {
    return QUORIND_WRONG_KEY;
  }
  auto entry = session.keys.find(name);
  if (entry == session.keys.end()) {
    return QUORIND_UNKNOWN_KEY;
  }
  auto* aes = std::get_if<AesKey>(&entry->second);
  if (aes == nullptr) {
    return QUORIND_WRONG_KEY;
  }
  key = &aes->bytes;
  return QUORIND_OK;
}

Status StoreKey(CommandContext& context, Session& session, ByteView name, SessionKey key) {
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  auto entry = session.keys.find(name);
  if (entry != session.keys.end()) {
    entry->second = std::move(key);
    return QUORIND_OK;
  }
  if (session.keys.size() >= context.sessions.limits().maxKeysPerSession) {
    context.refused = Limit::kSessionKeys;
    return QUORIND_RESOURCE_LIMIT;
  }
  session.keys.emplace(Bytes(name.begin(), name.end()), std::move(key));
  return QUORIND_OK;
}

Status StoreAesKey(CommandContext& context, Session& session, ByteView name, SecretBytes bytes) {
  if (!IsAesKeySize(bytes.size())) {
    return QUORIND_WRONG_KEY;
  }
  return StoreKey(context, session, name, AesKey{std::move(bytes)});
}

}  // namespace quorind
