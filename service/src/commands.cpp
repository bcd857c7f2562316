#include "commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto.h"

namespace quorind {

namespace {

using crypto::AesMode;
using crypto::Direction;
using Status = QuorindStatus;

constexpr std::string_view kDeviceKeyName = "device";
constexpr uint32_t kMaxSignScheme = 1;
constexpr uint32_t kMaxEncryptionScheme = 3;
constexpr uint32_t kMaxAppKeyIterations = 1'000'000;
constexpr size_t kAppKeyBytes = 16;
constexpr size_t kAuthorityIdBytes = 20;
constexpr size_t kAesBlock = 16;
constexpr size_t kGcmTag = 16;
constexpr size_t kWrapInitialValue = 8;
constexpr size_t kRightsKeyBytes = 16;
constexpr std::array<uint8_t, kWrapInitialValue> kDefaultWrapValue = {0xA6, 0xA6, 0xA6, 0xA6,
                                                                      0xA6, 0xA6, 0xA6, 0xA6};

// --- requests -------------------------------------------------------------------------------

// Parses a request whose first field is a session, then finds that session.
template <typename... Fields>
Status ParseInSession(CommandContext& context, RequestReader& request, Session*& session,
                      Fields&... fields) {
  uint32_t id = 0;
  if (!request.Parse(id, fields...)) {
    return QUORIND_MALFORMED_REQUEST;
  }
  context.session = id;
  session = context.sessions.Find(id, context.now);
  return session != nullptr ? QUORIND_OK : QUORIND_UNKNOWN_SESSION;
}

bool IsDeviceKeyName(ByteView name) { return std::ranges::equal(name, AsBytes(kDeviceKeyName)); }

bool IsAesKeySize(size_t size) { return size == 16 || size == 24 || size == 32; }

// --- keys -----------------------------------------------------------------------------------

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

// Stores or replaces a named key; the device key's name is reserved.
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

// --- rights keys (OMA DRM 2 RSA-KEM-KWS) ----------------------------------------------------

struct RightsKeys {
  SecretBytes mac;
  SecretBytes rek;
};

// Z = RSADP(C1) with the device key, KEK = KDF2-SHA1(Z), KMAC || KREK = AES-UNWRAP(KEK, C2).
Status RecoverRightsKeys(const CommandContext& context, uint32_t parameter, ByteView c1,
                         ByteView c2, RightsKeys& keys) {
  if (parameter != 0) {
    return QUORIND_UNSUPPORTED;
  }
  EVP_PKEY* deviceKey = context.device.deviceKey.get();
  if (c1.size() != crypto::ModulusBytes(deviceKey)) {
    return QUORIND_CRYPTO_FAILURE;
  }
  std::optional<SecretBytes> z = crypto::RsaDecrypt(deviceKey, crypto::RsaPadding::kRaw, {}, c1);
  std::optional<SecretBytes> kek = z ? crypto::Kdf2Sha1(z->view(), kRightsKeyBytes) : std::nullopt;
  std::optional<SecretBytes> unwrapped =
      kek ? crypto::AesKeyUnwrap(kek->view(), kDefaultWrapValue, c2) : std::nullopt;
  if (!unwrapped) {
    return QUORIND_CRYPTO_FAILURE;
  }
  if (unwrapped->size() != 2 * kRightsKeyBytes) {
    return QUORIND_WRONG_KEY;
  }
  keys.mac = SecretBytes(unwrapped->view().first(kRightsKeyBytes));
  keys.rek = SecretBytes(unwrapped->view().subspan(kRightsKeyBytes));
  return QUORIND_OK;
}

// --- starfish samples -----------------------------------------------------------------------

struct Range {
  size_t offset;
  size_t length;
};

// The protected ranges of a map of (clear, protected) 32-bit little-endian pairs, which must
// cover the sample exactly.
bool ProtectedRanges(ByteView map, size_t sampleSize, std::vector<Range>& ranges) {
  if (map.size() % 8 != 0) {
    return false;
  }
  uint64_t position = 0;
  for (size_t at = 0; at < map.size(); at += 8) {
    position += LoadLittleEndian32(map.data() + at);
    const uint32_t length = LoadLittleEndian32(map.data() + at + 4);
    if (length != 0) {
      ranges.push_back({static_cast<size_t>(position), length});
    }
    position += length;
  }
  return position == sampleSize;
}

// Decrypts the protected ranges as one stream: CTR runs its counter on, CBC chains its blocks.
Status DecryptSample(uint32_t mode, ByteView key, ByteView iv, ByteView map, ByteView sample,
                     ResponseWriter& response) {
  std::vector<Range> ranges;
  if (mode > 1 || iv.size() != kAesBlock || !ProtectedRanges(map, sample.size(), ranges)) {
    return QUORIND_UNSUPPORTED;
  }
  SecretBytes joined;
  for (const Range& range : ranges) {
    const size_t at = joined.size();
    joined.resize(at + range.length);
    std::memcpy(joined.data() + at, sample.data() + range.offset, range.length);
  }
  if (mode == 1 && joined.size() % kAesBlock != 0) {
    return QUORIND_UNSUPPORTED;
  }
  const AesMode aesMode = mode == 0 ? AesMode::kCtr : AesMode::kCbcNoPadding;
  std::optional<SecretBytes> clear =
      crypto::AesCrypt(aesMode, Direction::kDecrypt, key, iv, joined.view());
  if (!clear) {
    return QUORIND_CRYPTO_FAILURE;
  }
  Bytes output(sample.begin(), sample.end());
  size_t taken = 0;
  for (const Range& range : ranges) {
    std::memcpy(output.data() + range.offset, clear->data() + taken, range.length);
    taken += range.length;
  }
  response.ByteString(output);
  return QUORIND_OK;
}

// --- the commands ---------------------------------------------------------------------------

Status SelfTests(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  if (!request.Parse()) {
    return QUORIND_MALFORMED_REQUEST;
  }
  response.Uint32(static_cast<uint32_t>(context.selfTests.size()));
  for (const SelfTestResult& result : context.selfTests) {
    response.ByteString(AsBytes(result.name));
    response.Uint32(result.passed ? 1 : 0);
    response.Uint32(result.vectors);
  }
  return QUORIND_OK;
}

Status Sign(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name, digest;
  EVP_PKEY* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name, digest)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, name, key)) {
    return status;
  }
  if (crypto::DigestForLength(digest.size()) == nullptr) {
    return QUORIND_UNSUPPORTED;
  }
  std::optional<Bytes> signature =
      crypto::RsaSignDigest(key, static_cast<crypto::SignScheme>(session->signScheme), digest);
  if (!signature) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(*signature);
  return QUORIND_OK;
}

