// The subcommands of the whole API, quorin run, the checks before the first call and the
// failures named for what they are, against a private quorind; results checked with OpenSSL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "openssl_aes.h"
#include "other_user.h"
#include "tool_fixture.h"

namespace {

using quorin::test::TempDir;
using quorin_tool::AesBlock;
using quorin_tool::AesDirection;
using quorin_tool::AesMode;
using quorin_tool::test::AsBytes;
using quorin_tool::test::Hex;
using quorin_tool::test::OpenSslAes;
using quorin_tool::test::ReadText;
using quorin_tool::test::ToolResult;
using quorin_tool::test::ToolRunner;
using quorin_tool::test::ToolTest;
using quorin_tool::test::WriteBytes;
using quorin_tool::test::WriteText;
using quorind::test::Bytes;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The line that -v writes for each library operation.
constexpr const char* kLibraryCallLine = "quorin: [A-Za-z_]+: .*ms\\)";

Bytes Joined(const Bytes& first, const Bytes& second) {
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

AesBlock Block(const Bytes& bytes) {
  AesBlock block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

class RunTest : public ToolTest {
 protected:
  std::string RunFile(const std::string& lines) {
    std::string path = directory_.File("steps.txt");
    WriteText(path, lines);
    return path;
  }
  const Bytes key_ = quorind::test::RandomBytes(16);
  const Bytes iv_ = quorind::test::RandomBytes(16);
};

// Two lines share one AES key, set up once under a name; each output is the one of openssl enc.
TEST_F(RunTest, TwoLinesShareANamedKeyAndGiveWhatOpenSslGives) {
  Bytes first = quorind::test::RandomBytes(5000);
  Bytes second = quorind::test::RandomBytes(333);
  Bytes otherIv = quorind::test::RandomBytes(16);
  std::string firstOut = directory_.File("first.enc");
  std::string secondOut = directory_.File("second.enc");
  std::string steps = RunFile(
      "# one key, named once\n"
      "aes-encrypt --key-name k --key " +
      Hex(key_) + " --iv " + Hex(iv_) + " -i '" + WriteBytes(directory_, "first", first) + "' -o " +
      firstOut + "\n\n" + "aes-encrypt --key-name k --mode ctr --iv " + Hex(otherIv) + " -i \"" +
      WriteBytes(directory_, "second", second) + "\" -o " + secondOut + "   # no --key\n");
  ToolResult run = Tool({"run", steps});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(AsBytes(ReadText(firstOut)) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, key_, Block(iv_), first));
  EXPECT_TRUE(AsBytes(ReadText(secondOut)) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCtr, key_, Block(otherIv), second));
  // Alone, a line has no session of an earlier one.
  ToolResult alone = Tool({"aes-encrypt", "--key-name", "k", "--iv", Hex(iv_), "-i",
                           directory_.File("first"), "-o", directory_.File("alone")});
  EXPECT_EQ(alone.exitStatus, 1);
  EXPECT_THAT(alone.err, HasSubstr("unknown-key"));
}

// The lines share one parser: what a line gave (a mode, key bytes, --json, -q) is gone on the
// next, which gets the defaults.
TEST_F(RunTest, ALinesOptionsDoNotCarryOverToTheNext) {
  Bytes plain = quorind::test::RandomBytes(100);
  std::string input = WriteBytes(directory_, "in", plain);
  std::string first = directory_.File("first.enc");
  std::string second = directory_.File("second.enc");
  std::string steps =
      RunFile("aes-encrypt --key-name k --key " + Hex(key_) + " --iv " + Hex(iv_) +
              " --mode ctr --json -q -i " + input + " -o " + first + "\n" +
              "aes-encrypt --key-name k --iv " + Hex(iv_) + " -i " + input + " -o " + second +
              "\n" + "aes-encrypt --iv " + Hex(iv_) + " -i " + input + " -o " + second + "\n");
  ToolResult run = Tool({"run", steps});
  EXPECT_EQ(run.exitStatus, 2) << "the third line has neither --key nor --key-name";
  EXPECT_THAT(run.err, HasSubstr("line 3: --key or --key-name is needed"));
  steps = RunFile("aes-encrypt --key-name k --key " + Hex(key_) + " --iv " + Hex(iv_) +
                  " --mode ctr --json -q -i " + input + " -o " + first + "\n" +
                  "aes-encrypt --key-name k --iv " + Hex(iv_) + " -i " + input + " -o " + second +
                  "\n");
  run = Tool({"run", steps});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(AsBytes(ReadText(first)) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCtr, key_, Block(iv_), plain));
  EXPECT_TRUE(AsBytes(ReadText(second)) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, key_, Block(iv_), plain));
  EXPECT_THAT(run.out, AllOf(HasSubstr(R"({"ok":true,"mode":"ctr")"), HasSubstr("mode: cbc\n")));
}

