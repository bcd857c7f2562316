// The results of a subcommand as one tree: written as JSON for scripts (--json) and as indented
// "key: value" lines for people, so that both always show the same facts.
#ifndef QUORIN_TOOLS_QUORIN_JSON_H_
#define QUORIN_TOOLS_QUORIN_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

namespace quorin_tool {

// Objects keep their members in the order given, which is the order shown.
using Value = nlohmann::ordered_json;

// One line of JSON (RFC 8259), no trailing line feed. Text is taken as UTF-8: bytes that are not
// UTF-8 (a log line cut mid-character, say) become U+FFFD, so that the output stays valid JSON
// whatever the service or the log holds.
std::string ToJson(const Value& value);

// Lines for people: an object gives "key: value" per member (underscores of the key shown as
// spaces), nested objects and arrays indented by two spaces, array items marked "- ".
std::string ToText(const Value& value);

// WithFirst gives object with name: value put before its members.
Value WithFirst(const std::string& name, Value value, const Value& object);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_JSON_H_
