// The built quorin tool against a private quorind: output and exit status of each subcommand,
// its results checked with OpenSSL.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "openssl_aes.h"
#include "other_user.h"
#include "quorin_version.h"
#include "quorind_fixture.h"
#include "service_test_support.h"
#include "test_environment.h"
#include "text_files.h"
#include "tool_fixture.h"
#include "tool_runner.h"

namespace {

using quorin::test::TempDir;
using quorin_tool::test::AsBytes;
using quorin_tool::test::Hex;
using quorin_tool::test::JsonString;
using quorin_tool::test::ReadText;
using quorin_tool::test::ToolResult;
using quorin_tool::test::ToolRunner;
using quorin_tool::test::ToolTest;
using quorin_tool::test::WriteBytes;
using quorin_tool::test::WriteText;
using quorind::test::Bytes;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Runs the built tool as a child process and compares its exit status and output with the expected
// text, and its results with OpenSSL's. The ToolTest cases share one quorind, whose address
// reaches the tool in QUORIN_SERVICE; each test has its own folder and runner, so a change to
// environment() ends with the test. The usage tests need no service, and the last test starts its
// own for the product executable. Exit status 1 stands for an operation that failed, 2 for a
// mistake in what the user gave.
X509Ptr ParsePemCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

Bytes PublicKeyDer(X509* certificate) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself and returns its length, so the bytes are
  // copied and the buffer freed here. X509_get0_pubkey only lends the key, which stays with the
  // certificate.
  int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// An AF_UNIX socket at path that listens and accepts nothing: connections wait in its backlog,
// and their peer is the uid that it listened as (a peer's credentials are those of listen()).
// Only root can listen as another user. -1 on failure.
int SilentListener(const std::string& path, uid_t listenAs) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so copying one byte less than the field holds leaves the path
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  uid_t self = geteuid();
  // The chain stops at the first step that fails. bind() comes before the change of user, so that
  // the socket file is made with the rights of the test itself; listen() comes after it, because
  // that call fixes the uid that a peer sees.
  bool listening = listener >= 0 &&
                   bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   seteuid(listenAs) == 0 && listen(listener, 16) == 0;
  // The user is switched back on every way out, whether listening worked or not, since the rest of
  // the process would otherwise go on as listenAs.
  if (seteuid(self) != 0 || !listening) {
    close(listener);
    return -1;
  }
  return listener;
}

TEST_F(ToolTest, PingAndVersionsShowTheServiceAnswering) {
  ToolResult ping = Tool({"ping"});
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, "the service answers\n");
  ToolResult versions = Tool({"versions", "--json"});
  EXPECT_EQ(versions.exitStatus, 0) << versions.err;
  EXPECT_EQ(versions.out, R"({"ok":true,"program":"0x40000101","first_version":"0x00010001",)"
                          R"("current_version":"0x00010001"})"
                          "\n");
}

// The library alone would report these as no-memory or io-error, or end the process with a
// FATAL line on standard output.
TEST_F(ToolTest, UnreachableAndMalformedAddressesAreNamedWithTheirReason) {
  const std::string absent = "unix:" + directory_.File("absent.sock");
  const std::string forms =
      " is not a service address; give unix:PATH, tcp:HOST:PORT (PORT 1 to 65535), rpcbind or "
      "rpcbind:HOST\n";
  const std::string notRunning = "; is quorind running?\n";
  struct Case {
    std::string address;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string message;  // the end of standard error
  };
  // An address in good form with no listener is a failure (1); one that cannot be read as an
  // address is a usage mistake (2), such as port 99999, above 65535. The message names where the
  // address came from. In the last case the variable holds an address in good form, so the
  // complaint shows that --service wins over it.
  const Case cases[] = {
      {absent,
       {"ping"},
       1,
       "quorin: nothing listens at " + absent + " (No such file or directory)" + notRunning},
      {absent,
       {"device-ids"},
       1,
       "quorin: nothing listens at " + absent + " (No such file or directory)" + notRunning},
      {"tcp:127.0.0.1:1",
       {"versions"},
       1,
       "quorin: nothing listens at tcp:127.0.0.1:1 (Connection refused)" + notRunning},
      {"foo", {"ping"}, 2, "quorin: QUORIN_SERVICE 'foo'" + forms},
      {"tcp:", {"device-ids"}, 2, "quorin: QUORIN_SERVICE 'tcp:'" + forms},
      {"unix:", {"verify"}, 2, "quorin: QUORIN_SERVICE 'unix:'" + forms},
      {"tcp:127.0.0.1:99999", {"ping"}, 2, "quorin: QUORIN_SERVICE 'tcp:127.0.0.1:99999'" + forms},
      {absent, {"ping", "--service", "rpcbind:"}, 2, "quorin: --service 'rpcbind:'" + forms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + ::testing::PrintToString(c.arguments));
    runner_.environment()["QUORIN_SERVICE"] = c.address;
    ToolResult result = Tool(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    // Only the end is compared, so other lines may come before the message; the check for FATAL
    // below covers those.
    EXPECT_THAT(result.err, ::testing::EndsWith(c.message));
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_THAT(result.err, Not(HasSubstr("FATAL")));
  }

  runner_.environment()["QUORIN_SERVICE"] = absent;
  EXPECT_EQ(Tool({"device-ids", "--json"}).out,
            R"({"ok":false,"error":{"message":"nothing listens at )" + absent +
                R"( (No such file or directory); is quorind running?","address":")" + absent +
                "\"}}\n");
  ToolResult malformed = Tool({"device-ids", "--json", "--service", "tcp:host"});
  EXPECT_EQ(malformed.exitStatus, 2);
  // A mistake in usage is marked with usage true, while a service that cannot be reached is
  // reported with its address.
  EXPECT_THAT(malformed.out, AllOf(StartsWith(R"({"ok":false,"error":{"message":"--service)"),
                                   HasSubstr(R"("usage":true)")));
}