TEST_F(RunTest, TheFirstFailingLineEndsTheRunAndIsNamed) {
  std::string input = WriteBytes(directory_, "in", Bytes(40, 7));
  std::string done = directory_.File("done.enc");
  std::string notRun = directory_.File("not-run.enc");
  std::string steps = RunFile("aes-encrypt --key " + Hex(key_) + " --iv " + Hex(iv_) + " -i " +
                              input + " -o " + done + "\n" + "sign --key-name nobody --digest " +
                              std::string(40, 'a') + "\n" + "aes-encrypt --key " + Hex(key_) +
                              " --iv " + Hex(iv_) + " -i " + input + " -o " + notRun + "\n");
  ToolResult text = Tool({"run", steps});
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_THAT(text.err, EndsWith("quorin: line 2: Quorin_RSA_Sign failed: service failure 4 "
                                 "(unknown-key: unknown key), from " +
                                 quorind_->serviceAddress() + "\n"));
  EXPECT_TRUE(std::filesystem::exists(done));
  EXPECT_FALSE(std::filesystem::exists(notRun));
  std::filesystem::remove(done);
  ToolResult json = Tool({"--json", "run", steps});
  EXPECT_EQ(json.exitStatus, 1);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = json.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(json.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["ok"], true);
  nlohmann::json failure = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(failure["error"]["line"], 2);
  EXPECT_EQ(failure["error"]["name"], "unknown-key");
}

// Every line is checked first: a mistake anywhere runs nothing.
TEST_F(RunTest, AMistakeOnAnyLineRunsNone) {
  std::string input = WriteBytes(directory_, "in", Bytes(40, 7));
  std::string first = directory_.File("first.enc");
  const std::string firstLine = "aes-encrypt --key " + Hex(key_) + " --iv " + Hex(iv_) + " -i " +
                                input + " -o " + first + "\n";
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"bogus", "line 2: 'bogus' is not a subcommand"},
      {"ping --service unix:/tmp/x", "line 2: --service and --timeout go before run"},
      {"run other.txt", "line 2: run does not run inside a run"},
      {"ping 'unclosed", "line 2: a ' quote is not closed"},
      {"aes-encrypt --mode ecb", "line 2: --mode: ecb not in"},
      {"sign --help", "line 2: --help and --version have no place here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ToolResult run = Tool({"run", RunFile(firstLine + c.line + "\n")});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_THAT(run.err, HasSubstr("quorin: " + c.message));
    EXPECT_FALSE(std::filesystem::exists(first));
  }
  // Standard input holds the lines: a line cannot read it too.
  ToolResult fromStandardInput = Tool(
      {"run", "-"}, RunFile("aes-encrypt --key " + Hex(key_) + " --iv " + Hex(iv_) + " -o x\n"));
  EXPECT_EQ(fromStandardInput.exitStatus, 2);
  EXPECT_THAT(fromStandardInput.err,
              HasSubstr("line 1: standard input holds the lines of quorin run: give -i FILE"));
}

