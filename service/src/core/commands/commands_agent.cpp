#include "commands_agent.h"

#include <algorithm>
#include <array>

#include "crypto.h"
#include "session_keys.h"

namespace quorind::agent {

namespace {

using crypto::kWrapInitialValue;
using Status = QuorindStatus;

constexpr size_t kAuthorityIdBytes = 20;
constexpr size_t kRightsKeyBytes = 16;
// The default initial value of AES key wrap (RFC 3394). Unwrapping compares it with the value it
// recovers, so a wrong KEK or altered ciphertext fails instead of yielding a false key.
constexpr std::array<uint8_t, kWrapInitialValue> kDefaultWrapValue = {0xA6, 0xA6, 0xA6, 0xA6,
                                                                      0xA6, 0xA6, 0xA6, 0xA6};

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
  // Raw RSA applies no padding, so C1 must be exactly as long as the modulus: 256 bytes for a
  // 2048-bit device key.
  if (c1.size() != crypto::ModulusBytes(deviceKey)) {
    return QUORIND_CRYPTO_FAILURE;
  }
  // Each step runs only if the one before gave a value, so a failure in any of the three ends in
  // the same status.
  std::optional<SecretBytes> z = crypto::RsaDecrypt(deviceKey, crypto::RsaPadding::kRaw, {}, c1);
  std::optional<SecretBytes> kek = z ? crypto::Kdf2Sha1(z->view(), kRightsKeyBytes) : std::nullopt;
  std::optional<SecretBytes> unwrapped =
      kek ? crypto::AesKeyUnwrap(kek->view(), kDefaultWrapValue, c2) : std::nullopt;
  if (!unwrapped) {
    return QUORIND_CRYPTO_FAILURE;
  }
  // Key wrap adds 8 bytes, so a 40-byte C2 gives the expected 32: bytes 0 to 15 become the MAC
  // key, 16 to 31 the REK. A 24-byte C2 unwraps to 16 bytes and stops here, before the split.
  if (unwrapped->size() != 2 * kRightsKeyBytes) {
    return QUORIND_WRONG_KEY;
  }
  keys.mac = SecretBytes(unwrapped->view().first(kRightsKeyBytes));
  keys.rek = SecretBytes(unwrapped->view().subspan(kRightsKeyBytes));
  return QUORIND_OK;
}

}  // namespace

// Reports the results held in the context and runs no test itself. The count goes first, so the
// reader knows how many groups of name, passed and vectors follow.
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
  // This pattern relies on QUORIND_OK being zero: the branch is taken only on a failure, which is
  // returned unchanged.
  if (Status status = ParseInSession(context, request, session, name, digest)) {
    return status;
  }
  if (Status status = FindRsaKey(context, *session, name, key)) {
    return status;
  }
  // The request carries no hash name. The digest's length has to identify the hash, and a length
  // without one is refused before the key is used.
  if (crypto::DigestForLength(digest.size()) == nullptr) {
    return QUORIND_UNSUPPORTED;
  }
  // The cast takes the session's scheme number as it is, so crypto::SignScheme must be numbered
  // like the protocol's schemes. SetSignScheme keeps the number in range.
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
  // C3 is wrapped under the REK, not under the KEK derived from C1, so it can be opened only after
  // the rights keys are known.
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

// Only the first trusted root is compared, since the one chain held here leads to it. That
// comparison needs a non-empty trustedRoots.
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
  // The list holds views into the device state, not copies, so it must not outlive the context's
  // device.
  std::vector<ByteView> ids;
  for (const TrustedRoot& root : context.device.trustedRoots) {
    ids.push_back(root.keyId);
  }
  response.List(ids);
  return QUORIND_OK;
}

// Unlike the chain request, this one has no default: an authority of any length that equals no
// root's key id is unknown.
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
  const SessionTable::Opened opened = context.sessions.Open(openValue, context.client, context.now);
  if (opened.id == 0) {
    context.refused = opened.refused;
    context.account = opened.account;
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
  // The lease is given up before Close, so this command no longer holds the session it is closing.
  // From here on the session pointer must not be used; only the id kept in the context is.
  context.lease = {};
  context.sessions.Close(context.session, context.client);
  return QUORIND_OK;
}

}  // namespace quorind::agent
