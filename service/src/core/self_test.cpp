#include "core/self_test.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/bytes.h"
#include "core/crypto.h"

namespace quorind {

namespace {

using crypto::AesMode;
using crypto::Direction;
using crypto::RsaPadding;
using crypto::SignScheme;

// --- vectors ----------------------------------------------------------------------------------
// AES: NIST SP 800-38A (F.2.1, F.2.5, F.5.1); AES-GCM: test cases 2 and 3 of McGrew and
// Viega's GCM paper; key wrap: RFC 3394 (4.1, 4.6); digests: FIPS 180 "abc";
// PBKDF2: "password"/"salt"; KDF2: SHA-1 over Z || counter from 1.

constexpr char kAes128Key[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kAes256Key[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kCtrIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr char kAesPlaintext[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
constexpr char kCbc128Ciphertext[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
constexpr char kCbc128PaddedCiphertext[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "55e21d7100b988ffec32feeafaf23538";
constexpr char kCbc256Ciphertext[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d";
constexpr char kCtr128Ciphertext[] =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff";

constexpr char kGcmZeroKey[] = "00000000000000000000000000000000";
constexpr char kGcmZeroPlaintext[] = "00000000000000000000000000000000";
constexpr char kGcmZeroIv[] = "000000000000000000000000";
constexpr char kGcmZeroCiphertext[] = "0388dace60b6a392f328c2b971b2fe78";
constexpr char kGcmZeroTag[] = "ab6e47d42cec13bdf53a67b21257bddf";
constexpr char kGcmKey[] = "feffe9928665731c6d6a8f9467308308";
constexpr char kGcmIv[] = "cafebabefacedbaddecaf888";
constexpr char kGcmPlaintext[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr char kGcmCiphertext[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
constexpr char kGcmTag[] = "4d5c2af327cd64a62cf35abd2ba6fab4";

constexpr char kWrapInitialValue[] = "a6a6a6a6a6a6a6a6";
constexpr char kWrapKek128[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kWrapData128[] = "00112233445566778899aabbccddeeff";
constexpr char kWrapped128[] = "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5";
constexpr char kWrapKek256[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kWrapData256[] = "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f";
constexpr char kWrapped256[] =
    "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21";

constexpr char kSha1Abc[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr char kSha224Abc[] = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kSha384Abc[] =
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
    "8086072ba1e7cc2358baeca134c825a7";
constexpr char kSha512Abc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

constexpr char kKdf2Secret[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kKdf2Output[] =
    "a98ffb7caef3bd518fb7bc1b6cc89dbdef59cde6e6b6e6b5e405eb5e6ffb080c390c2cd82363d25a";

constexpr char kPbkdf2Once[] = "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
constexpr char kPbkdf2Often[] = "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a";

// RSA: a 1024-bit key made for these tests alone; it protects nothing. The answers were made by
// an independent tool from the same key.
constexpr char kTestKeyDer[] =
    "3082025e02010002818100d0b10bd3d5a0dee010de9c2a5127057e55e322b3fcee1394070e94bb9383e34a91"
    "a90a3266ad219e1711f8327ff9dc6567148284debc26cbc21e6a20061c23034f936137cfdc7e17b931751928"
    "afc2a8983afc27e4ef767a3f3e60df4724cd40adc7158cfd191df3b7921e4ff8458fa08f2ba1f9a646b89b13"
    "30e7e3fe468747020301000102818079839d6f6b2490a1c730d79d8c433c5fa382ede1ff9460b200a9ecd08b"
    "c46fc42bac51d3a715884d950151939610d6d3f4816cbe11335d23a7942e171777aaaa659eaa024c49dca136"
    "36c251a8943232c5541034e7a8f7bb976cd22a1f3864db14d87ef7812932a586c0372174b6fbffec4d15f164"
    "871622253091b50103cc01024100ec40a7acd6cff31154ee6ed6e829df4c5c7feb850427c90ae7fc7dae3a88"
    "e43ad99413e792992f5dab87a87dc59bc08ae47684f5ba9ae1f10b3487882c3ae067024100e222a3daaeb09a"
    "314ebda76c5cd221ffa86af43d2d37f4e42135cd240d57f030e9db803274e821947b343a8f3f45c3fb8732e5"
    "daa1fb16e5be0317a75e2b5621024100b2d49e17aee2e9d30cbf0f178dd56439a12b135434b908ed407d5785"
    "32b9bc48efb9aef7737890ea0e95396d3acf93078fb8471cda8bb2cb8af7d03fbb7b35b10241009c8d74b881"
    "75dbd9c4f4818300a3ad4bec11d772beea5d4cce3d0bff2889b7cc752a340f3a66365130165170385299427a"
    "2fdf7743eaabc8738a7a86b127f96102410083b3392a810c68a909a54120c27ff7a2918f03c062c2f0367d04"
    "9bfe1b7310b3565e8d2f46a636f4c65508e386c5a3da8f4ea78364a7f93f7d71781a86586b72";

constexpr char kPkcs1Signature[] =
    "46c37c04d0284cd19459123d89eac9c96aae74cb15c1583dce50ca7767ae524daae1026ca0cadc7b68364172"
    "367df4cf3ab1d62e4cf24f01906e8647980b996a84fc7901dadb0c26565de060801596b9abfc99e1d976b38d"
    "b54da27d901255e067fc103a07f1d2ddc3de5b5c5a2459a04a782bc3a9b073cb829af78f1756397f";

constexpr char kPssSignature[] =
    "4b5d3d3dc501c25246bf390fdc2dfd68747a3feb7c7140651c687d28351de91e33ffafb41ce95ea480c57a28"
    "9a997d43f5016bf41e3477366df24581437365e37d1ba89b99e2661fd5d51b697543c98de6223c0def04e9b7"
    "160a62741b9b8e292563f89e393242bee3b505aa3231b5dd91755d2b44297fa08693619cee7c742c";

constexpr char kOaepSha1Ciphertext[] =
    "25f74679acae71ac2495c980a561f04c3842d83b15aafbd86c680cc45621feea1f5393f2a3c9dbb8b4ed0e42"
    "d4075cbc918180b1d1684d131707f8e2140cfb743fcf6e6ef5118b6ec2c7e4713975033eea05ffda297e95de"
    "5a36f13fa2ff7cfaf863b69cfe7664542acfb614097e1f353a633e1ff3eae53bbb61e3de172992a4";

constexpr char kOaepSha256LabelledCiphertext[] =
    "5c658dafc3d2b84aab6224bb9d93d2ced71ab5679c911c9b50daf792e616040c4d7c2eac2e966a4b1b511e58"
    "af0e9e85a68535031f53173117887a34931b3c3cd88d020733fc912e19b47be37e85a021426de21f29069214"
    "da0f61d9963034d440cf2e28e649fe1d23314aadac632928316a28cff8c389da20a6f14bc1dcf45b";

constexpr char kPkcs1Ciphertext[] =
    "8205c5c043e41b389149ccdd6b5d7b04de43c25c7f2b35e0edf6fee74c993b9cd48193091c22e3770f5ca49d"
    "04bd5e66bbe9256a07bac7e9e774297b17686fbcbbafa80a63cd5b6769f5188d0f2ae8eb5ba122e01dc2fb98"
    "83fbca983b9e78f25a9c93be0e6a77632b1a54198191024b1e28db801c0b92cdacf3d8db4c013f2d";

constexpr char kRawCiphertext[] =
    "a1007ecb5a008f5439d8f61694448924a44ebe735fe6c842d54ef8896259a45bb9b158366901283ab6065310"
    "f8c981e9bbac40a05c153fd1cfffd380bf90aefbe5d82e0d9f3e2bbb8c34d7b00ffe5129cbdc833ae34ff9fb"
    "d2a612749efd43907157de8838675c34d40531b37e329489bd1fb9665b58af6fd588ef25cc479859";

constexpr char kRawPlaintext[] =
    "0002030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c"
    "2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758"
    "595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80";

constexpr char kRsaMessage[] = "quorind self-test";
constexpr char kOaepLabel[] = "label";

// --- checks -----------------------------------------------------------------------------------

Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return bytes;
}

bool Equal(ByteView actual, std::string_view expectedHex) {
  return std::ranges::equal(actual, FromHex(expectedHex));
}
bool Equal(const Bytes& actual, std::string_view expectedHex) {
  return Equal(ByteView(actual), expectedHex);
}
bool Equal(const std::optional<SecretBytes>& actual, std::string_view expectedHex) {
  return actual && Equal(actual->view(), expectedHex);
}
bool Equal(const std::optional<Bytes>& actual, std::string_view expectedHex) {
  return actual && Equal(ByteView(*actual), expectedHex);
}
bool EqualText(const std::optional<SecretBytes>& actual, std::string_view text) {
  return actual && std::ranges::equal(actual->view(), AsBytes(text));
}

// Counts the vectors of one algorithm and whether all of them held.
class Tally {
 public:
  explicit Tally(std::string name) : result_{std::move(name), true, 0} {}
  void Expect(bool held) {
    ++result_.vectors;
    result_.passed = result_.passed && held;
  }
  SelfTestResult result() const { return result_; }

 private:
  SelfTestResult result_;
};

std::optional<SecretBytes> Aes(AesMode mode, Direction direction, const char* key, const char* iv,
                               const char* data) {
  return crypto::AesCrypt(mode, direction, FromHex(key), FromHex(iv), FromHex(data));
}

SelfTestResult AesCbc() {
  Tally tally("AES-CBC");
  for (const auto& [key, ciphertext] :
       {std::pair{kAes128Key, kCbc128Ciphertext}, std::pair{kAes256Key, kCbc256Ciphertext}}) {
    tally.Expect(Equal(Aes(AesMode::kCbcNoPadding, Direction::kEncrypt, key, kCbcIv, kAesPlaintext),
                       ciphertext));
    tally.Expect(Equal(Aes(AesMode::kCbcNoPadding, Direction::kDecrypt, key, kCbcIv, ciphertext),
                       kAesPlaintext));
  }
  return tally.result();
}

SelfTestResult AesCbcPkcs7() {
  Tally tally("AES-CBC-PKCS7");
  tally.Expect(
      Equal(Aes(AesMode::kCbcPkcs7, Direction::kEncrypt, kAes128Key, kCbcIv, kAesPlaintext),
            kCbc128PaddedCiphertext));
  tally.Expect(Equal(
      Aes(AesMode::kCbcPkcs7, Direction::kDecrypt, kAes128Key, kCbcIv, kCbc128PaddedCiphertext),
      kAesPlaintext));
  // Without its padding block the ciphertext must be refused.
  tally.Expect(
      !Aes(AesMode::kCbcPkcs7, Direction::kDecrypt, kAes128Key, kCbcIv, kCbc128Ciphertext));
  return tally.result();
}

SelfTestResult AesCtr() {
  Tally tally("AES-CTR");
  tally.Expect(Equal(Aes(AesMode::kCtr, Direction::kEncrypt, kAes128Key, kCtrIv, kAesPlaintext),
                     kCtr128Ciphertext));
  tally.Expect(Equal(Aes(AesMode::kCtr, Direction::kDecrypt, kAes128Key, kCtrIv, kCtr128Ciphertext),
                     kAesPlaintext));
  return tally.result();
}

SelfTestResult AesGcm() {
  Tally tally("AES-GCM");
  for (const auto& [key, iv, plaintext, ciphertext, tag] :
       {std::tuple{kGcmZeroKey, kGcmZeroIv, kGcmZeroPlaintext, kGcmZeroCiphertext, kGcmZeroTag},
        std::tuple{kGcmKey, kGcmIv, kGcmPlaintext, kGcmCiphertext, kGcmTag}}) {
    std::optional<crypto::GcmSealed> sealed =
        crypto::AesGcmSeal(FromHex(key), FromHex(iv), {}, FromHex(plaintext));
    tally.Expect(sealed && Equal(sealed->ciphertext, ciphertext) && Equal(sealed->tag, tag));
    tally.Expect(
        Equal(crypto::AesGcmOpen(FromHex(key), FromHex(iv), {}, FromHex(ciphertext), FromHex(tag)),
              plaintext));
  }
  Bytes tampered = FromHex(kGcmTag);
  tampered[0] ^= 1;
  tally.Expect(!crypto::AesGcmOpen(FromHex(kGcmKey), FromHex(kGcmIv), {}, FromHex(kGcmCiphertext),
                                   tampered));
  return tally.result();
}

SelfTestResult AesKeyWrap() {
  Tally tally("AES-KW");
  const Bytes initialValue = FromHex(kWrapInitialValue);
  for (const auto& [kek, data, wrapped] : {std::tuple{kWrapKek128, kWrapData128, kWrapped128},
                                           std::tuple{kWrapKek256, kWrapData256, kWrapped256}}) {
    tally.Expect(Equal(crypto::AesKeyWrap(FromHex(kek), initialValue, FromHex(data)), wrapped));
    tally.Expect(Equal(crypto::AesKeyUnwrap(FromHex(kek), initialValue, FromHex(wrapped)), data));
  }
  Bytes damaged = FromHex(kWrapped128);
  damaged.back() ^= 1;
  tally.Expect(!crypto::AesKeyUnwrap(FromHex(kWrapKek128), initialValue, damaged));
  return tally.result();
}

SelfTestResult Sha1() {
  Tally tally("SHA-1");
  tally.Expect(Equal(crypto::Sha1(AsBytes("abc")), kSha1Abc));
  return tally.result();
}

SelfTestResult Sha2() {
  Tally tally("SHA-2");
  for (const char* expected : {kSha224Abc, kSha256Abc, kSha384Abc, kSha512Abc}) {
    const EVP_MD* md = crypto::DigestForLength(std::string_view(expected).size() / 2);
    tally.Expect(Equal(crypto::Digest(md, AsBytes("abc")), expected));
  }
  return tally.result();
}

SelfTestResult Kdf2() {
  Tally tally("KDF2-SHA1");
  const Bytes secret = FromHex(kKdf2Secret);
  tally.Expect(Equal(crypto::Kdf2Sha1(secret, 16), std::string_view(kKdf2Output).substr(0, 32)));
  tally.Expect(Equal(crypto::Kdf2Sha1(secret, 40), kKdf2Output));
  return tally.result();
}

SelfTestResult Pbkdf2() {
  Tally tally("PBKDF2-HMAC-SHA256");
  tally.Expect(
      Equal(crypto::Pbkdf2Sha256(AsBytes("password"), AsBytes("salt"), 1, 32), kPbkdf2Once));
  tally.Expect(
      Equal(crypto::Pbkdf2Sha256(AsBytes("password"), AsBytes("salt"), 4096, 32), kPbkdf2Often));
  return tally.result();
}

Bytes MessageDigest() { return crypto::Digest(EVP_sha256(), AsBytes("abc")).value_or(Bytes{}); }

SelfTestResult RsaPkcs1Sign(EVP_PKEY* key) {
  Tally tally("RSA-PKCS1v15-SIGN");
  const Bytes digest = MessageDigest();
  tally.Expect(Equal(crypto::RsaSignDigest(key, SignScheme::kPkcs1v15, digest), kPkcs1Signature));
  tally.Expect(
      crypto::RsaVerifyDigest(key, SignScheme::kPkcs1v15, digest, FromHex(kPkcs1Signature)));
  return tally.result();
}

// PSS signatures are randomised: the known answer is a signature to verify, then a fresh one.
SelfTestResult RsaPss(EVP_PKEY* key) {
  Tally tally("RSA-PSS");
  const Bytes digest = MessageDigest();
  tally.Expect(crypto::RsaVerifyDigest(key, SignScheme::kPss, digest, FromHex(kPssSignature)));
  std::optional<Bytes> fresh = crypto::RsaSignDigest(key, SignScheme::kPss, digest);
  tally.Expect(fresh && crypto::RsaVerifyDigest(key, SignScheme::kPss, digest, *fresh));
  Bytes forged = FromHex(kPssSignature);
  forged[10] ^= 1;
  tally.Expect(!crypto::RsaVerifyDigest(key, SignScheme::kPss, digest, forged));
  return tally.result();
}

SelfTestResult RsaOaep(EVP_PKEY* key, RsaPadding padding, const char* name, ByteView label,
                       const char* ciphertext) {
  Tally tally(name);
  tally.Expect(
      EqualText(crypto::RsaDecrypt(key, padding, label, FromHex(ciphertext)), kRsaMessage));
  std::optional<Bytes> fresh = crypto::RsaEncrypt(key, padding, label, AsBytes(kRsaMessage));
  tally.Expect(fresh && EqualText(crypto::RsaDecrypt(key, padding, label, *fresh), kRsaMessage));
  return tally.result();
}

SelfTestResult RsaPkcs1Decrypt(EVP_PKEY* key) {
  Tally tally("RSA-PKCS1v15-DECRYPT");
  tally.Expect(EqualText(
      crypto::RsaDecrypt(key, RsaPadding::kPkcs1v15, {}, FromHex(kPkcs1Ciphertext)), kRsaMessage));
  return tally.result();
}

SelfTestResult RsaRaw(EVP_PKEY* key) {
  Tally tally("RSA-RAW");
  tally.Expect(
      Equal(crypto::RsaDecrypt(key, RsaPadding::kRaw, {}, FromHex(kRawCiphertext)), kRawPlaintext));
  tally.Expect(
      Equal(crypto::RsaEncrypt(key, RsaPadding::kRaw, {}, FromHex(kRawPlaintext)), kRawCiphertext));
  return tally.result();
}

}  // namespace

std::vector<SelfTestResult> RunSelfTests() {
  crypto::PKey key = crypto::ParseRsaPrivateKeyDer(FromHex(kTestKeyDer));
  return {
      AesCbc(),
      AesCbcPkcs7(),
      AesCtr(),
      AesGcm(),
      AesKeyWrap(),
      Sha1(),
      Sha2(),
      Kdf2(),
      Pbkdf2(),
      RsaPkcs1Sign(key.get()),
      RsaPss(key.get()),
      RsaOaep(key.get(), RsaPadding::kOaepSha1, "RSA-OAEP-SHA1", {}, kOaepSha1Ciphertext),
      RsaOaep(key.get(), RsaPadding::kOaepSha256, "RSA-OAEP-SHA256", AsBytes(kOaepLabel),
              kOaepSha256LabelledCiphertext),
      RsaPkcs1Decrypt(key.get()),
      RsaRaw(key.get()),
  };
}

}  // namespace quorind