// The keys that arrive wrapped, and the one that the service derives, serve the later lines.
TEST_F(RunTest, KeysThatArriveWrappedServeTheLaterLines) {
  quorind::test::PKey device = quorind::test::PublicKeyFromDer(DevicePublicKey());
  const Bytes rsaKey = quorind::test::RandomBytes(16);
  const Bytes label = AsBytes("label");
  const Bytes sealedKey = quorind::test::RandomBytes(32);
  const Bytes kek = quorind::test::RandomBytes(16);
  const Bytes gcmIv = quorind::test::RandomBytes(12);
  const Bytes aad = AsBytes("aad");
  quorind::test::Sealed sealed = quorind::test::GcmSeal(kek, gcmIv, aad, sealedKey);
  const Bytes exportIv = quorind::test::RandomBytes(12);
  std::string input = WriteBytes(directory_, "in", quorind::test::RandomBytes(100));
  auto out = [&](const char* name) { return directory_.File(name); };
  std::string steps =
      RunFile("import-rsa-encrypted-key --key-name rsa --scheme oaep-sha256 --label " + Hex(label) +
              " --wrapped @" +
              WriteBytes(directory_, "rsa.wrapped",
                         quorind::test::RsaEncrypt(
                             device.get(), quorind::test::RsaScheme::kOaepSha256, label, rsaKey)) +
              "\n"
              "aes-encrypt --key-name rsa --iv " +
              Hex(iv_) + " -i " + input + " -o " + out("rsa.enc") +
              "\n"
              "import-aes-encrypted-key --key-name gcm --kek-name kek --kek " +
              Hex(kek) + " --iv " + Hex(gcmIv) + " --aad " + Hex(aad) + " --wrapped " +
              Hex(Joined(sealed.ciphertext, sealed.tag)) +
              "\n"
              "aes-encrypt --key-name gcm --iv " +
              Hex(iv_) + " -i " + input + " -o " + out("gcm.enc") +
              "\n"
              "export-aes-encrypted-key --key-name gcm --kek-name kek --iv " +
              Hex(exportIv) + " -o " + out("gcm.exported") +
              "\n"
              "init-app-unique-key --key-name app --app-id 6170702e31 --iterations 1000 --info 01\n"
              "export-aes-encrypted-key --key-name app --kek-name kek --iv " +
              Hex(exportIv) + " -o " + out("app.exported") + "\n");
  ToolResult run = Tool({"run", steps});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  Bytes input100 = AsBytes(ReadText(input));
  EXPECT_TRUE(AsBytes(ReadText(out("rsa.enc"))) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, rsaKey, Block(iv_), input100));
  EXPECT_TRUE(AsBytes(ReadText(out("gcm.enc"))) ==
              OpenSslAes(AesDirection::kEncrypt, AesMode::kCbc, sealedKey, Block(iv_), input100));
  auto opened = [&](const char* name) {
    Bytes exported = AsBytes(ReadText(out(name)));
    Bytes tag(exported.end() - 16, exported.end());
    exported.resize(exported.size() - 16);
    return quorind::test::GcmOpen(kek, exportIv, {}, exported, tag).value_or(Bytes{});
  };
  EXPECT_TRUE(opened("gcm.exported") == sealedKey);
  // PBKDF2-HMAC-SHA256 of the device secret, with the application id followed by the info.
  const quorind::DeviceState& state = quorind::test::SharedDeviceState();
  const Bytes salt = Joined(AsBytes("app.1"), Bytes{0x01});
  Bytes appKey(16);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(state.secret.data()),
                              static_cast<int>(state.secret.size()), salt.data(),
                              static_cast<int>(salt.size()), 1000, EVP_sha256(),
                              static_cast<int>(appKey.size()), appKey.data()),
            1);
  EXPECT_TRUE(opened("app.exported") == appKey);
}