Status MacAndRek(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t parameter = 0;
  ByteView c1, c2;
  RightsKeys keys;
  if (Status status = ParseInSession(context, request, session, parameter, c1, c2)) {
    return status;
  }
  if (Status status = RecoverRightsKeys(context, parameter, c1, c2, keys)) {
    return status;
  }
  response.ByteString(keys.mac.view());
  response.ByteString(keys.rek.view());
  return QUORIND_OK;
}

Status CekAndKmac(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t parameter = 0;
  ByteView c1, c2, c3;
  RightsKeys keys;
  if (Status status = ParseInSession(context, request, session, parameter, c1, c2, c3)) {
    return status;
  }
  if (Status status = RecoverRightsKeys(context, parameter, c1, c2, keys)) {
    return status;
  }
  std::optional<SecretBytes> cek = crypto::AesKeyUnwrap(keys.rek.view(), kDefaultWrapValue, c3);
  if (!cek) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(cek->view());
  response.ByteString(keys.mac.view());
  return QUORIND_OK;
}

Status DeviceIds(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  if (Status status = ParseInSession(context, request, session)) {
    return status;
  }
  response.List({context.device.deviceId});
  return QUORIND_OK;
}

Status DeviceCertificateChain(CommandContext& context, RequestReader& request,
                              ResponseWriter& response) {
  Session* session = nullptr;
  ByteView authority;
  if (Status status = ParseInSession(context, request, session, authority)) {
    return status;
  }
  // A 20-byte value names the root that the chain must lead to; anything else asks for the
  // default chain.
  if (authority.size() == kAuthorityIdBytes &&
      !std::ranges::equal(authority, context.device.trustedRoots.front().keyId)) {
    return QUORIND_UNKNOWN_AUTHORITY;
  }
  response.List({context.device.chainDer.begin(), context.device.chainDer.end()});
  return QUORIND_OK;
}

