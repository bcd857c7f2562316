// The command line and its defaults.
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_environment.h"

namespace quorind::test {
namespace {

using quorind::Environment;
using quorind::ListenAddress;
using quorind::ParseOptions;

// The fields in order: runtime folder, data folder, home, uid, configuration folder, and whether
// sockets were handed over. The empty folders bring out the fallbacks. Parses that give no
// --config still look for a file below this home, so the tests count on /home/ann having none.
const Environment kUser{"", "", "/home/ann", 1000, "", false};

TEST(OptionsTest, DefaultsFollowTheUsersFolders) {
  quorind::ParsedOptions parsed = ParseOptions({}, kUser);
  ASSERT_TRUE(parsed.options) << parsed.error;
  // Stops the test unless there is exactly one address, because indexing an empty vector below
  // would be undefined.
  ASSERT_EQ(parsed.options->listen.size(), 1u);
  EXPECT_EQ(parsed.options->listen[0].kind, ListenAddress::Kind::kUnix);
  // With no runtime folder the path falls back to /tmp, and the uid 1000 in the folder name keeps
  // users apart.
  EXPECT_EQ(parsed.options->listen[0].path, "/tmp/quorind-1000/quorind.sock");
  EXPECT_TRUE(parsed.options->listen[0].isDefaultPath);
  EXPECT_EQ(parsed.options->stateFolder, "/home/ann/.local/share/quorind");
  // 16u << 20 is 16 * 1048576 = 16777216.
  EXPECT_EQ(parsed.options->maxBuffer, 16u << 20);
  EXPECT_FALSE(parsed.options->verbose);
  EXPECT_FALSE(parsed.options->registerWithRpcbind);

  // Both folders are set now, so neither /tmp nor the home shows up. The socket lies directly in
  // the runtime folder, while the state gets a quorind folder of its own inside the data folder.
  const Environment xdg{"/run/user/1000", "/data/ann", "/home/ann", 1000, "", false};
  parsed = ParseOptions({}, xdg);
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->listen[0].path, "/run/user/1000/quorind.sock");
  EXPECT_EQ(parsed.options->stateFolder, "/data/ann/quorind");
}

TEST(OptionsTest, EveryOptionInBothSpellings) {
  // Mixes "--name value" with "--name=value" and repeats --listen and --allow-uid, which must add
  // up rather than replace. The last --listen follows --verbose to show that a flag does not
  // swallow the next argument.
  quorind::ParsedOptions parsed =
      ParseOptions({"--listen", "unix:/tmp/a.sock", "--listen=tcp:127.0.0.1:0", "--listen",
                    "tcp:4000", "--state=/var/q", "--register", "--allow-uid", "42",
                    "--allow-uid=43", "--max-buffer", "1024", "--connection-share", "50",
                    "--max-sessions-per-uid=3", "--verbose", "--listen", "tcp:[::1]:0"},
                   kUser);
  ASSERT_TRUE(parsed.options) << parsed.error;
  const quorind::Options& options = *parsed.options;
  ASSERT_EQ(options.listen.size(), 4u);
  EXPECT_EQ(options.listen[0].path, "/tmp/a.sock");
  EXPECT_FALSE(options.listen[0].isDefaultPath);
  EXPECT_EQ(options.listen[1].kind, ListenAddress::Kind::kTcp);
  EXPECT_EQ(options.listen[1].host, "127.0.0.1");
  // Port 0 is a valid value and is kept as given; binding to it lets the system pick a free port.
  EXPECT_EQ(options.listen[1].port, 0);
  EXPECT_EQ(options.listen[2].host, "127.0.0.1") << "loopback unless an address is named";
  EXPECT_EQ(options.listen[2].port, 4000);
  EXPECT_EQ(options.listen[3].host, "::1") << "an IPv6 address in brackets, as clients write it";
  EXPECT_EQ(options.stateFolder, "/var/q");
  EXPECT_TRUE(options.registerWithRpcbind);
  // ElementsAre checks the order too: repeated options are kept as they were given.
  EXPECT_THAT(options.allowedUids, ::testing::ElementsAre(42u, 43u));
  EXPECT_EQ(options.maxBuffer, 1024u);
  EXPECT_EQ(options.connectionSharePercent, 50u);
  EXPECT_EQ(options.maxSessionsPerUid, 3u);
  EXPECT_TRUE(options.verbose);
}

// Each error names what it refused.
TEST(OptionsTest, RefusesWhatItCannotUse) {
  // Each row has one fault, and named is the text that the error must contain, not the whole
  // message. Numbers sit just past a bound where there is one: 4294967296 is 2^32, one more than
  // 32 bits hold, and 101 is one past a full percentage. Port 70000 is above 65535, the highest
  // there is.
  const struct {
    std::vector<std::string> arguments;
    const char* named;
  } cases[] = {
      {{"--listen"}, "--listen"},
      {{"--listen", "udp:1"}, "udp:1"},
      {{"--listen", "unix:"}, "unix:"},
      {{"--listen", "tcp:localhost:1"}, "tcp:localhost:1"},
      {{"--listen", "tcp:127.0.0.1:70000"}, "tcp:127.0.0.1:70000"},
      {{"--listen", "tcp:[::1:1"}, "tcp:[::1:1"},
      {{"--listen", "tcp:[127.0.0.1]:1"}, "tcp:[127.0.0.1]:1"},
      {{"--max-buffer", "0"}, "--max-buffer"},
      {{"--max-buffer", "4294967296"}, "--max-buffer"},
      {{"--max-buffer", "1k"}, "--max-buffer"},
      {{"--allow-uid", "-1"}, "--allow-uid"},
      {{"--allow-uid", "42"}, "--allow-uid"},  // with the default socket, out of the user's reach
      {{"--connection-share", "0"}, "--connection-share"},
      {{"--connection-share", "101"}, "--connection-share"},
      {{"--max-sessions-per-uid", "0"}, "--max-sessions-per-uid"},
      {{"--register=maybe"}, "--register"},
      {{"--state", ""}, "--state"},
      {{"--bogus"}, "--bogus"},
      {{"--verbos"}, "--verbos"},
      {{"-v"}, "-v"},
      {{"foo"}, "foo"},
      {{"--frob", "x"}, "--frob x"},
  };
  for (const auto& c : cases) {
    // The failing row is told by its arguments, since the checks in the loop are the same for all
    // rows.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    quorind::ParsedOptions parsed = ParseOptions(c.arguments, kUser);
    EXPECT_FALSE(parsed.options);
    EXPECT_THAT(parsed.error, ::testing::HasSubstr(c.named));
  }
  // Differs from kUser only in the last field, so the arguments that the table refuses for the
  // default socket pass here because of that flag alone.
  const Environment handedOver{"", "", "/home/ann", 1000, "", true};
  quorind::ParsedOptions activated = ParseOptions({"--allow-uid", "42"}, handedOver);
  ASSERT_TRUE(activated.options) << "the sockets handed over may be open to the user";
  EXPECT_TRUE(activated.options->listen.empty()) << "and take the default socket's place";
  // Data folder and home are both empty, which leaves nothing to derive the state folder from.
  EXPECT_FALSE(ParseOptions({}, Environment{"", "", "", 5, "", false}).options)
      << "no state folder can be found";
  EXPECT_TRUE(ParseOptions({"--help"}, kUser).help);
  EXPECT_TRUE(ParseOptions({"--version"}, kUser).version);
}

// A configuration file takes the options' names as keys, in INI or TOML form; the command line
// wins over it, and a key that names no option is an error.
TEST(OptionsTest, AConfigurationFileTakesTheOptionsNames) {
  const quorin::test::TempDir folder;
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned and parsed.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder.path() / name) << text;
    return (folder.path() / name).string();
  };
  // An array stands for a repeated option, and a flag takes true as its value.
  const std::string toml = write("q.toml",
                                 "listen = [\"unix:/run/q.sock\", \"tcp:[::1]:0\"]\n"
                                 "state = \"/var/q\"\nmax-buffer = 4096\nverbose = true\n");
  quorind::ParsedOptions parsed = ParseOptions({"--config", toml, "--max-buffer", "8192"}, kUser);
  ASSERT_TRUE(parsed.options) << parsed.error;
  ASSERT_EQ(parsed.options->listen.size(), 2u);
  EXPECT_EQ(parsed.options->listen[0].path, "/run/q.sock");
  EXPECT_EQ(parsed.options->listen[1].host, "::1");
  EXPECT_EQ(parsed.options->stateFolder, "/var/q");
  EXPECT_EQ(parsed.options->maxBuffer, 8192u) << "the command line wins";
  EXPECT_TRUE(parsed.options->verbose);

  const std::string ini = write("q.ini", "max-sessions-per-uid=3\nregister=true\n");
  parsed = ParseOptions({"--config=" + ini}, kUser);
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->maxSessionsPerUid, 3u);
  EXPECT_TRUE(parsed.options->registerWithRpcbind);

  EXPECT_THAT(ParseOptions({"--config", write("bad.ini", "max-bufer=1\n")}, kUser).error,
              ::testing::HasSubstr("max-bufer"));
  // Nothing was written under this name. Only the user's default file may be absent without an
  // error.
  EXPECT_FALSE(ParseOptions({"--config", (folder.path() / "missing").string()}, kUser).options)
      << "a file named on the command line must be there";
}

