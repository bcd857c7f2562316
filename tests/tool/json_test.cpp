// Results as JSON for scripts and as text for people.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorin_tool::Value;

// The keys are not in alphabetical order, so the expected text also proves that insertion order is
// kept. 4000000000 is above the largest int32_t, 2147483647, and would come out negative if it
// were stored as signed.
TEST(JsonTest, WritesEveryKindInOrder) {
  Value value = {
      {"ok", true},
      {"count", int32_t{-2}},
      {"size", uint32_t{4000000000u}},
      {"name", "device"},
      {"none", nullptr},
      {"items", Value::array({"a", Value{{"x", false}}})},
      {"empty", Value::array()},
  };
  EXPECT_EQ(quorin_tool::ToJson(value),
            R"({"ok":true,"count":-2,"size":4000000000,"name":"device","none":null,)"
            R"("items":["a",{"x":false}],"empty":[]})");
  // The new key has to come before those already in the object, not after them.
  EXPECT_EQ(quorin_tool::ToJson(quorin_tool::WithFirst("first", 1, {{"then", 2}})),
            R"({"first":1,"then":2})");
}

// Text that is not UTF-8 becomes U+FFFD, one for each byte that cannot start or continue a
// character.
TEST(JsonTest, EscapesQuotesControlsAndBytesThatAreNotUtf8) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string json;
  };
  // Valid sequences of two, three and four bytes pass through unescaped. In the invalid rows the
  // count of replacements matters: after 0xED the byte 0xA0 is not allowed, so the surrogate's
  // three bytes fail one by one and give three replacements, and 0xF4 0x90 0x80 0x80 gives four.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"cut \xc3", "\"cut " + replacement + "\""},
      {"lone \x80 continuation", "\"lone " + replacement + " continuation\""},
      {"overlong \xc0\xaf", "\"overlong " + replacement + replacement + "\""},
      {"surrogate \xed\xa0\x80", "\"surrogate " + replacement + replacement + replacement + "\""},
      {"too high \xf4\x90\x80\x80",
       "\"too high " + replacement + replacement + replacement + replacement + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quorin_tool::ToJson(c.text), c.json);
  }
}

// An underscore in a key becomes a space, true becomes "yes" and an empty array becomes "(none)".
// The first entry of an object or array inside a list shares the line of its dash, and later
// entries are indented to line up with it.
TEST(JsonTest, TextIndentsNestedValuesAndSpellsKeysWithSpaces) {
  Value value = {
      {"device_ids", Value::array({"aa", "bb"})},
      {"session", uint32_t{7}},
      {"tests", Value::array({Value{{"name", "aes"}, {"passed", true}}})},
      {"nested", Value::array({Value::array({"x", "y"})})},
      {"none_here", Value::array()},
  };
  EXPECT_EQ(quorin_tool::ToText(value),
            "device ids:\n"
            "  - aa\n"
            "  - bb\n"
            "session: 7\n"
            "tests:\n"
            "  - name: aes\n"
            "    passed: yes\n"
            "nested:\n"
            "  - - x\n"
            "    - y\n"
            "none here:\n"
            "  (none)\n");
}

}  // namespace