// A starfish key unwrapped into a slot decrypts the protected ranges of a sample.
TEST_F(RunTest, AStarfishKeyInASlotDecryptsASample) {
  const Bytes kek = quorind::test::RandomBytes(16);
  const Bytes contentKey = quorind::test::RandomBytes(16);
  const Bytes wrapIv = quorind::test::RandomBytes(8);
  const Bytes clear = quorind::test::RandomBytes(32);
  Bytes sample(clear.begin(), clear.begin() + 5);
  Bytes protectedPart = quorin::test::Aes(quorin::test::AesMode::kCtr, true, contentKey, iv_,
                                          Bytes(clear.begin() + 5, clear.end()));
  sample.insert(sample.end(), protectedPart.begin(), protectedPart.end());
  std::string out = directory_.File("sample.out");
  std::string steps = RunFile("import-starfish-key --slot 3 --generation 1 --key-id 4b4944 --kek " +
                              Hex(kek) + " --iv " + Hex(wrapIv) + " --label 01 --wrapped " +
                              Hex(quorind::test::AesKeyWrap(kek, wrapIv, contentKey)) + "\n" +
                              "starfish-aes-decrypt --slot 3 --key-id 4b4944 --iv " + Hex(iv_) +
                              " --subsamples 5:27 --sample " + Hex(sample) + " -o " + out + "\n");
  ToolResult run = Tool({"run", steps});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(AsBytes(ReadText(out)) == clear);
}

// OMA DRM 2's RSA-KEM-KWS as a rights issuer protects keys for the device key.
TEST_F(ToolTest, TheRightsKeysOfADeliveryComeBack) {
  quorind::test::PKey device = quorind::test::PublicKeyFromDer(DevicePublicKey());
  Bytes z = quorind::test::RandomBytes(256);
  z[0] = 0;  // below the modulus
  Bytes kek = quorind::test::Digest(EVP_sha1(), Joined(z, Bytes{0, 0, 0, 1}));
  kek.resize(16);
  const Bytes kmac = quorind::test::RandomBytes(16);
  const Bytes krek = quorind::test::RandomBytes(16);
  const Bytes cek = quorind::test::RandomBytes(16);
  const Bytes initialValue = quorind::test::DefaultWrapInitialValue();
  std::string c1 = "@" + WriteBytes(directory_, "c1",
                                    quorind::test::RsaEncrypt(
                                        device.get(), quorind::test::RsaScheme::kRaw, {}, z));
  std::string c2 = Hex(quorind::test::AesKeyWrap(kek, initialValue, Joined(kmac, krek)));
  std::string c3 = Hex(quorind::test::AesKeyWrap(krek, initialValue, cek));
  ToolResult macAndRek = Tool({"get-mac-and-rek", "--c1", c1, "--c2", c2, "--json"});
  EXPECT_EQ(macAndRek.exitStatus, 0) << macAndRek.err;
  EXPECT_EQ(macAndRek.out,
            R"({"ok":true,"mac":")" + Hex(kmac) + R"(","rek":")" + Hex(krek) + "\"}\n");
  ToolResult cekAndKmac = Tool({"get-cek-and-kmac", "--c1", c1, "--c2", c2, "--c3", c3});
  EXPECT_EQ(cekAndKmac.exitStatus, 0) << cekAndKmac.err;
  EXPECT_EQ(cekAndKmac.out, "cek: " + Hex(cek) + "\nkmac: " + Hex(kmac) + "\n");
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string PemOf(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char passphrase[] = "secret";
  if (cipher != nullptr) {
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, passphrase, 6, nullptr, nullptr);
  } else if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

