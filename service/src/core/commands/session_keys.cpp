#include "session_keys.h"

#include <algorithm>

namespace quorind {

namespace {

constexpr std::string_view kDeviceKeyName = "device";
// What a map entry costs beside its name and key bytes.
constexpr size_t kEntryOverhead = 64;

// What a key takes in memory, near enough: an RSA key holds about five numbers of its
// modulus's size (the private exponent, the primes and the CRT values) in OpenSSL's structures.
size_t MemoryOf(ByteView name, const SessionKey& key) {
  // With an RSA-2048 key and a 4-byte name the sum is 64 + 4 + 1024 + 5 * 256 = 2372 bytes; a
  // 32-byte AES key under the same name counts 100.
  if (const auto* aes = std::get_if<AesKey>(&key)) {
    return kEntryOverhead + name.size() + aes->bytes.size();
  }
  return kEntryOverhead + name.size() + 1024 +
         5 * crypto::ModulusBytes(std::get<RsaKey>(key).key.get());
}

}  // namespace

using Status = QuorindStatus;

bool IsDeviceKeyName(ByteView name) { return std::ranges::equal(name, AsBytes(kDeviceKeyName)); }

bool IsAesKeySize(size_t size) { return size == 16 || size == 24 || size == 32; }

// The pointer handed out is borrowed from the device or the session entry, so it must not be
// freed, nor used after that entry is replaced or deleted.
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

Status ResizeSession(CommandContext& context, Session& session, size_t before, size_t after) {
  switch (session.Resize(before, after, context.account)) {
    case ShareLedger::Refusal::kNone:
      return QUORIND_OK;
    case ShareLedger::Refusal::kUidShare:
      context.refused = Limit::kUidSessionMemory;
      return QUORIND_RESOURCE_LIMIT;
    case ShareLedger::Refusal::kTotal:
      break;
  }
  context.refused = Limit::kSessionMemory;
  return QUORIND_RESOURCE_LIMIT;
}

Status StoreKey(CommandContext& context, Session& session, ByteView name, SessionKey key) {
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  if (name.size() > kMaxKeyName) {
    return QUORIND_UNSUPPORTED;
  }
  auto entry = session.keys.find(name);
  // A replacement is charged only for the difference from the old key, and it passes the count
  // limit even in a full session.
  const size_t before = entry != session.keys.end() ? MemoryOf(name, entry->second) : 0;
  if (entry == session.keys.end() &&
      session.keys.size() >= context.sessions.limits().maxKeysPerSession) {
    context.refused = Limit::kSessionKeys;
    return QUORIND_RESOURCE_LIMIT;
  }
  // The test relies on QUORIND_OK being zero.
  if (Status status = ResizeSession(context, session, before, MemoryOf(name, key))) {
    return status;
  }
  if (entry != session.keys.end()) {
    entry->second = std::move(key);
  } else {
    session.keys.emplace(Bytes(name.begin(), name.end()), std::move(key));
  }
  return QUORIND_OK;
}

Status DeleteKey(CommandContext& context, Session& session, ByteView name) {
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  auto entry = session.keys.find(name);
  if (entry == session.keys.end()) {
    return QUORIND_UNKNOWN_KEY;
  }
  // The cost is read from the entry, so this must come before the erase invalidates it.
  ResizeSession(context, session, MemoryOf(name, entry->second), 0);
  session.keys.erase(entry);
  return QUORIND_OK;
}

Status StoreAesKey(CommandContext& context, Session& session, ByteView name, SecretBytes bytes) {
  if (!IsAesKeySize(bytes.size())) {
    return QUORIND_WRONG_KEY;
  }
  return StoreKey(context, session, name, AesKey{std::move(bytes)});
}

}  // namespace quorind
