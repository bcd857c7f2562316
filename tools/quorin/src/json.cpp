#include "json.h"

#include <cstdio>

namespace quorin_tool {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string TextKey(std::string key) {
  for (char& c : key) {
    if (c == '_') {
      c = ' ';
    }
  }
  return key;
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    out += escaped;
  } else {
    out.push_back(c);
  }
}

// Length of the well-formed UTF-8 sequence at text[at] (RFC 3629), or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) {
    return 0;
  }
  // The second byte's range also excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (size_t i = at + 2; i < at + length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Bytes that are not UTF-8 (a log line cut mid-character, say) become U+FFFD, so that the output
// stays valid JSON whatever the service or the log holds.
std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      AppendEscaped(out, text[at++]);
      continue;
    }
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  out.push_back('"');
  return out;
}

std::string Value::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

std::string Value::ToText() const {
  std::string out;
  AppendText(out, 0);
  return out;
}

bool Value::IsContainer() const {
  return std::holds_alternative<Array>(value_) || std::holds_alternative<Object>(value_);
}

void Value::AppendJson(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { out += "null"; },
                 [&](bool value) { out += value ? "true" : "false"; },
                 [&](int64_t value) { out += std::to_string(value); },
                 [&](const std::string& value) { out += JsonQuote(value); },
                 [&](const Array& items) {
                   out.push_back('[');
                   for (size_t i = 0; i < items.size(); ++i) {
                     out += i == 0 ? "" : ",";
                     items[i].AppendJson(out);
                   }
                   out.push_back(']');
                 },
                 [&](const Object& members) {
                   out.push_back('{');
                   for (size_t i = 0; i < members.size(); ++i) {
                     out += i == 0 ? "" : ",";
                     out += JsonQuote(members[i].first) + ":";
                     members[i].second.AppendJson(out);
                   }
                   out.push_back('}');
                 },
             },
             value_);
}

// Scalars are written in place; containers start on the next line, one level deeper.
void Value::AppendText(std::string& out, int indent) const {
  std::string margin(static_cast<size_t>(indent), ' ');
  std::visit(Overloaded{
                 [&](std::nullptr_t) { out += "-\n"; },
                 [&](bool value) { out += value ? "yes\n" : "no\n"; },
                 [&](int64_t value) { out += std::to_string(value) + "\n"; },
                 [&](const std::string& value) { out += value + "\n"; },
                 [&](const Array& items) {
                   if (items.empty()) {
                     out += margin + "(none)\n";
                   }
                   // A container item starts on the line of its "- " mark.
                   for (const Value& item : items) {
                     std::string text;
                     item.AppendText(text, indent + 2);
                     size_t skip = item.IsContainer() ? margin.size() + 2 : 0;
                     out += margin + "- " + text.substr(skip);
                   }
                 },
                 [&](const Object& members) {
                   for (const auto& [key, value] : members) {
                     out += margin + TextKey(key) + ":";
                     if (value.IsContainer()) {
                       out += "\n";
                       value.AppendText(out, indent + 2);
                     } else {
                       out += " ";
                       value.AppendText(out, indent);
                     }
                   }
                 },
             },
             value_);
}

}  // namespace quorin_tool