// The library prints a diagnostic line on descriptor 1 when quorin_RpcNull finds no service: it
// never reaches the tool's standard output, and reaches standard error only with -v.
TEST_F(ToolTest, TheLibrarysDiagnosticsReachStandardErrorOnlyWithVerbose) {
  const std::string absent = "unix:" + directory_.File("absent.sock");
  runner_.environment()["QUORIN_SERVICE"] = absent;
  // One expected text for all three runs: the options change what standard error holds, not the
  // JSON, which a stray library line on descriptor 1 would spoil.
  const std::string json = R"({"ok":false,"error":{"message":"nothing listens at )" + absent +
                           R"( (No such file or directory); is quorind running?","address":")" +
                           absent + "\"}}\n";
  struct Case {
    std::vector<std::string> arguments;
    bool libraryLineOnStandardError;
  };
  const Case cases[] = {
      {{"ping", "--json"}, false},
      {{"ping", "--json", "-q"}, false},
      {{"-v", "ping", "--json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ToolResult result = Tool(c.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, json);
    // The marker stands for the library's own line. Both sides are booleans, so the line has to be
    // there with -v and has to be absent without it.
    EXPECT_EQ(result.err.find(" ERR :MSG ") != std::string::npos, c.libraryLineOnStandardError)
        << result.err;
  }
}

// A peer of another user could pose as the service; the transport refuses it, and the tool
// says whom it refused.
TEST_F(ToolTest, AServiceRunningAsAnotherUserIsRefusedAndNamed) {
  // Being root here also fixes the text expected below, which spells out uid 0 as the user of the
  // tool.
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can listen as another user";
  }
  std::string path = directory_.File("other-user.sock");
  constexpr uid_t kNobody = 65534;
  int listener = SilentListener(path, kNobody);
  ASSERT_GE(listener, 0);
  // Nothing accepts on this socket, but a connection completes from the backlog, so the tool can
  // read the peer's uid and has to refuse before it waits for an answer.
  ToolResult ping = Tool({"ping", "--service", "unix:" + path});
  close(listener);
  EXPECT_EQ(ping.exitStatus, 1);
  EXPECT_THAT(ping.err, ::testing::EndsWith(
                            "quorin: cannot reach the service at unix:" + path +
                            ": the process there runs as uid 65534, neither root nor this user "
                            "(uid 0), and is not trusted\n"));
}

TEST_F(ToolTest, VerifyShowsTheSelfTestTable) {
  ToolResult text = Tool({"verify"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(
      text.out, counts, std::regex("^self-tests of the service: ([0-9]+) of ([0-9]+) passed\n")))
      << text.out;
  // The passed count is compared with the total and not with a fixed number, so self-tests can be
  // added to the service without a change here.
  EXPECT_EQ(counts[1], counts[2]);
  // MatchesRegex has to match the whole output, so a single line that does not begin with passed
  // fails the check. The optional s allows a self-test with one vector.
  EXPECT_THAT(text.out, MatchesRegex("[^\n]*\n(  passed  [-A-Za-z0-9]+ +[0-9]+ vectors?\n)+"));
  ToolResult json = Tool({"verify", "--json"});
  EXPECT_EQ(json.exitStatus, 0);
  EXPECT_THAT(json.out, AllOf(StartsWith(R"({"ok":true,"tests":[{"name":")"),
                              HasSubstr(R"(,"failures":0})")));
  EXPECT_THAT(json.out, Not(HasSubstr(R"("passed":false)")));
}

TEST_F(ToolTest, DeviceIdentifiersAreTheSha1OfTheDevicePublicKey) {
  // The device key belongs to the service's state, so the expected identifier is computed: the key
  // is exported as DER through the tool, and OpenSSL hashes those bytes.
  std::string expected = Hex(quorind::test::Digest(EVP_sha1(), DevicePublicKey()));
  ToolResult ids = Tool({"device-ids", "--json"});
  EXPECT_EQ(ids.exitStatus, 0) << ids.err;
  EXPECT_EQ(ids.out, R"({"ok":true,"device_ids":[")" + expected + "\"]}\n");
  ToolResult text = Tool({"device-ids"});
  EXPECT_EQ(text.out, "device ids:\n  - " + expected + "\n");
  ToolResult marlin = Tool({"marlin-id", "--json"});
  EXPECT_EQ(marlin.exitStatus, 0) << marlin.err;
  EXPECT_EQ(JsonString(marlin.out, "device"), expected);
  // 32 hex digits, so a serial of 16 bytes.
  EXPECT_THAT(JsonString(marlin.out, "serial"), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(JsonString(marlin.out, "node"), Not(IsEmpty()));
  EXPECT_THAT(Tool({"marlin-id", "--which", "serial"}).out, MatchesRegex("serial: [0-9a-f]{32}\n"));
}

TEST_F(ToolTest, CertChainWritesTheDeviceChainLeafFirstAsPemOrDer) {
  ToolResult pem = Tool({"cert-chain", "--output-dir", directory_.path().string()});
  EXPECT_EQ(pem.exitStatus, 0) << pem.err;
  std::string leafPath = directory_.File("device-cert-0.pem");
  EXPECT_THAT(pem.out, HasSubstr("file: " + leafPath + "\n"));
  X509Ptr leaf = ParsePemCertificate(ReadText(leafPath));
  X509Ptr ca = ParsePemCertificate(ReadText(directory_.File("device-cert-1.pem")));
  // ParsePemCertificate gives null for text that holds no certificate, and the checks below use
  // both pointers.
  ASSERT_TRUE(leaf && ca);
  // Ties file number 0 to the device key, so a chain written in the reverse order would fail here.
  EXPECT_EQ(PublicKeyDer(leaf.get()), DevicePublicKey());
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1) << "the CA signed the leaf";
  for (const std::string& line : {ReadText(leafPath)}) {
    // PEM puts 64 base64 characters on each full line, and the last line holds the 1 to 64 that
    // remain. The pattern covers the whole file, so nothing may stand before or after the
    // certificate.
    EXPECT_THAT(
        line,
        MatchesRegex(
            "-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/=]{1,64}\n-----END "
            "CERTIFICATE-----\n"));
  }

  ToolResult der = Tool({"cert-chain", "--format", "der", "--output-dir",
                         directory_.path().string(), "--prefix", "chain", "--json"});
  EXPECT_EQ(der.exitStatus, 0) << der.err;
  Bytes leafDer = AsBytes(ReadText(directory_.File("chain-0.der")));
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy of the
  // pointer.
  const unsigned char* cursor = leafDer.data();
  X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(leafDer.size())), X509_free);
  ASSERT_TRUE(parsed);
  // X509_cmp gives 0 for equal certificates: the two runs in different formats wrote the same
  // leaf.
  EXPECT_EQ(X509_cmp(parsed.get(), leaf.get()), 0);
  EXPECT_THAT(der.out, HasSubstr(R"("der_bytes":)" + std::to_string(leafDer.size())));
}