// A mistake in the file names the file, the line and the key; nothing starts on it.
TEST(OptionsTest, AConfigurationMistakeNamesTheFileAndTheLine) {
  const quorin::test::TempDir folder;
  // said is a part of the message after the position; for a bad value it is the key with its
  // colon.
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"allow_uid = 1", "unknown key allow_uid (the keys are the options' names: allow-uid)"},
      {"allow-uid = twelve", "allow-uid: "},
      {"listen unix:/x", "expected KEY = VALUE, found \"listen unix:/x\""},
      {"max-buffer = [1, 2]", "max-buffer: "},
      {"verbose = maybe", "verbose: "},
      {"[quorind]", "sections are not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string file = (folder.path() / "q.conf").string();
    std::ofstream(file) << "# settings\n" << c.line << "\nverbose = true\n";
    const quorind::ParsedOptions parsed = ParseOptions({"--config", file}, kUser);
    EXPECT_FALSE(parsed.options);
    EXPECT_THAT(parsed.error, ::testing::StartsWith(file + ":2: "));
    EXPECT_THAT(parsed.error, ::testing::HasSubstr(c.said));
  }
}

// Without --config the user's own file is read, when there is one.
TEST(OptionsTest, TheUsersConfigurationFileIsReadWhenItExists) {
  const quorin::test::TempDir folder;
  // The fifth field points at the temporary folder, so the file looked up by default is one that
  // this test controls.
  const Environment user{"", "", "/home/ann", 1000, folder.path().string(), false};
  EXPECT_EQ(quorind::DefaultConfigPath(user), folder.path() / "quorind" / "quorind.conf");
  EXPECT_EQ(quorind::DefaultConfigPath(kUser), "/home/ann/.config/quorind/quorind.conf");
  // Has to run before the file is written below, as it covers the case where there is none.
  ASSERT_TRUE(ParseOptions({}, user).options) << "none there: the defaults";
  // An ofstream creates no folders; without this the write would fail silently and the default
  // would be read back.
  std::filesystem::create_directories(folder.path() / "quorind");
  std::ofstream(folder.path() / "quorind" / "quorind.conf") << "max-buffer = 1024\n";
  quorind::ParsedOptions parsed = ParseOptions({}, user);
  ASSERT_TRUE(parsed.options) << parsed.error;
  // Differs from the default of 16777216, so the value can only come from the file.
  EXPECT_EQ(parsed.options->maxBuffer, 1024u);
}