Status AuthorityIds(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  if (Status status = ParseInSession(context, request, session)) {
    return status;
  }
  std::vector<ByteView> ids;
  for (const TrustedRoot& root : context.device.trustedRoots) {
    ids.push_back(root.keyId);
  }
  response.List(ids);
  return QUORIND_OK;
}

Status RootCertificate(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView authority;
  if (Status status = ParseInSession(context, request, session, authority)) {
    return status;
  }
  for (const TrustedRoot& root : context.device.trustedRoots) {
    if (std::ranges::equal(authority, root.keyId)) {
      response.ByteString(root.certificateDer);
      return QUORIND_OK;
    }
  }
  return QUORIND_UNKNOWN_AUTHORITY;
}

Status SessionOpen(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  uint32_t openValue = 0;
  if (!request.Parse(openValue)) {
    return QUORIND_MALFORMED_REQUEST;
  }
  const SessionTable::Opened opened = context.sessions.Open(openValue, context.uid, context.now);
  if (opened.id == 0) {
    context.refused = opened.refused;
    return QUORIND_RESOURCE_LIMIT;
  }
  context.session = opened.id;
  response.Uint32(opened.id);
  return QUORIND_OK;
}

Status SessionClose(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  if (Status status = ParseInSession(context, request, session)) {
    return status;
  }
  context.sessions.Close(context.session);
  return QUORIND_OK;
}

Status AesCipher(CommandContext& context, RequestReader& request, ResponseWriter& response,
                 Direction direction) {
  Session* session = nullptr;
  ByteView name, iv, data;
  uint32_t flag = 0;
  const SecretBytes* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name, iv, data, flag)) {
    return status;
  }
  if (Status status = FindAesKey(*session, name, key)) {
    return status;
  }
  if (flag > 1 || iv.size() != kAesBlock) {
    return QUORIND_UNSUPPORTED;
  }
  const AesMode mode = flag == 0 ? AesMode::kCbcPkcs7 : AesMode::kCtr;
  std::optional<SecretBytes> output = crypto::AesCrypt(mode, direction, key->view(), iv, data);
  if (!output) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(output->view());
  return QUORIND_OK;
}

Status AesDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  return AesCipher(context, request, response, Direction::kDecrypt);
}

Status AesEncrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  return AesCipher(context, request, response, Direction::kEncrypt);
}

Status StarfishDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t slot = 0, mode = 0;
  ByteView keyId, iv, map, sample;
  if (Status status =
          ParseInSession(context, request, session, slot, mode, keyId, iv, map, sample)) {
    return status;
  }
  if (slot >= kStarfishSlots) {
    return QUORIND_UNSUPPORTED;
  }
  const std::optional<StarfishKey>& key = session->starfish[slot];
  if (!key || !std::ranges::equal(key->keyId, keyId)) {
    return QUORIND_UNKNOWN_KEY;
  }
  return DecryptSample(mode, key->key.view(), iv, map, sample, response);
}

Status Identifier(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  uint32_t selector = 0;
  if (Status status = ParseInSession(context, request, session, selector)) {
    return status;
  }
  switch (selector) {
    case 0:
      response.ByteString(AsBytes(context.device.nodeId));
      return QUORIND_OK;
    case 1:
      response.ByteString(context.device.deviceId);
      return QUORIND_OK;
    case 2:
      response.ByteString(context.device.serial);
      return QUORIND_OK;
    default:
      return QUORIND_UNSUPPORTED;
  }
}

Status RsaDecrypt(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name, data;
  EVP_PKEY* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name, data)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, name, key)) {
    return status;
  }
  std::optional<SecretBytes> plaintext =
      crypto::RsaDecrypt(key, static_cast<crypto::RsaPadding>(session->encryptionScheme),
                         session->encodingParameter, data);
  if (!plaintext) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(plaintext->view());
  return QUORIND_OK;
}

