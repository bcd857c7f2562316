/*
 * A tree of values is turned into one line of JSON or into indented text. For text, AppendText
 * sends arrays and objects to their own functions, which call it again for nested values with the
 * indent raised by two; all of them append to one string.
 */
#include "json.h"

#include <utility>

namespace quorin_tool {

namespace {

std::string TextKey(std::string key) {
  for (char& c : key) {
    if (c == '_') {
      c = ' ';
    }
  }
  return key;
}

bool IsContainer(const Value& value) { return value.is_array() || value.is_object(); }

// Strings go out without quotes or escapes; null shows as "-".
std::string ScalarText(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "-";
    case Value::value_t::boolean:
      return value.get<bool>() ? "yes" : "no";
    case Value::value_t::string:
      return value.get_ref<const std::string&>();
    default:
      return ToJson(value);  // numbers, as JSON writes them
  }
}

void AppendText(const Value& value, std::string& out, int indent);

void AppendArray(const Value& items, std::string& out, int indent) {
  std::string margin(static_cast<size_t>(indent), ' ');
  if (items.empty()) {
    out += margin + "(none)\n";
  }
  // A container item starts on the line of its "- " mark.
  for (const Value& item : items) {
    std::string text;
    AppendText(item, text, indent + 2);
    // A nested container's text already starts with its own indent, which the mark replaces. At
    // indent 0 the item {"a":1,"b":2} is rendered as "  a: 1" and "  b: 2"; dropping the first two
    // characters and adding the mark gives "- a: 1" and "  b: 2".
    size_t skip = IsContainer(item) ? margin.size() + 2 : 0;
    out += margin + "- " + text.substr(skip);
  }
}

void AppendObject(const Value& members, std::string& out, int indent) {
  std::string margin(static_cast<size_t>(indent), ' ');
  for (const auto& [key, value] : members.items()) {
    out += margin + TextKey(key) + ":";
    if (IsContainer(value)) {
      // An empty object adds nothing after this, so its key stands alone on the line; an empty
      // array shows "(none)" below it.
      out += "\n";
      AppendText(value, out, indent + 2);
    } else {
      out += " " + ScalarText(value) + "\n";
    }
  }
}

// Scalars are written in place; containers start on the next line, one level deeper.
void AppendText(const Value& value, std::string& out, int indent) {
  if (value.is_array()) {
    AppendArray(value, out, indent);
  } else if (value.is_object()) {
    AppendObject(value, out, indent);
  } else {
    out += ScalarText(value) + "\n";
  }
}

}  // namespace

std::string ToJson(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string ToText(const Value& value) {
  std::string out;
  AppendText(value, out, 0);
  return out;
}

Value WithFirst(const std::string& name, Value value, const Value& object) {
  Value result = {{name, std::move(value)}};
  if (object.is_object()) {
    // A member of object with the same name replaces the value but keeps the first place. An
    // object that is not a JSON object, such as null, adds nothing.
    result.update(object);
  }
  return result;
}

}  // namespace quorin_tool
