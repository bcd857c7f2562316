// The results of a subcommand as one tree: written as JSON for scripts (--json) and as indented
// "key: value" lines for people, so that both always show the same facts.
#ifndef QUORIN_TOOLS_QUORIN_JSON_H_
#define QUORIN_TOOLS_QUORIN_JSON_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorin_tool {

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // in the order given, which is the order shown

  Value() : value_(nullptr) {}
  Value(bool value) : value_(value) {}
  Value(int64_t value) : value_(value) {}
  Value(int32_t value) : value_(int64_t{value}) {}
  Value(uint32_t value) : value_(int64_t{value}) {}
  Value(uint64_t value) : value_(static_cast<int64_t>(value)) {}
  Value(const char* value) : value_(std::string(value)) {}
  Value(std::string value) : value_(std::move(value)) {}
  Value(Array value) : value_(std::move(value)) {}
  Value(Object value) : value_(std::move(value)) {}

  // One line of JSON (RFC 8259), strings escaped, no trailing line feed.
  std::string ToJson() const;

  // Lines for people: an object gives "key: value" per member (underscores of the key shown as
  // spaces), nested objects and arrays indented by two spaces, array items marked "- ".
  std::string ToText() const;

  bool IsContainer() const;

 private:
  void AppendJson(std::string& out) const;
  void AppendText(std::string& out, int indent) const;

  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object> value_;
};

// JsonQuote gives a JSON string literal for text (which the tool treats as UTF-8; control
// characters are escaped).
std::string JsonQuote(const std::string& text);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_JSON_H_