TEST_F(ToolTest, RootCertOfTheFirstAuthorityAndAnUnknownAuthorityByName) {
  ToolResult authorities = Tool({"ri-authorities", "--json"});
  EXPECT_EQ(authorities.exitStatus, 0) << authorities.err;
  std::smatch first;
  // The authority is taken from the tool's own answer, since it depends on the service's state;
  // the test later passes it back by name.
  ASSERT_TRUE(std::regex_search(authorities.out, first,
                                std::regex(R"re("ri_authorities":\["([0-9a-f]{40})")re")))
      << authorities.out;
  ToolResult root = Tool({"root-cert"});
  EXPECT_EQ(root.exitStatus, 0) << root.err;
  X509Ptr certificate = ParsePemCertificate(root.out);
  ASSERT_TRUE(certificate) << "standard output holds the PEM alone";
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1)
      << "self-signed";
  ToolResult named = Tool({"root-cert", "--authority", first[1].str(), "--json"});
  EXPECT_EQ(JsonString(named.out, "authority"), first[1].str());

  // 40 hex digits are the form of a real authority, so the name passes the command line and it is
  // the service that refuses it. That is why the exit status is 1 and not 2.
  ToolResult unknown = Tool({"root-cert", "--authority", std::string(40, 'a')});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.err,
            "quorin: Tavo_quorin_GetRootCertificate failed: service failure 9 "
            "(unknown-authority: unknown authority), from " +
                quorind_->serviceAddress() + "\n");
  EXPECT_THAT(unknown.out, IsEmpty());
}

TEST_F(ToolTest, SignaturesVerifyWithTheDevicePublicKeyInBothSchemes) {
  Bytes publicKey = DevicePublicKey();
  quorind::test::PKey key = quorind::test::PublicKeyFromDer(publicKey);
  // The tool signs the digest that it is given, so the signature is checked against this digest
  // and not against the message.
  Bytes digest = quorind::test::Digest(EVP_sha256(), AsBytes("a message"));
  for (bool pss : {true, false}) {
    SCOPED_TRACE(pss ? "pss" : "pkcs1");
    std::string path = directory_.File(pss ? "pss.sig" : "pkcs1.sig");
    ToolResult sign =
        Tool({"sign", "--digest", Hex(digest), "--scheme", pss ? "pss" : "pkcs1", "-o", path});
    EXPECT_EQ(sign.exitStatus, 0) << sign.err;
    EXPECT_TRUE(
        quorind::test::VerifyDigestSignature(key.get(), pss, digest, AsBytes(ReadText(path))));
  }
  ToolResult shown = Tool({"sign", "--digest", Hex(digest)});
  // Without -o the signature is printed as hex: the 2048-bit key gives 256 bytes, which are 512
  // digits.
  EXPECT_THAT(shown.out, MatchesRegex("[0-9a-f]{512}\n"));
}

TEST_F(ToolTest, RsaDecryptWithTheDeviceKeyAndWithAKeyFromTheCommandLine) {
  quorind::test::PKey device = quorind::test::PublicKeyFromDer(DevicePublicKey());
  Bytes secret = AsBytes("sixteen byte key");
  // Encrypted with the exported public key and an empty label, so only the service's device key
  // can open it; the run below names no key and no scheme and relies on the defaults.
  Bytes wrapped =
      quorind::test::RsaEncrypt(device.get(), quorind::test::RsaScheme::kOaepSha1, {}, secret);
  // The @ makes the tool read the value from a file instead of taking it as hex digits.
  ToolResult plain =
      Tool({"rsa-decrypt", "--data", "@" + WriteBytes(directory_, "wrapped", wrapped)});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, Hex(secret) + "\n");

  quorind::test::PKey own = quorind::test::GenerateRsa(2048);
  std::string keyFile =
      WriteBytes(directory_, "own.der", quorind::test::PrivateKeyPkcs8(own.get()));
  Bytes label = AsBytes("label");
  Bytes sealed =
      quorind::test::RsaEncrypt(own.get(), quorind::test::RsaScheme::kOaepSha256, label, secret);
  std::string out = directory_.File("plain.bin");
  ToolResult withLabel = Tool(
      {"rsa-decrypt", "--rsa-key", "@" + keyFile, "--scheme", "oaep-sha256", "--label", Hex(label),
       "--data", "@" + WriteBytes(directory_, "sealed", sealed), "-o", out, "--json"});
  EXPECT_EQ(withLabel.exitStatus, 0) << withLabel.err;
  EXPECT_EQ(ReadText(out), "sixteen byte key");
  // With -o the plaintext goes to the file, and the JSON tells its path and length: the text has
  // 16 characters.
  EXPECT_EQ(withLabel.out,
            R"({"ok":true,"scheme":"oaep-sha256","bytes":16,"output":")" + out + "\"}\n");

  // The same key and data, but no label. OAEP checks the label as part of the padding, so the
  // service cannot decrypt and answers with 7, a failure of the operation and not of the usage.
  ToolResult wrongLabel = Tool({"rsa-decrypt", "--rsa-key", "@" + keyFile, "--scheme",
                                "oaep-sha256", "--data", "@" + directory_.File("sealed")});
  EXPECT_EQ(wrongLabel.exitStatus, 1);
  EXPECT_THAT(wrongLabel.err,
              HasSubstr("Quorin_RSA_Decrypt failed: service failure 7 (crypto-failure"));
}

TEST_F(ToolTest, ExportKeyGivesPemThatOpenSslReads) {
  ToolResult pem = Tool({"export-key"});
  EXPECT_EQ(pem.exitStatus, 0) << pem.err;
  // The BIO reads the string in place without a copy, so pem has to live as long as the BIO does.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.out.data(), static_cast<int>(pem.out.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key) << pem.out;
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  ToolResult der = Tool({"export-key", "--format", "der"});
  EXPECT_EQ(der.exitStatus, 0) << der.err;
  // export-key without -o writes raw bytes to standard output. They have to equal what the fixture
  // read from a file written with -o, so nothing may be added, not even a newline.
  EXPECT_TRUE(AsBytes(der.out) == DevicePublicKey()) << "standard output holds the DER as it is";
}