Status SetSignScheme(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t scheme = 0;
  if (Status status = ParseInSession(context, request, session, scheme)) {
    return status;
  }
  if (scheme > kMaxSignScheme) {
    return QUORIND_UNSUPPORTED;
  }
  session->signScheme = scheme;
  return QUORIND_OK;
}

Status SetEncryptionScheme(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t scheme = 0;
  if (Status status = ParseInSession(context, request, session, scheme)) {
    return status;
  }
  if (scheme > kMaxEncryptionScheme) {
    return QUORIND_UNSUPPORTED;
  }
  session->encryptionScheme = scheme;
  return QUORIND_OK;
}

Status SetEncodingParameter(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView parameter;
  if (Status status = ParseInSession(context, request, session, parameter)) {
    return status;
  }
  session->encodingParameter.assign(parameter.begin(), parameter.end());
  return QUORIND_OK;
}

Status InitRsaKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, der;
  if (Status status = ParseInSession(context, request, session, name, der)) {
    return status;
  }
  crypto::PKey key = crypto::ParsePrivateKeyDer(der);
  const int bits = crypto::KeyBits(key.get());
  if (!crypto::IsRsa(key.get()) || bits < 1024 || bits > 4096) {
    return QUORIND_WRONG_KEY;
  }
  return StoreKey(context, *session, name, RsaKey{std::move(key)});
}

Status InitAesKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, key;
  if (Status status = ParseInSession(context, request, session, name, key)) {
    return status;
  }
  return StoreAesKey(context, *session, name, SecretBytes(key));
}

Status CleanupKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name;
  if (Status status = ParseInSession(context, request, session, name)) {
    return status;
  }
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  auto entry = session->keys.find(name);
  if (entry == session->keys.end()) {
    return QUORIND_UNKNOWN_KEY;
  }
  session->keys.erase(entry);
  return QUORIND_OK;
}

Status ImportRsaEncryptedKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView wrapped, name, rsaName;
  EVP_PKEY* rsa = nullptr;
  if (Status status = ParseInSession(context, request, session, wrapped, name, rsaName)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, rsaName, rsa)) {
    return status;
  }
  std::optional<SecretBytes> key =
      crypto::RsaDecrypt(rsa, static_cast<crypto::RsaPadding>(session->encryptionScheme),
                         session->encodingParameter, wrapped);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

Status ImportAesEncryptedKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, kekName, iv, aad, wrapped;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, name, kekName, iv, aad, wrapped)) {
    return status;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (iv.empty()) {
    return QUORIND_UNSUPPORTED;
  }
  if (wrapped.size() < kGcmTag) {
    return QUORIND_CRYPTO_FAILURE;
  }
  const size_t cut = wrapped.size() - kGcmTag;
  std::optional<SecretBytes> key =
      crypto::AesGcmOpen(kek->view(), iv, aad, wrapped.first(cut), wrapped.subspan(cut));
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

Status ExportKey(CommandContext& context, RequestReader& request, ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name;
  EVP_PKEY* key = nullptr;
  if (Status status = ParseInSession(context, request, session, name)) {
    return status;
  }
  // Only public keys leave the service in the clear.
  if (Status status = FindRsaKey(context, *session, name, key)) {
    return status == QUORIND_WRONG_KEY ? QUORIND_NOT_PERMITTED : status;
  }
  std::optional<Bytes> der = crypto::PublicKeyDer(key);
  if (!der) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(*der);
  return QUORIND_OK;
}

Status ExportAesEncryptedKey(CommandContext& context, RequestReader& request,
                             ResponseWriter& response) {
  Session* session = nullptr;
  ByteView name, kekName, iv;
  const SecretBytes* key = nullptr;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, name, kekName, iv)) {
    return status;
  }
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  if (Status status = FindAesKey(*session, name, key)) {
    return status;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (iv.empty()) {
    return QUORIND_UNSUPPORTED;
  }
  std::optional<crypto::GcmSealed> sealed = crypto::AesGcmSeal(kek->view(), iv, {}, key->view());
  if (!sealed) {
    return QUORIND_CRYPTO_FAILURE;
  }
  response.ByteString(sealed->ciphertext);
  response.ByteString(sealed->tag);
  return QUORIND_OK;
}

