// The product library exports exactly its documented functions: all of them and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace quorin::test {
namespace {

// Takes each line whole as a name, except empty lines and those starting with '#', so a stray
// space would make a different name. A file that cannot be opened gives an empty set.
std::set<std::string> DocumentedFunctions() {
  std::set<std::string> names;
  std::ifstream in(QUORIN_EXPORTS_FILE);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') {
      names.insert(line);
    }
  }
  return names;
}

// The defined symbols of the library's dynamic symbol table.
std::set<std::string> ExportedSymbols() {
  const std::string command =
      std::string("nm -D --defined-only --format=posix ") + QUORIN_LIBRARY_FILE;
  // pclose runs when the pointer goes out of scope, but not when popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  char name[512];
  char type = 0;
  // Width 511 leaves room in name for the terminating zero. The rest of the line is read but not
  // counted, hence 2.
  while (pipe != nullptr && std::fscanf(pipe.get(), "%511s %c%*[^\n]", name, &type) == 2) {
    names.insert(name);
  }
  return names;
}

TEST(Exports, NothingUndocumentedIsExported) {
  const std::set<std::string> documented = DocumentedFunctions();
  const std::set<std::string> exported = ExportedSymbols();
  // Without this, a failed nm would leave the loop nothing to check and the test would pass.
  ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << QUORIN_LIBRARY_FILE;
  for (const std::string& name : exported) {
    EXPECT_TRUE(documented.count(name)) << name << " is exported but not documented";
  }
}

TEST(Exports, EveryDocumentedFunctionIsExported) {
  const std::set<std::string> exported = ExportedSymbols();
  for (const std::string& name : DocumentedFunctions()) {
    EXPECT_TRUE(exported.count(name)) << name << " is documented but not exported";
  }
}

}  // namespace
}  // namespace quorin::test