// The input is larger than one piece (1 MiB by default), so that the pieces have to chain.
TEST_F(ToolTest, AesOfAFileOfSeveralPiecesEqualsOpenSslAndDecryptsBack) {
  // 2621447 bytes: two pieces of 1 MiB, half of a third and 7 bytes more, so that the last block
  // is not full.
  Bytes plain(5 * 512 * 1024 + 7);
  for (size_t i = 0; i < plain.size(); ++i) {
    // The multiplication comes before the shift. The bytes vary along the file, so pieces that
    // were swapped, repeated or dropped would show in the result.
    plain[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  }
  std::string input = WriteBytes(directory_, "plain.bin", plain);
  Bytes key =
      quorind::test::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  quorin_tool::AesBlock iv;
  iv.fill(0xFF);  // the CTR counter carries through all 128 bits in the first piece
  for (auto mode : {quorin_tool::AesMode::kCbc, quorin_tool::AesMode::kCtr}) {
    std::string name = mode == quorin_tool::AesMode::kCbc ? "cbc" : "ctr";
    SCOPED_TRACE(name);
    std::string encrypted = directory_.File(name + ".enc");
    ToolResult encrypt =
        Tool({"aes-encrypt", "--key", Hex(key), "--iv", Hex(Bytes(iv.begin(), iv.end())), "--mode",
              name, "-i", input, "-o", encrypted, "--json"});
    EXPECT_EQ(encrypt.exitStatus, 0) << encrypt.err;
    Bytes expected =
        quorin_tool::test::OpenSslAes(quorin_tool::AesDirection::kEncrypt, mode, key, iv, plain);
    // Compared inside EXPECT_TRUE, so that a difference does not print megabytes of data.
    EXPECT_TRUE(AsBytes(ReadText(encrypted)) == expected) << "differs from one-shot AES";
    // In CBC the last 7 bytes get 9 of padding, so bytes_out is 2621456; CTR adds nothing and
    // gives 2621447.
    EXPECT_THAT(encrypt.out,
                HasSubstr(R"("bytes_in":2621447,"bytes_out":)" + std::to_string(expected.size())));

    // Back through standard input and output, in smaller pieces.
    ToolResult decrypt =
        Tool({"aes-decrypt", "--key", Hex(key), "--iv", Hex(Bytes(iv.begin(), iv.end())), "--mode",
              name, "--piece-size", "65536"},
             encrypted);
    EXPECT_EQ(decrypt.exitStatus, 0) << decrypt.err;
    EXPECT_TRUE(AsBytes(decrypt.out) == plain) << "does not decrypt back";
    EXPECT_THAT(decrypt.err, IsEmpty()) << "no progress bar when standard error is not a terminal";
  }
}

TEST_F(ToolTest, AesDrawsAProgressBarOnATerminalOnly) {
  // 3 << 20 is 3145728 bytes, shown as 3.0 MiB in the bar and in full in the summary.
  std::string input = WriteBytes(directory_, "plain.bin", Bytes(3 << 20, 0x5A));
  std::vector<std::string> arguments{"aes-encrypt",
                                     "--key",
                                     std::string(32, '1'),
                                     "--iv",
                                     std::string(32, '0'),
                                     "--mode",
                                     "ctr",
                                     "-i",
                                     input,
                                     "-o",
                                     directory_.File("out.bin")};
  ToolResult terminal = runner_.RunOnTerminal(arguments);
  EXPECT_EQ(terminal.exitStatus, 0) << terminal.err;
  // The carriage return redraws the bar in place, so earlier states stay in the captured text.
  // Only the last one has all 30 marks and 100%.
  EXPECT_THAT(terminal.err, HasSubstr("\r[" + std::string(30, '#') + "] 100%  3.0 MiB / 3.0 MiB"));
  // The line of the bar has to be closed, or the next prompt would land on it. A terminal may turn
  // the newline into a carriage return and a newline, which still ends in a newline.
  EXPECT_THAT(terminal.err, ::testing::EndsWith("\n"));
  EXPECT_THAT(terminal.out, HasSubstr("bytes in: 3145728\n"));
  // The same arguments with standard error as a file: only the terminal may make the difference.
  ToolResult file = Tool(arguments);
  EXPECT_EQ(file.exitStatus, 0);
  EXPECT_THAT(file.err, IsEmpty());
}

TEST_F(ToolTest, AesFailuresNameTheirOriginAndLeaveNoOutputFile) {
  std::string input = WriteBytes(directory_, "in.bin", Bytes(100, 7));
  std::string iv(32, '0');
  // 30 hex digits are 15 bytes: correct as hex but of no AES key length, so this is a usage
  // mistake.
  ToolResult shortKey =
      Tool({"aes-encrypt", "--key", std::string(30, '1'), "--iv", iv, "-i", input});
  EXPECT_EQ(shortKey.exitStatus, 2);
  EXPECT_EQ(shortKey.err, "quorin: --key: 15 bytes given, 16, 24 or 32 needed\n");

  Bytes key(16, 1);
  quorin_tool::AesBlock zero{};
  // 40 bytes are padded to 48, three blocks; the last holds 8 bytes of data and 8 of padding, each
  // with the value 8.
  Bytes cipher = quorin_tool::test::OpenSslAes(quorin_tool::AesDirection::kEncrypt,
                                               quorin_tool::AesMode::kCbc, key, zero, Bytes(40, 7));
  cipher[20] ^= 1;  // the second block garbles the third, whose padding then fails
  // A change in the last ciphertext block garbles all 16 bytes that it decrypts to, the padding
  // among them.
  cipher.back() ^= 0x55;
  std::string out = directory_.File("out.bin");
  // With pieces of 16 bytes the bad padding comes only in the last of three, when earlier blocks
  // may already have been decrypted. None of that may appear under the output's name.
  ToolResult badPadding =
      Tool({"aes-decrypt", "--key", Hex(key), "--iv", iv, "-i",
            WriteBytes(directory_, "bad.enc", cipher), "-o", out, "--piece-size", "16"});
  EXPECT_EQ(badPadding.exitStatus, 1);
  EXPECT_THAT(badPadding.err,
              HasSubstr("Quorin_AES_Decrypt failed: service failure 7 (crypto-failure"));
  EXPECT_FALSE(std::filesystem::exists(out));

  ToolResult badIv = Tool({"aes-encrypt", "--key", Hex(key), "--iv", "0011", "-i", input});
  EXPECT_EQ(badIv.exitStatus, 2);
  EXPECT_EQ(badIv.err, "quorin: --iv: 2 bytes given, 16 needed\n");
  // Without -o the encrypted bytes would go to standard output, which --json needs for its object,
  // so the two together are refused.
  ToolResult jsonToStdout =
      Tool({"aes-encrypt", "--key", Hex(key), "--iv", iv, "-i", input, "--json"});
  EXPECT_EQ(jsonToStdout.exitStatus, 2);
  EXPECT_THAT(jsonToStdout.out, HasSubstr(R"("usage":true)"));
}

// Another user's 0777 folder, not sticky, with that user's links in it: every output into it
// (--output-dir, -o) is refused, nothing of root's changes, nothing reaches where the links
// point, and no file of the output is left, not even the chain's first, whose name was free.
TEST_F(ToolTest, OutputsIntoAnotherUsersFolderFollowNoneOfItsLinks) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root, to plant links as another user";
  }
  chmod(directory_.path().c_str(), 0755);
  const std::string theirs = directory_.File("theirs");
  const std::string closed = directory_.File("closed");
  std::filesystem::create_directory(theirs);
  std::filesystem::create_directory(closed);
  chmod(theirs.c_str(), 0777);
  chmod(closed.c_str(), 0700);
  ASSERT_EQ(chown(theirs.c_str(), quorin::test::kOtherUid, quorin::test::kOtherUid), 0);
  // File() puts this below the test's folder, so closed has to exist by now. rootsFile is what a
  // link that was followed would overwrite.
  const std::string rootsFile = WriteBytes(directory_, "closed/roots", AsBytes("root's own"));
  ASSERT_EQ(quorin::test::RunAsUser(
                quorin::test::kOtherUid,
                [&] {
                  // One link points to a file that exists and the other to a name that does not,
                  // so following a link would show either as changed content or as a new file.
                  // cert-chain numbers its files from 0, so the planted name is met second.
                  std::filesystem::create_symlink(rootsFile, theirs + "/device-cert-1.der");
                  std::filesystem::create_symlink(closed + "/new", theirs + "/plain");
                  return 0;
                }),
            0);
  const std::string iv(32, '0');
  const std::string key(32, '1');
  std::string input = WriteBytes(directory_, "plain.bin", Bytes(100, 7));
  std::string cipher = directory_.File("cipher.bin");
  // Made before the cases in the test's own folder, so that the decryption has good input and can
  // fail only at its output.
  ASSERT_EQ(Tool({"aes-encrypt", "--key", key, "--iv", iv, "-i", input, "-o", cipher}).exitStatus,
            0);
  struct Case {
    std::vector<std::string> arguments;
    std::string refused;  // the path named
  };
  const Case cases[] = {
      {{"cert-chain", "--format", "der", "--output-dir", theirs}, theirs + "/device-cert-1.der"},
      {{"aes-decrypt", "--key", key, "--iv", iv, "-i", cipher, "-o", theirs + "/plain"},
       theirs + "/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ToolResult result = Tool(c.arguments);
    // A refusal is a failure of the run and not a mistake in usage, so 1 and not 2.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, AllOf(StartsWith("quorin: refusing to follow " + c.refused),
                                  HasSubstr("belongs to uid 12345")));
    EXPECT_EQ(ReadText(rootsFile), "root's own");
    EXPECT_FALSE(std::filesystem::exists(closed + "/new"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(theirs)) {
      names.push_back(entry.path().filename().string());
    }
    // The exact list of names: only the two planted links. A device-cert-0.der or a temporary file
    // would be one name too many.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("device-cert-1.der", "plain"));
  }
}