Status ImportStarfishKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  uint32_t slot = 0, generation = 0;
  ByteView keyId, kekName, initialValue, label, wrapped;
  const SecretBytes* kek = nullptr;
  if (Status status = ParseInSession(context, request, session, slot, generation, keyId, kekName,
                                     initialValue, label, wrapped)) {
    return status;
  }
  if (slot >= kStarfishSlots) {
    return QUORIND_UNSUPPORTED;
  }
  if (Status status = FindAesKey(*session, kekName, kek)) {
    return status;
  }
  if (initialValue.size() != kWrapInitialValue) {
    return QUORIND_UNSUPPORTED;
  }
  std::optional<SecretBytes> key = crypto::AesKeyUnwrap(kek->view(), initialValue, wrapped);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  if (!IsAesKeySize(key->size())) {
    return QUORIND_WRONG_KEY;
  }
  session->starfish[slot] = StarfishKey{std::move(*key), Bytes(keyId.begin(), keyId.end()),
                                        generation, Bytes(label.begin(), label.end())};
  return QUORIND_OK;
}

Status AppUniqueKey(CommandContext& context, RequestReader& request, ResponseWriter&) {
  Session* session = nullptr;
  ByteView name, applicationId, info;
  uint32_t iterations = 0;
  if (Status status =
          ParseInSession(context, request, session, name, applicationId, iterations, info)) {
    return status;
  }
  if (iterations == 0 || iterations > kMaxAppKeyIterations) {
    return QUORIND_UNSUPPORTED;
  }
  if (IsDeviceKeyName(name)) {
    return QUORIND_NOT_PERMITTED;
  }
  Bytes salt(applicationId.begin(), applicationId.end());
  salt.insert(salt.end(), info.begin(), info.end());
  std::optional<SecretBytes> key =
      crypto::Pbkdf2Sha256(context.device.secret.view(), salt, iterations, kAppKeyBytes);
  if (!key) {
    return QUORIND_CRYPTO_FAILURE;
  }
  return StoreAesKey(context, *session, name, std::move(*key));
}

constexpr Command kCommands[] = {
    {0, "self-tests", SelfTests},
    {1, "sign", Sign},
    {2, "get-mac-and-rek", MacAndRek},
    {3, "get-cek-and-kmac", CekAndKmac},
    {4, "get-device-ids", DeviceIds},
    {5, "get-device-cert-chain", DeviceCertificateChain},
    {6, "get-ri-authority-ids", AuthorityIds},
    {7, "get-root-certificate", RootCertificate},
    {8, "session-open", SessionOpen},
    {9, "session-close", SessionClose},
    {12, "aes-decrypt", AesDecrypt},
    {13, "starfish-aes-decrypt", StarfishDecrypt},
    {14, "get-identifier", Identifier},
    {15, "rsa-decrypt", RsaDecrypt},
    {16, "set-sign-algorithm", SetSignScheme},
    {17, "set-encryption-algorithm", SetEncryptionScheme},
    {18, "set-encoding-parameter", SetEncodingParameter},
    {19, "init-rsa-key", InitRsaKey},
    {20, "init-aes-key", InitAesKey},
    {21, "cleanup-session-key", CleanupKey},
    {22, "import-rsa-encrypted-key", ImportRsaEncryptedKey},
    {23, "import-aes-encrypted-key", ImportAesEncryptedKey},
    {24, "export-key", ExportKey},
    {25, "export-aes-encrypted-key", ExportAesEncryptedKey},
    {26, "import-starfish-key", ImportStarfishKey},
    {27, "init-app-unique-key", AppUniqueKey},
    {28, "aes-encrypt", AesEncrypt},
};

}  // namespace

const Command* FindCommand(uint32_t code) {
  for (const Command& command : kCommands) {
    if (command.code == code) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace quorind