// help2man builds the manual page from --help: a "Usage:" line and one line for each option.
TEST(OptionsTest, TheHelpListsEveryOption) {
  const std::string help = quorind::kHelp;
  EXPECT_TRUE(help.starts_with("Usage: quorind "));
  // The newline and two spaces tie a name to the start of its own line, so a mention within a
  // description does not count. The space after a name keeps "--register" from being found in
  // "--register-optional", and "--max-connections" in "--max-connections-per-uid".
  for (const char* option : {"\n  --listen ",          "\n  --state ",
                             "\n  --register ",        "\n  --register-optional ",
                             "\n  --allow-uid ",       "\n  --allow-unknown-peers ",
                             "\n  --max-buffer ",      "\n  --connection-share ",
                             "\n  --uid-share ",       "\n  --max-sessions-per-uid ",
                             "\n  --threads ",         "\n  --workers ",
                             "\n  --max-connections ", "\n  --max-connections-per-uid",
                             "\n  --idle-timeout ",    "\n  --record-timeout",
                             "\n  --config ",          "\n  --verbose ",
                             "\n  -h, --help ",        "\n  --version "}) {
    EXPECT_THAT(help, ::testing::HasSubstr(option));
  }
  // MatchesRegex has to match the whole text, so the line is the name, three numbers with dots and
  // one newline, with nothing after it.
  EXPECT_THAT(quorind::kVersionLine, ::testing::MatchesRegex("quorind [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

}  // namespace
}  // namespace quorind::test