// The files named NAME.* in directory: temporary files of the output NAME.
std::vector<std::string> TemporaryFilesOf(const std::filesystem::path& directory,
                                          const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(name + ".")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Each socket send and receive of an aes-encrypt fails in turn, with an error that the kernel
// gives, through strace's fault injection: an output is there exactly when the exit status is 0,
// no temporary file is left, and a session close that fails after the work is done is a warning.
TEST_F(ToolTest, AnOutputIsInPlaceExactlyWhenTheRunSucceeds) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs strace";
  }
  std::string input = WriteBytes(directory_, "in.bin", Bytes(3072, 9));
  std::string output = directory_.File("aes.bin");
  std::string trace = directory_.File("trace.txt");
  // The path of the tool comes first, because strace takes the program to run right after its own
  // options.
  std::vector<std::string> arguments = {QUORIN_TOOL_UNDER_TEST,
                                        "aes-encrypt",
                                        "--key",
                                        std::string(32, '1'),
                                        "--iv",
                                        std::string(32, '0'),
                                        "-i",
                                        input,
                                        "-o",
                                        output};
  // strace gets a copy of the runner's environment and hands it on to the tool, so the tool still
  // finds the private quorind. The variable added below does not reach runner_.
  ToolRunner strace("/usr/bin/strace", runner_.environment());
  // LeakSanitizer cannot run under a tracer.
  strace.environment()["ASAN_OPTIONS"] = "detect_leaks=0";
  // A run without faults first, to learn how many calls there are to fail. The trace goes to a
  // file, so that standard error holds the tool's own words alone.
  std::vector<std::string> counting = {"-f", "-o", trace, "-e", "trace=sendmsg,recvfrom"};
  counting.insert(counting.end(), arguments.begin(), arguments.end());
  if (ToolResult traced = strace.Run(counting); traced.exitStatus != 0) {
    GTEST_SKIP() << "strace cannot trace here: " << traced.err;
  }
  std::string traced = ReadText(trace);
  // Looks for the name with its opening bracket. When strace splits a call into two lines, the
  // second says resumed and has no bracket, so the call still counts once.
  auto callsOf = [&](const std::string& call) {
    size_t calls = 0;
    for (size_t at = traced.find(call + "("); at != std::string::npos;
         at = traced.find(call + "(", at + 1)) {
      ++calls;
    }
    return calls;
  };
  int warned = 0;
  for (const auto& [call, error] :
       {std::pair{"sendmsg", "EPIPE"}, {"sendmsg", "ENOBUFS"}, {"recvfrom", "EIO"}}) {
    size_t calls = callsOf(call);
    // Without calls the loop below would have no runs and the test would pass without a check.
    ASSERT_GT(calls, 4u) << call;
    // strace counts calls from 1, so the range includes both ends.
    for (size_t when = 1; when <= calls; ++when) {
      SCOPED_TRACE(std::string(error) + " at " + call + " " + std::to_string(when));
      // A file left by the run before would look like an output of this one.
      std::filesystem::remove(output);
      // For example inject=sendmsg:error=EPIPE:when=3 makes the third sendmsg fail with EPIPE
      // without being carried out.
      std::vector<std::string> failing = {
          "-f",
          "-o",
          "/dev/null",
          "-e",
          std::string("trace=") + call,
          "-e",
          std::string("inject=") + call + ":error=" + error + ":when=" + std::to_string(when)};
      failing.insert(failing.end(), arguments.begin(), arguments.end());
      ToolResult result = strace.Run(failing);
      // Compares two booleans, so it fails both for an output after a failed run and for a
      // successful run without its output.
      EXPECT_EQ(std::filesystem::exists(output), result.exitStatus == 0) << result.err;
      EXPECT_THAT(TemporaryFilesOf(directory_.path(), "aes.bin"), IsEmpty());
      EXPECT_THAT(result.out + result.err, Not(HasSubstr(" ERR :MSG ")));
      // Counts the runs that ended with 0 but warned of the session close: the work was complete,
      // so the output stays.
      warned += result.exitStatus == 0 && result.err.find(
                                              "quorin: warning: Quorin_SessionClose "
                                              "failed after the operation had "
                                              "succeeded") != std::string::npos;
    }
  }
  // Shows that at least one injected fault did hit the close of the session; otherwise the warning
  // would have gone untested.
  EXPECT_GT(warned, 0) << "no run saw its session close fail";
}