// openssl genpkey writes PEM PKCS#8; others keep PKCS#1 or DER. Each signs, and the signature
// verifies with the key's public half.
TEST_F(ToolTest, RsaKeysInPemOrDerSignAndOpenSslVerifies) {
  quorind::test::PKey key = quorind::test::GenerateRsa(2048);
  Bytes digest = quorind::test::Digest(EVP_sha256(), AsBytes("a message"));
  struct Form {
    const char* name;
    Bytes bytes;
  };
  const Form forms[] = {
      {"PEM PKCS#8", AsBytes(PemOf(key.get(), false))},
      {"PEM PKCS#1", AsBytes(PemOf(key.get(), true))},
      {"DER PKCS#8", quorind::test::PrivateKeyPkcs8(key.get())},
      {"DER PKCS#1", quorind::test::PrivateKeyTraditional(key.get())},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::string signature = directory_.File("signature");
    ToolResult sign = Tool({"sign", "--rsa-key", "@" + WriteBytes(directory_, "key", form.bytes),
                            "--digest", Hex(digest), "-o", signature});
    ASSERT_EQ(sign.exitStatus, 0) << sign.err;
    EXPECT_TRUE(quorind::test::VerifyDigestSignature(key.get(), true, digest,
                                                     AsBytes(ReadText(signature))));
  }
  PKeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  quorind::test::PKey small = quorind::test::GenerateRsa(512);
  const Form refused[] = {
      {"--rsa-key: the PEM key is encrypted", AsBytes(PemOf(key.get(), false, EVP_aes_128_cbc()))},
      {"--rsa-key: neither a PEM nor a DER private key", Bytes(100, 0x30)},
      {"--rsa-key: the PEM text holds no private key",
       AsBytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")},
      {"--rsa-key: a EC key; the service takes RSA keys", AsBytes(PemOf(ec.get(), false))},
      {"--rsa-key: a 512-bit RSA key; the service takes 1024 to 4096 bits",
       quorind::test::PrivateKeyPkcs8(small.get())},
  };
  for (const Form& form : refused) {
    SCOPED_TRACE(form.name);
    ToolResult sign = Tool({"sign", "--rsa-key", "@" + WriteBytes(directory_, "key", form.bytes),
                            "--digest", Hex(digest)});
    EXPECT_EQ(sign.exitStatus, 2);
    EXPECT_THAT(sign.err, HasSubstr(std::string("quorin: ") + form.name));
  }
}

// What the tool can tell from the command line alone it tells before the first library call.
TEST_F(ToolTest, MistakesAreRefusedBeforeTheFirstCall) {
  std::string key(32, '1');
  std::string iv(32, '0');
  std::string odd = WriteBytes(directory_, "odd.enc", Bytes(22, 1));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"sign", "--digest", "00112233"},
       "--digest: 4 bytes given; a digest has 20 (SHA-1), 28 (SHA-224), 32 (SHA-256), 48 "
       "(SHA-384) or 64 (SHA-512) bytes"},
      {{"aes-decrypt", "--key", key, "--iv", iv, "-i", odd},
       odd + ": 22 bytes, not a multiple of 16: AES-CBC ciphertext is whole 16-byte blocks"},
      {{"aes-encrypt", "--key", "0011", "--iv", iv}, "--key: 2 bytes given, 16, 24 or 32 needed"},
      {{"aes-encrypt", "--iv", iv}, "--key or --key-name is needed"},
      {{"aes-encrypt", "--key", key, "--iv", iv, "--piece-size", "1M"},
       "--piece-size: '1M' is not a number"},
      {{"--timeout", "abc", "ping"}, "--timeout: 'abc' is not a number"},
      {{"ping", "--timeout", "-1"}, "--timeout: '-1' is not a number"},
      {{"import-starfish-key", "--slot", "1", "--key-id", "00", "--kek", key, "--iv", "0011",
        "--label", "01", "--wrapped", "00"},
       "--iv: 2 bytes given, 8 needed"},
      {{"starfish-aes-decrypt", "--slot", "1", "--key-id", "00", "--iv", iv, "--subsamples", "1:2",
        "--sample", "00112233"},
       "--subsamples cover 3 bytes, the sample has 4"},
      {{"init-app-unique-key", "--key-name", "a", "--app-id", "00", "--iterations", "0", "--info",
        "01"},
       "--iterations: Value 0 not in range"},
      {{"get-mac-and-rek", "--c1", "00", "--c2", "00", "--parameter", "x"},
       "--parameter: 'x' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "-v");
    ToolResult result = Tool(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, Not(ContainsRegex(kLibraryCallLine))) << "no call was made";
  }
  // From a pipe the size shows only at the end, still before the last piece goes out.
  ToolResult piped =
      Tool({"aes-decrypt", "--key", key, "--iv", iv, "-o", directory_.File("out")}, odd);
  EXPECT_EQ(piped.exitStatus, 2);
  EXPECT_THAT(piped.err, HasSubstr("22 bytes, not a multiple of 16"));
  EXPECT_FALSE(std::filesystem::exists(directory_.File("out")));
}

