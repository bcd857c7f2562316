/*
 * Builds the lists of named cases, each a name and a closure that connects a driver only when it
 * is called, so listing the cases opens no connection. One list crosses clients, sockets and
 * sizes; the other crosses two clients, two sockets and two single calls.
 */
#include "cases.h"

namespace quorin_bench {

std::vector<Case> Cases(const Services& services) {
  std::vector<Case> cases;
  for (const bool kib : {false, true}) {
    for (const bool tcp : {false, true}) {
      const std::string suffix = std::string(tcp ? "/tcp" : "/unix") + (kib ? "/1KiB" : "/small");
      const std::string raw = tcp ? services.rawTcp : services.rawUnix;
      const std::string tirpc = tcp ? services.tirpcTcp : services.tirpcUnix;
      // The closures capture by copy because the address strings are locals of the loop body and
      // the returned cases outlive them.
      cases.push_back({"raw" + suffix, [=] { return MakeRawDriver(raw, kib); }});
      cases.push_back({"tirpc" + suffix, [=] { return MakeTirpcDriver(tirpc, kib); }});
      cases.push_back({"bare" + suffix, [=] { return MakeBareDriver(tirpc, kib); }});
      cases.push_back({"ours" + suffix, [=] { return MakeOurDriver(tirpc, kib); }});
      const std::string quorind = tcp ? services.quorindTcp : services.quorindUnix;
      // An empty address adds no case: 4 socket and size pairs give 16 cases without quorind, 24
      // with both of its addresses.
      if (!quorind.empty()) {
        cases.push_back({"bare@quorind" + suffix, [=] { return MakeBareDriver(quorind, kib); }});
        cases.push_back({"ours@quorind" + suffix, [=] { return MakeOurDriver(quorind, kib); }});
      }
    }
  }
  return cases;
}

std::vector<Case> SingleCallCases(const Services& services) {
  std::vector<Case> cases;
  for (const SingleCall call : {SingleCall::kFreeOfNothing, SingleCall::kKiBWrite}) {
    for (const bool tcp : {false, true}) {
      const std::string suffix = std::string(tcp ? "/tcp" : "/unix") +
                                 (call == SingleCall::kFreeOfNothing ? "/free0" : "/write1KiB");
      const std::string tirpc = tcp ? services.tirpcTcp : services.tirpcUnix;
      cases.push_back({"tirpc" + suffix, [=] { return MakeTirpcSingleCallDriver(tirpc, call); }});
      cases.push_back({"ours" + suffix, [=] { return MakeOurSingleCallDriver(tirpc, call); }});
    }
  }
  return cases;
}

}  // namespace quorin_bench