// A service that takes the connection but never answers: --timeout bounds the wait (the default
// would be 30 s).
TEST_F(ToolTest, TimeoutBoundsTheWaitForAServiceThatDoesNotAnswer) {
  std::string path = directory_.File("silent.sock");
  // Listening as the test's own user passes the check of the peer's uid, so that the lack of an
  // answer is the only thing wrong.
  int listener = SilentListener(path, geteuid());
  ASSERT_GE(listener, 0);
  auto start = std::chrono::steady_clock::now();
  // Three bounds: the tool should give up after 0.3 s, the test demands less than 10 s, and the
  // runner kills the tool after 20 s. A tool that ignored --timeout would reach its default of 30
  // s, so the kill ends it first and the exit status is not 1.
  ToolResult ping = runner_.Run({"ping", "--service", "unix:" + path, "--timeout", "0.3"}, "",
                                std::chrono::seconds(20));
  auto took = std::chrono::steady_clock::now() - start;
  close(listener);
  EXPECT_EQ(ping.exitStatus, 1);
  EXPECT_THAT(ping.err,
              HasSubstr("quorin: the service at unix:" + path + " did not answer within 0.3 s"));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The largest piece that the tool allows is one that quorind takes: a CBC decryption of a piece
// followed by more input sends the piece and one more block, the largest request of all (a third
// request computes that block).
TEST_F(ToolTest, TheLargestPieceSizeFitsWhatQuorindTakes) {
  // 16777152 bytes, a multiple of 16 and 64 bytes below 16 MiB. It has to follow the limits of the
  // tool and of quorind: the usage test below expects 16777216 to be refused.
  constexpr size_t kLargestPiece = (16 << 20) - 64;
  Bytes key(16, 3);
  quorin_tool::AesBlock iv{};
  // 100 bytes past the piece, padded to 112 in the ciphertext, so the first piece is full and not
  // the last one.
  Bytes plain(kLargestPiece + 100, 0x6B);
  Bytes cipher = quorin_tool::test::OpenSslAes(quorin_tool::AesDirection::kEncrypt,
                                               quorin_tool::AesMode::kCbc, key, iv, plain);
  std::string out = directory_.File("plain.out");
  ToolResult decrypt = Tool({"aes-decrypt", "--key", Hex(key), "--iv", std::string(32, '0'), "-i",
                             WriteBytes(directory_, "big.enc", cipher), "-o", out, "--piece-size",
                             std::to_string(kLargestPiece), "--json"});
  EXPECT_EQ(decrypt.exitStatus, 0) << decrypt.err;
  // The number of requests shows that the data was cut after the largest piece; smaller pieces
  // would have needed more.
  EXPECT_THAT(decrypt.out, HasSubstr(R"("requests":3)"));
  EXPECT_TRUE(AsBytes(ReadText(out)) == plain);
}

// The input is a FIFO that does not end, so that the run is still busy when the signal comes.
TEST_F(ToolTest, ASignalDuringAesLeavesNoTemporaryFile) {
  std::string fifo = directory_.File("endless");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string out = directory_.File("out.bin");
  auto temporaryFiles = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
      count += entry.path().filename().string().starts_with("out.bin.") ? 1 : 0;
    }
    return count;
  };
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    pid_t tool = runner_.Start({"aes-encrypt", "--key", std::string(32, '1'), "--iv",
                                std::string(32, '0'), "-i", fifo, "-o", out},
                               directory_.File("stdout"));
    // Opening for writing blocks until the tool has opened the FIFO for reading, so the two are in
    // step from here on.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "some bytes", 10), 10);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A signal that came before the temporary file exists would leave nothing to clean up and
    // prove nothing, so the test waits for the file first, for 30 s at most.
    while (temporaryFiles() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(temporaryFiles(), 1u) << "the run writes to a temporary file";
    kill(tool, signal);
    // The runner tells an end by a signal as 128 plus its number: 143 for SIGTERM, 130 for SIGINT
    // and 129 for SIGHUP.
    EXPECT_EQ(quorin_tool::test::WaitFor(tool, std::chrono::seconds(30)), 128 + signal);
    // The writing end stays open until the tool is gone. Closed earlier, it would mean the end of
    // the input, and the run could finish normally and leave its output.
    close(writer);
    EXPECT_EQ(temporaryFiles(), 0u);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A FIFO without a writer or an endless device as @FILE would make the run wait or grow.
TEST_F(ToolTest, AFolderOrASpecialFileWhereAFileBelongsIsAUsageError) {
  std::string folder = directory_.path().string();
  std::string fifo = directory_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string input = WriteBytes(directory_, "in.bin", Bytes(32, 1));
  std::string key(32, '1');
  std::string iv(32, '0');
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string isFolder = folder + " is a folder";
  // Each way of naming a file is tried: @FILE for a key or a digest, -i, -o and the log's --file.
  // The remaining arguments are correct, so the file is the only reason to refuse.
  const Case cases[] = {
      {{"aes-encrypt", "--key", "@" + folder, "--iv", iv, "-i", input}, isFolder},
      {{"aes-encrypt", "--key", key, "--iv", iv, "-i", folder}, isFolder},
      {{"aes-encrypt", "--key", key, "--iv", iv, "-i", input, "-o", folder}, isFolder},
      {{"sign", "--digest", "@" + folder}, isFolder},
      {{"export-key", "-o", folder}, isFolder},
      {{"log", "--file", folder}, isFolder},
      {{"aes-encrypt", "--key", "@" + fifo, "--iv", iv, "-i", input}, fifo + " is a FIFO"},
      {{"aes-encrypt", "--key", "@/dev/zero", "--iv", iv, "-i", input}, "/dev/zero is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // A tool that opened the FIFO would wait for a writer that never comes; the bound of 30 s
    // turns that into a failed check.
    ToolResult result = runner_.Run(c.arguments, "", std::chrono::seconds(30));
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, StartsWith("quorin: " + c.message));
  }
}

TEST_F(ToolTest, AWriteThatFailsIsAnErrorWithItsReason) {
  const std::string full = ": No space left on device\n";
  // The three runs write in three ways: text to standard output, raw bytes to standard output, and
  // a file named with -o. A write error that is first seen at the flush must still change the exit
  // status.
  ToolResult text = runner_.RunInto({"versions"}, "/dev/full");
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_EQ(text.err, "quorin: cannot write standard output" + full);
  ToolResult data = runner_.RunInto({"export-key", "--format", "der"}, "/dev/full");
  EXPECT_EQ(data.exitStatus, 1);
  EXPECT_EQ(data.err, "quorin: cannot write standard output" + full);
  ToolResult file = Tool({"export-key", "-o", "/dev/full"});
  EXPECT_EQ(file.exitStatus, 1);
  EXPECT_EQ(file.err, "quorin: cannot write /dev/full" + full);
}

TEST_F(ToolTest, LibraryAndServiceFailuresAreKeptApartInJson) {
  ToolResult unknownKey =
      Tool({"sign", "--key-name", "nobody", "--digest", std::string(64, 'a'), "--json"});
  EXPECT_EQ(unknownKey.exitStatus, 1);
  EXPECT_EQ(
      unknownKey.out,
      R"({"ok":false,"error":{"message":"Quorin_RSA_Sign failed: service failure 4 (unknown-key: )"
      R"(unknown key), from )" +
          quorind_->serviceAddress() +
          R"json(","operation":"Quorin_RSA_Sign","status":4,"origin":"service",)json"
          R"("name":"unknown-key"}})"
          "\n");
  // Empty data passes the command line and is refused by the library: a negative status, and exit
  // status 1, since it is not treated as a mistake in usage.
  ToolResult emptyData = Tool({"rsa-decrypt", "--data", "", "--json"});
  EXPECT_EQ(emptyData.exitStatus, 1);
  EXPECT_THAT(
      emptyData.out,
      HasSubstr(
          R"("operation":"Quorin_RSA_Decrypt","status":-3,"origin":"library","name":"bad-argument")"));
}

