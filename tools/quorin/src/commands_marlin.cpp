// The Marlin client's identifiers.
#include <array>
#include <memory>
#include <string>

#include "library.h"
#include "marlin_quorin_api.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

struct Identifier {
  const char* name;
  uint32_t selector;
  bool text;  // shown as UTF-8 text rather than hex
};

constexpr std::array<Identifier, 3> kIdentifiers = {{
    {"node", 0, true},
    {"device", 1, false},
    {"serial", 2, false},
}};

Report MarlinId(const std::string& which) {
  Session session(SessionFamily::kKeys);
  Value fields = Value::object();
  for (const Identifier& identifier : kIdentifiers) {
    if (which != "all" && which != identifier.name) {
      continue;
    }
    ByteBufferPtr value = NewByteBuffer();
    Call("Marlin_quorin_GetIdentifier", [&] {
      return Marlin_quorin_GetIdentifier(session.id(), identifier.selector, value.get());
    });
    Bytes bytes = ToBytes(*value);
    fields[identifier.name] = identifier.text ? AsText(bytes) : HexEncode(bytes);
  }
  session.Close();
  return {.fields = std::move(fields)};
}

}  // namespace

void AddMarlinCommands(Registry& registry) {
  auto which = std::make_shared<std::string>("all");
  CLI::App* command = registry.Add(
      "marlin-id",
      "Show the Marlin identifiers: the node identifier, the device (SHA-1 of the device "
      "public key) and the serial",
      "  quorin marlin-id\n"
      "  quorin marlin-id --which node --json\n",
      [which](const CommonOptions&) { return MarlinId(*which); });
  command->add_option("--which", *which, "all, node, device or serial")
      ->check(CLI::IsMember({"all", "node", "device", "serial"}))
      ->capture_default_str();
}

}  // namespace quorin_tool
