// The service itself: is it there, which version, do its self-tests pass; and the domain
// whitelist, which the library reads from system properties.
#include "commands/service.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "errors.h"
#include "library.h"
#include "quorin_api.h"
#include "quorin_rpc.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

std::string VersionText(uint32_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", version);
  return text;
}

Report Ping(const CommonOptions&) {
  int32_t answered;
  auto start = std::chrono::steady_clock::now();
  {
    StartingOperation("quorin_RpcNull");
    answered = quorin_RpcNull();
  }
  if (Verbosity() > 0) {
    ReportCall("quorin_RpcNull", answered == 1 ? "answered" : "failed",
               std::chrono::steady_clock::now() - start);
  }
  if (answered != 1) {
    throw NoAnswerError("the service did not answer (quorin_RpcNull returned " +
                        std::to_string(answered) + ")");
  }
  return {.fields = {{"answered", true}}, .text = "the service answers\n"};
}

// The library hands back the list but not its length, so only its first entry, which a list that
// is not null always has, can be shown.
Report Versions(const CommonOptions&) {
  uint32_t current = 0;
  const uint32_t* versions;
  {
    StartingOperation("quorin_RpcGetVersions");
    versions = quorin_RpcGetVersions(&current);
  }
  if (versions == nullptr) {
    throw NoAnswerError("the service sent no versions");
  }
  return {.fields = {{"program", VersionText(QUORIN_RPC_PROG)},
                     {"first_version", VersionText(versions[0])},
                     {"current_version", VersionText(current)}}};
}

Report Verify(const CommonOptions&) {
  VerifyList list{};
  Call("quorin_verify", [&] { return quorin_verify(&list); });
  Value tests = Value::array();
  std::string text;
  int failures = 0;
  for (int32_t i = 0; i < list.count; ++i) {
    const VerifyEntry& entry = list.entries[i];
    bool passed = entry.value1 == 1;
    failures += passed ? 0 : 1;
    tests.push_back(
        Value{{"name", entry.name}, {"passed", passed}, {"vectors", uint32_t{entry.value2}}});
    char line[96];
    std::snprintf(line, sizeof line, "  %-6s  %-29s  %u vector%s\n", passed ? "passed" : "FAILED",
                  entry.name, unsigned{entry.value2}, entry.value2 == 1 ? "" : "s");
    text += line;
  }
  text = "self-tests of the service: " + std::to_string(list.count - failures) + " of " +
         std::to_string(list.count) + " passed\n" + text;
  return {.fields = {{"tests", std::move(tests)}, {"failures", failures}},
          .text = std::move(text),
          .failed = failures > 0};
}

Report Whitelist(const CommonOptions&) {
  ListPtr list = NewList();
  Call("Tavo_quorin_GetWhiteList", [&] { return Tavo_quorin_GetWhiteList(list.get()); });
  Value domains = Value::array();
  for (const Bytes& domain : ToBytesList(*list)) {
    domains.push_back(AsText(domain));
  }
  return {.fields = {{"domains", std::move(domains)}}};
}

}  // namespace

void AddServiceCommands(Registry& registry) {
  registry.Add("ping", "Check that the service answers (RPC procedure 0)",
               "  quorin ping\n"
               "  quorin ping --service unix:/run/user/1000/quorind.sock\n",
               Ping);
  registry.Add("versions",
               "Show the program versions that the service speaks (procedure 0xFFFFFFFF)",
               "  quorin versions\n"
               "  quorin versions --json\n",
               Versions);
  registry.Add("verify",
               "Run the service's self-test table (command 0); exit 1 when a test did not pass",
               "  quorin verify\n"
               "  quorin verify --json | jq '.tests[] | select(.passed | not)'\n",
               Verify);
  registry.Add("whitelist",
               "List the whitelisted domains (system properties ro.drm.whitelist.*; on a host, "
               "the file that $QUORIN_PROPERTIES names)",
               "  quorin whitelist\n"
               "  QUORIN_PROPERTIES=device.prop quorin whitelist --json\n",
               Whitelist, ServiceUse::kLocal);
}

}  // namespace quorin_tool