// --service, --timeout, --json, -v and -q before the subcommand as after it.
TEST_F(ToolTest, TheCommonOptionsGoBeforeTheSubcommandToo) {
  runner_.environment()["QUORIN_SERVICE"] = "unix:" + directory_.File("absent.sock");
  const std::string service = quorind_->serviceAddress();
  ToolResult before = Tool({"--service", service, "--timeout", "5", "ping"});
  EXPECT_EQ(before.exitStatus, 0) << before.err;
  EXPECT_EQ(before.out, "the service answers\n");
  ToolResult json = Tool({"--json", "-v", "--service", service, "device-ids"});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_THAT(json.out, ::testing::StartsWith(R"({"ok":true,"device_ids":[")"));
  EXPECT_THAT(json.err, HasSubstr("quorin: Tavo_quorin_GetDeviceIDs: success ("));
  // -q leaves the library's own diagnostics out: only the tool's line remains.
  ToolResult quiet = Tool({"-q", "ping"});
  EXPECT_EQ(quiet.exitStatus, 1);
  EXPECT_EQ(quiet.err, "quorin: nothing listens at unix:" + directory_.File("absent.sock") +
                           " (No such file or directory); is quorind running?\n");
  EXPECT_EQ(Tool({"-v", "-q", "ping"}).exitStatus, 2);
}

// Services of their own, to stop one and to limit another.
class ServiceFailureTest : public ::testing::Test {
 protected:
  std::unique_ptr<quorind::test::QuorindProcess> StartQuorind(std::vector<std::string> arguments) {
    quorind::test::QuorindOptions options;
    options.stateTemplate = quorind::test::SharedStateFolder();
    quorind::test::SharedDeviceState();
    options.arguments = std::move(arguments);
    auto quorind = std::make_unique<quorind::test::QuorindProcess>(options);
    EXPECT_TRUE(quorind->Start()) << quorind->error();
    return quorind;
  }
  TempDir directory_;
};

// A stopped service takes the connection and never answers: named as such, with its address and
// the time waited, however long the retry budget.
TEST_F(ServiceFailureTest, AStoppedServiceDidNotAnswerWithinTheTimeout) {
  auto quorind = StartQuorind({});
  ASSERT_TRUE(quorind->running());
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {{"QUORIN_SERVICE", quorind->serviceAddress()},
                                             {"QUORIN_SERVICE_RETRY_MS", "100000"}});
  ASSERT_EQ(kill(quorind->pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  ToolResult result = runner.Run({"device-ids", "--timeout", "1"}, "", std::chrono::seconds(60));
  auto took = std::chrono::steady_clock::now() - start;
  kill(quorind->pid(), SIGCONT);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, EndsWith("quorin: the service at " + quorind->serviceAddress() +
                                   " did not answer within 1 s (the call went out: the service "
                                   "may have run it)\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("no-memory")));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The retries of a call that cannot connect end with its timeout, however long their budget.
TEST_F(ServiceFailureTest, NoServiceIsNamedOnceTheTimeoutIsSpent) {
  std::string absent = "unix:" + directory_.File("absent.sock");
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST,
                    {{"QUORIN_SERVICE", absent}, {"QUORIN_SERVICE_RETRY_MS", "100000"}});
  auto start = std::chrono::steady_clock::now();
  ToolResult result = runner.Run({"device-ids", "--timeout", "2"}, "", std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, EndsWith("quorin: the service at " + absent +
                                   " could not be reached within 2 s (no connection was made); "
                                   "is quorind running?\n"));
}

// A user whom quorind does not serve is told so, with its uid and the option that would admit
// it, over AF_UNIX and over loopback TCP alike, and sees no line of the library without -v.
TEST_F(ServiceFailureTest, AUserThatQuorindDoesNotServeIsToldWhy) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root, to run the tool as another user";
  }
  // A build tree under a folder that only its owner may enter (mktemp -d) holds the tool out of
  // the other user's reach.
  if (quorin::test::RunAsUser(quorin::test::kOtherUid, [] {
        return access(QUORIN_TOOL_UNDER_TEST, X_OK) == 0 ? 0 : 1;
      }) != 0) {
    GTEST_SKIP() << "uid " << quorin::test::kOtherUid << " cannot reach " << QUORIN_TOOL_UNDER_TEST
                 << " (a folder above it is closed to other users)";
  }
  quorind::test::QuorindOptions options;
  options.stateTemplate = quorind::test::SharedStateFolder();
  quorind::test::SharedDeviceState();
  options.arguments = {"--allow-uid", "4242"};
  options.tcp = true;
  quorind::test::QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ASSERT_EQ(chmod(quorind.folder().c_str(), 0711), 0);
  const std::string uid = std::to_string(quorin::test::kOtherUid);
  for (const std::string& address :
       {quorind.serviceAddress(), "tcp:127.0.0.1:" + std::to_string(quorind.tcpPort())}) {
    for (const char* verbose : {"-q", "-v"}) {
      SCOPED_TRACE(address + " " + verbose);
      ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {{"QUORIN_SERVICE", address}});
      // The child reports through its exit status: 0 as expected, else what went wrong.
      int outcome = quorin::test::RunAsUser(quorin::test::kOtherUid, [&] {
        ToolResult result = runner.Run({"device-ids", verbose});
        bool told = result.err.ends_with("quorin: quorind at " + address + " does not serve uid " +
                                         uid + " (its --allow-uid)\n");
        bool libraryLine = (result.out + result.err).find(" :MSG ") != std::string::npos;
        if (result.exitStatus != 1 || !told || !result.out.empty()) {
          return 10;
        }
        return libraryLine == (std::string(verbose) == "-v") ? 0 : 11;
      });
      EXPECT_EQ(outcome, 0);
    }
  }
}