TEST_F(ToolTest, WhitelistReadsTheHostProperties) {
  std::string properties = directory_.File("device.prop");
  // Three domains are announced but number 1 has no entry: the gap is skipped, and the list
  // neither ends there nor shows an empty name.
  WriteText(properties,
            "# whitelist\nro.drm.whitelist.num=3\nro.drm.whitelist.domain.0=example.com\n"
            "ro.drm.whitelist.domain.2=media.example.org\n");
  runner_.environment()["QUORIN_PROPERTIES"] = properties;
  ToolResult list = Tool({"whitelist", "--json"});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_EQ(list.out, R"({"ok":true,"domains":["example.com","media.example.org"]})"
                      "\n");
  // A properties file that does not exist reads as an empty list and not as an error.
  runner_.environment()["QUORIN_PROPERTIES"] = directory_.File("absent.prop");
  EXPECT_EQ(Tool({"whitelist"}).out, "domains:\n  (none)\n");
}

TEST_F(ToolTest, LogShowsTheLibrarysLinesAndFollowsNewOnes) {
  // A failure of the library leaves its lines in the test build's log.
  ASSERT_EQ(Tool({"sign", "--key-name", "nobody", "--digest", std::string(40, 'b')}).exitStatus, 1);
  ToolResult log = Tool({"log", "--file", QUORIN_TOOL_TEST_LOG, "-n", "200"});
  EXPECT_EQ(log.exitStatus, 0) << log.err;
  // The pattern has to match the whole output, so the groups at both ends allow other lines around
  // the one looked for. Time, line number and thread number vary and are matched by their form
  // alone.
  EXPECT_THAT(
      log.out,
      MatchesRegex("(.*\n)*[0-9:.]+: libquorin/quorin/src/common_quorin_api.cpp\\([0-9]+\\) : "
                   "Quorin_RSA_Sign\\([0-9]+\\) error\n(.*\n)*"));

  std::string file = directory_.File("follow.log");
  WriteText(file, "one\ntwo\nthree\n");
  // The last two lines, in the order of the file.
  EXPECT_EQ(Tool({"log", "--file", file, "-n", "2"}).out, "two\nthree\n");
  EXPECT_EQ(Tool({"log", "--file", file, "-n", "2", "--json"}).out,
            R"({"ok":true,"file":")" + file +
                R"(","lines":["two","three"]})"
                "\n");
  std::string out = directory_.File("follow.out");
  pid_t follower = runner_.Start({"log", "--file", file, "-n", "1", "--follow"}, out);
  // Polls the follower's output file for at most 30 s. The comparison after the loop repeats the
  // check, so that a timeout shows what was there instead.
  auto waitForOutput = [&](const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadText(out) != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadText(out), expected);
  };
  // The follower has to have printed the old last line before the new one is added. Otherwise it
  // might start after the append, take four as the last line and never print three.
  waitForOutput("three\n");
  WriteText(file, "four\n", std::ios::app);
  waitForOutput("three\nfour\n");
  // --follow does not end by itself, so the signal is its normal end: 128 plus 15 is 143.
  kill(follower, SIGTERM);
  EXPECT_EQ(quorin_tool::test::WaitFor(follower, std::chrono::seconds(10)), 128 + SIGTERM);

  ToolResult missing = Tool({"log", "--file", directory_.File("absent.log")});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open the log"));

  // Without --file, the log is where the library of the run writes it.
  runner_.environment()["QUORIN_LOG_FILE"] = file;
  // four was appended above, so this line shows that the log was taken from QUORIN_LOG_FILE.
  EXPECT_EQ(Tool({"log", "-n", "1"}).out, "four\n");
  std::string folder = directory_.File("no-such-folder");
  // The folder is not created, so the file cannot be there. The message has to name the folder to
  // create and the variable that moves the log elsewhere.
  runner_.environment()["QUORIN_LOG_FILE"] = folder + "/velmora_log.txt";
  ToolResult noFolder = Tool({"log"});
  EXPECT_EQ(noFolder.exitStatus, 1);
  EXPECT_THAT(noFolder.err, AllOf(HasSubstr(": No such file or directory; "),
                                  HasSubstr("create " + folder + " (writable"),
                                  HasSubstr("or set QUORIN_LOG_FILE")));
}

