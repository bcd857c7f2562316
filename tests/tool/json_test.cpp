// Results as JSON for scripts and as text for people.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorin_tool::Value;

TEST(JsonTest, WritesEveryKindInOrder) {
  Value value = Value::Object{
      {"ok", true},
      {"count", int32_t{-2}},
      {"size", uint32_t{4000000000u}},
      {"name", "device"},
      {"none", Value()},
      {"items", Value::Array{"a", Value::Object{{"x", false}}}},
      {"empty", Value::Array{}},
  };
  EXPECT_EQ(value.ToJson(),
            R"({"ok":true,"count":-2,"size":4000000000,"name":"device","none":null,)"
            R"("items":["a",{"x":false}],"empty":[]})");
}

TEST(JsonTest, EscapesQuotesControlsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"cut \xc3", R"("cut \ufffd")"},
      {"lone \x80 continuation", R"("lone \ufffd continuation")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"too high \xf4\x90\x80\x80", R"("too high \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quorin_tool::JsonQuote(c.text), c.json);
  }
}

TEST(JsonTest, TextIndentsNestedValuesAndSpellsKeysWithSpaces) {
  Value value = Value::Object{
      {"device_ids", Value::Array{"aa", "bb"}},
      {"session", uint32_t{7}},
      {"tests", Value::Array{Value::Object{{"name", "aes"}, {"passed", true}}}},
      {"nested", Value::Array{Value::Array{"x", "y"}}},
      {"none_here", Value::Array{}},
  };
  EXPECT_EQ(value.ToText(),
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
