// The Wireshark dissector's program, version and tables against the protocol header, and the
// header's own promise that each scheme list counts from 0 without gaps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quorin_protocol.h"

namespace quorin::interop {
namespace {

using NameTable = std::map<uint32_t, std::string>;

std::string DissectorSource() {
  // A file that cannot be opened gives an empty string, which the first test below reports with
  // the path.
  std::ifstream file(QUORIN_DISSECTOR);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The number after "local <name> =", or nullopt when the dissector does not set it.
std::optional<uint32_t> LocalNumber(const std::string& source, const std::string& name) {
  std::smatch match;
  // The newlines in the pattern tie the match to a whole line, so an indented local or one
  // followed by a comment is not found. The name goes into the pattern unescaped and has to be a
  // plain identifier.
  if (!std::regex_search(source, match,
                         std::regex("\nlocal " + name + " = (0x[0-9A-Fa-f]+|[0-9]+)\n"))) {
    return std::nullopt;
  }
  // Base 0 lets stoul read the 0x prefix, so "0x10" gives 16 and "16" does as well.
  return static_cast<uint32_t>(std::stoul(match[1], nullptr, 0));
}

// The entries "[number] = "name"" of the table "local <name> = { ... }".
NameTable LocalTable(const std::string& source, const std::string& name) {
  NameTable table;
  std::smatch body;
  // [^}]* runs across line ends up to the first closing brace, so no name in the table may contain
  // one. A table that is not found comes back empty and fails the comparison.
  if (!std::regex_search(source, body, std::regex("\nlocal " + name + " = \\{([^}]*)\\}"))) {
    return table;
  }
  // A named copy, because the regex iterator keeps pointing into the string while it walks the
  // entries.
  const std::string entries = body[1];
  const std::regex entry("\\[(0x[0-9A-Fa-f]+|[0-9]+)\\] = \"([^\"]*)\"");
  for (std::sregex_iterator it(entries.begin(), entries.end(), entry), end; it != end; ++it) {
    table[static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 0))] = (*it)[2];
  }
  return table;
}

TEST(DissectorTablesTest, ProgramAndVersionAreTheHeaders) {
  const std::string source = DissectorSource();
  ASSERT_FALSE(source.empty()) << QUORIN_DISSECTOR;
  // An empty optional is unequal to any number, so a missing local fails here too.
  EXPECT_EQ(LocalNumber(source, "PROGRAM"), QUORIN_RPC_PROG);
  EXPECT_EQ(LocalNumber(source, "VERSION"), QUORIN_RPC_VERS);
}

TEST(DissectorTablesTest, ProceduresAndCommandsAreTheHeadersLists) {
  // The header's list macro expands to one {number, name} pair per entry. Comparing whole maps
  // catches missing, extra and renamed entries alike.
  const NameTable procedures = {
#define QUORIN_TEST_PROCEDURE(procedure, name) {procedure, name},
      QUORIN_RPC_PROCEDURE_MAP(QUORIN_TEST_PROCEDURE)
#undef QUORIN_TEST_PROCEDURE
  };
  const NameTable commands = {
#define QUORIN_TEST_COMMAND(enumerator, code, operation, serviceName) {enumerator, operation},
      QUORIN_COMMAND_MAP(QUORIN_TEST_COMMAND)
#undef QUORIN_TEST_COMMAND
  };
  const std::string source = DissectorSource();
  EXPECT_EQ(LocalTable(source, "procedures"), procedures);
  EXPECT_EQ(LocalTable(source, "commands"), commands);
}

TEST(SchemeListsTest, CountFromZeroWithoutGaps) {
  const std::vector<uint32_t> lists[] = {
#define QUORIN_TEST_NUMBER(enumerator, number, name) number,
      {QUORIN_SIGN_SCHEME_MAP(QUORIN_TEST_NUMBER)},
      {QUORIN_ENCRYPTION_SCHEME_MAP(QUORIN_TEST_NUMBER)},
      {QUORIN_AES_MODE_MAP(QUORIN_TEST_NUMBER)},
      {QUORIN_STARFISH_MODE_MAP(QUORIN_TEST_NUMBER)},
      {QUORIN_IDENTIFIER_MAP(QUORIN_TEST_NUMBER)},
#undef QUORIN_TEST_NUMBER
  };
  const size_t counts[] = {QUORIN_SIGN_SCHEME_COUNT, QUORIN_ENCRYPTION_SCHEME_COUNT,
                           QUORIN_AES_MODE_COUNT, QUORIN_STARFISH_MODE_COUNT,
                           QUORIN_IDENTIFIER_COUNT};
  for (size_t list = 0; list < std::size(lists); ++list) {
    ASSERT_EQ(lists[list].size(), counts[list]) << "list " << list;
    for (size_t i = 0; i < lists[list].size(); ++i) {
      EXPECT_EQ(lists[list][i], i) << "list " << list;
    }
  }
}

}  // namespace
}  // namespace quorin::interop