// quorind refuses a buffer above its --max-buffer with nothing but a handle of 0.
TEST_F(ServiceFailureTest, ARequestLargerThanTheServiceTakesNamesItsSizeAndThePieceSize) {
  auto quorind = StartQuorind({"--max-buffer", "65536"});
  ASSERT_TRUE(quorind->running());
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {{"QUORIN_SERVICE", quorind->serviceAddress()}});
  std::string input = WriteBytes(directory_, "in", Bytes(200000, 3));
  std::vector<std::string> arguments = {
      "aes-encrypt", "--key", std::string(32, '1'),  "--iv", std::string(32, '0'), "-i",
      input,         "-o",    directory_.File("out")};
  ToolResult tooLarge = runner.Run(arguments);
  EXPECT_EQ(tooLarge.exitStatus, 1);
  EXPECT_THAT(tooLarge.err,
              AllOf(HasSubstr("quorin: Quorin_AES_Encrypt failed: the service at " +
                              quorind->serviceAddress() +
                              " refused to hold a request of 200063 "
                              "bytes"),
                    HasSubstr("--max-buffer"),
                    HasSubstr("give a smaller --piece-size (this piece: 200016 bytes)")));
  EXPECT_THAT(tooLarge.err, Not(HasSubstr("no-memory")));
  arguments.insert(arguments.end(), {"--piece-size", "32768"});
  ToolResult inPieces = runner.Run(arguments);
  EXPECT_EQ(inPieces.exitStatus, 0) << inPieces.err;
}

}  // namespace