// Usage: --help everywhere, with examples; mistakes on the command line exit 2.
TEST(ToolUsageTest, EverySubcommandHasHelpWithExamples) {
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {});
  ToolResult top = runner.Run({"--help"});
  EXPECT_EQ(top.exitStatus, 0);
  // The names are written out here, so a new subcommand has to be added by hand; the next test
  // reads them from --help and expects 24, the length of this list.
  for (const char* command : {"ping",
                              "versions",
                              "verify",
                              "whitelist",
                              "device-ids",
                              "cert-chain",
                              "ri-authorities",
                              "root-cert",
                              "get-mac-and-rek",
                              "get-cek-and-kmac",
                              "sign",
                              "aes-encrypt",
                              "aes-decrypt",
                              "rsa-decrypt",
                              "export-key",
                              "import-rsa-encrypted-key",
                              "import-aes-encrypted-key",
                              "export-aes-encrypted-key",
                              "init-app-unique-key",
                              "marlin-id",
                              "import-starfish-key",
                              "starfish-aes-decrypt",
                              "log",
                              "run"}) {
    SCOPED_TRACE(command);
    // The two spaces are the indent of the list of subcommands, so a mention in running text after
    // a single space does not count.
    EXPECT_THAT(top.out, HasSubstr(std::string("  ") + command));
    ToolResult help = runner.Run({command, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, AllOf(HasSubstr("Examples:\n  "),
                                HasSubstr("quorin " + std::string(command)), HasSubstr("--json")));
  }
  EXPECT_THAT(runner.Run({"log", "--help"}).out, HasSubstr(QUORIN_PRODUCT_LOG_FILE));
  ToolResult version = runner.Run({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, std::string("quorin ") + QUORIN_VERSION + "\n");
}

// The completion's lists are written by hand: each subcommand's must hold every long option that
// its --help shows.
TEST(ToolUsageTest, TheBashCompletionOffersEveryOptionOfEverySubcommand) {
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {});
  std::string top = runner.Run({"--help"}).out;
  std::smatch listing;
  // Takes the block of indented lines after the heading; it ends at the first line that does not
  // begin with two spaces.
  ASSERT_TRUE(std::regex_search(top, listing, std::regex("\nSubcommands:\n((  .*\n)+)")));
  std::string rest = listing[1].str();
  // With multiline, ^ matches at the start of every line. Exactly two spaces before a letter are
  // wanted, so a line with a deeper indent is not taken for a name.
  std::regex name("^  ([a-z][-a-z]*)", std::regex::multiline);
  size_t subcommands = 0;
  for (std::sregex_iterator it(rest.begin(), rest.end(), name), end; it != end; ++it) {
    std::string subcommand = (*it)[1].str();
    SCOPED_TRACE(subcommand);
    ++subcommands;
    // For bash -c the words after the script become $0, the completion file, and $1, the
    // subcommand. _quorin_options leaves its list in options, and the echo puts a space at both
    // ends, so that the first and last options stand between spaces too.
    std::string command = std::string("bash -c 'source \"$0\"; _quorin_options \"$1\"; ") +
                          "echo \" $options \"' " + QUORIN_BASH_COMPLETION + " " + subcommand;
    std::unique_ptr<FILE, decltype(&pclose)> shell(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(shell);
    char line[1024] = {};
    // fgets reads one line of at most 1023 characters, so the list of a subcommand has to fit in
    // that.
    ASSERT_NE(fgets(line, sizeof line, shell.get()), nullptr);
    std::string offered = line;
    // The options of the subcommand, not those that its examples show of others.
    std::string help = runner.Run({subcommand, "--help"}).out;
    help = help.substr(0, help.find("\nExamples:"));
    // An option has to follow a space or a comma, which finds the long form in a pair of short and
    // long names and passes over dashes inside a word.
    std::regex option("[ ,](--[a-z][-a-z0-9]*)");
    for (std::sregex_iterator o(help.begin(), help.end(), option), none; o != none; ++o) {
      // The spaces around the name prevent a match inside a longer option: --key must not be found
      // in --key-name.
      EXPECT_THAT(offered, HasSubstr(" " + (*o)[1].str() + " "));
    }
  }
  // Also guards the loop itself: if the pattern found no names, nothing would have been checked
  // above.
  EXPECT_EQ(subcommands, 24u);
}

TEST(ToolUsageTest, CommandLineMistakesExitWithTwo) {
  ToolRunner runner(QUORIN_TOOL_UNDER_TEST, {});
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // In the cases with ecb and with a piece size of 100, the key and the iv are only one byte long.
  // The message still has to be about the mode or the piece size, so those are checked before the
  // lengths. 16777216 is a multiple of 16 but above the largest piece.
  const Case cases[] = {
      {{}, "quorin: a subcommand is required"},
      {{"no-such-command"}, "'no-such-command' is not a subcommand"},
      {{"no-such-command", "--help"}, "'no-such-command' is not a subcommand"},
      {{"--service", "unix:/x", "no-such-command"}, "'no-such-command' is not a subcommand"},
      {{"sign"}, "--digest is required"},
      {{"sign", "--digest", "abc"},
       "quorin: --digest: odd number of hex digits (3) (give hex digits or @FILE)"},
      {{"aes-encrypt", "--key", "00", "--iv", "00", "--mode", "ecb"}, "ecb"},
      {{"aes-encrypt", "--key", "00", "--iv", "00", "--piece-size", "100"}, "multiple of 16"},
      {{"log", "--follow", "--lines", "2", "--file", "/dev/null"}, "is not a regular file"},
      {{"log", "-n", "-5"}, "a count of 0 or more is needed, not -5"},
      {{"ping", "--timeout", "0"}, "--timeout"},
      {{"aes-encrypt", "--key", std::string(32, '1'), "--iv", std::string(32, '0'), "--piece-size",
        "16777216"},
       "--piece-size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ToolResult result = runner.Run(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
  // With --json a mistake is a JSON object too, as every other failure.
  ToolResult json = runner.Run({"sign", "--json"});
  EXPECT_EQ(json.exitStatus, 2);
  EXPECT_THAT(json.err, IsEmpty());
  EXPECT_EQ(json.out, R"({"ok":false,"error":{"message":"--digest is required","usage":true}})"
                      "\n");
  EXPECT_THAT(runner.Run({"log", "--follow", "--json"}).out, HasSubstr("excludes"));
  // Positions count from 0, so the g of 0g, its second character, is at position 1.
  EXPECT_THAT(runner.Run({"sign", "--digest", "0g", "--json"}).out,
              HasSubstr(R"("message":"--digest: 'g' at position 1 is not a hex digit)"));
}

// The product executable, as installed, links the product library and its platform.
TEST(ProductToolTest, RunsAgainstAPrivateService) {
  quorind::test::QuorindOptions options;
  options.stateTemplate = quorind::test::SharedStateFolder();
  // Makes the folder that stateTemplate names, so it has to come before Start().
  quorind::test::SharedDeviceState();
  quorind::test::QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  // No variables are added for this runner, so the address of the service has to come through
  // --service.
  ToolRunner product(QUORIN_PRODUCT_TOOL, {});
  ToolResult ping = product.Run({"ping", "--service", quorind.serviceAddress()});
  EXPECT_EQ(ping.exitStatus, 0) << ping.err;
  EXPECT_EQ(ping.out, "the service answers\n");
}

}  // namespace
