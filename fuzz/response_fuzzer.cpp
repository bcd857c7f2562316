// Every operation of every family against a scripted service whose answers come from the input:
// statuses, response bytes, short and long reads, failed items, rejected replies. Whatever it
// answers, an operation returns a documented status or the service's own, leaves the caller's
// records well-formed, and leaks nothing once they are freed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "common_quorin_api.h"
#include "marlin_quorin_api.h"
#include "platform_double.h"
#include "quorin_api.h"
#include "quorin_rpc.h"

namespace {

using quorin::test::Bytes;
using quorin::test::CommandReply;
using quorin::test::Faults;
using quorin::test::PlatformDouble;

// One fuzz input drives both sides of the library: the same provider picks an operation and its
// arguments, and then, while that operation runs, supplies the service's status and response
// bytes. LLVMFuzzerTestOneInput resets the shared platform double, registers the scripted answers,
// and runs up to four steps. A step injects faults, makes new result records, calls one entry of
// the operation table and checks its status; the records check themselves when they go out of
// scope. The statuses given by the scripted service are shared state: the reply handlers append to
// them and the status check reads them, so they must be cleared before a new input starts. The
// table below keeps just the first column of the command map.
constexpr uint32_t kCommandCodes[] = {
#define QUORIN_FUZZ_CODE(enumerator, code, operation, serviceName) enumerator,
    QUORIN_COMMAND_MAP(QUORIN_FUZZ_CODE)
#undef QUORIN_FUZZ_CODE
};
constexpr size_t kMaxResponse = 6000;
constexpr size_t kMaxArgument = 80;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The statuses that the scripted service gave during one input.
std::vector<int32_t> serviceStatuses;

// Accepts 0 to -3, the library's own statuses, at once; other values must have come from the
// scripted service during this input. For example, -4 passes only if a reply carried -4. The list
// spans the whole input, so a status given in an earlier step is still accepted in a later one.
void CheckStatus(int32_t status) {
  if (status >= -3 && status <= 0) {
    return;
  }
  for (int32_t given : serviceStatuses) {
    if (given == status) {
      return;
    }
  }
  Fail("status neither documented nor the service's");
}

// Touches every byte a record claims, so that the sanitizer sees a record that lies.
void CheckBuffer(const UnsignedCharBuffer* buffer) {
  // A null pointer is well-formed with length 0, the state of a record that was never filled. A
  // positive length with null data is not, nor is a negative length.
  if (buffer->length < 0 || (buffer->length > 0 && buffer->data == nullptr)) {
    Fail("byte buffer");
  }
  // Being volatile, the sum forces the reads to take place; without it the optimizer could drop
  // the loop, and the sanitizer would see no access. The value itself is unused, so it does not
  // matter that it wraps.
  volatile unsigned char sum = 0;
  for (int32_t i = 0; i < buffer->length; ++i) {
    sum = sum + buffer->data[i];
  }
}

void CheckList(const BufferList* list) {
  if (list->count < 0 || (list->count > 0 && list->items == nullptr)) {
    Fail("list");
  }
  // The entries lie inside the list's own array, so they are checked in place. An entry of length
  // 0 is fine.
  for (int32_t i = 0; i < list->count; ++i) {
    CheckBuffer(&list->items[i]);
  }
}

// Caller-owned records for one operation, checked and released whatever happened.
struct Records {
  UnsignedCharBuffer* first = nullptr;
  UnsignedCharBuffer* second = nullptr;
  BufferList* list = nullptr;

  Records() {
    // The two families are mixed on purpose: second comes from the Tavo side, and the list is made
    // by the Util side but released by the Tavo side. This holds the library to its promise that
    // either family may release the other's records.
    if (Util_quorin_UnsignedCharBufferAlloc(&first) != 0 ||
        Tavo_quorin_UnsignedCharBufferAlloc(&second) != 0 || Util_quorin_ListAlloc(&list) != 0) {
      Fail("record allocation");
    }
  }
  ~Records() {
    // The checks must come before the releases, since they read the memory that the releases give
    // back. They run after failed operations too, because a failure must also leave the records
    // well-formed.
    CheckBuffer(first);
    CheckBuffer(second);
    CheckList(list);
    Util_quorin_UnsignedCharBufferFree(first);
    Tavo_quorin_UnsignedCharBufferFree(second);
    Tavo_quorin_ListFree(list);
  }
};

// A byte-string argument: mostly well-formed, sometimes null, empty or negative.
struct ByteString {
  Bytes bytes;
  const unsigned char* data;
  int32_t length;

  explicit ByteString(FuzzedDataProvider& in)
      : bytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, kMaxArgument))) {
    // ConsumeBytes gives fewer bytes than asked when the input runs out, so the vector can be
    // empty despite the lower bound of 1. The pointer is then null and the length 0.
    data = bytes.empty() ? nullptr : bytes.data();
    length = static_cast<int32_t>(bytes.size());
    // Three of the 16 values spoil the argument: 0 keeps the length but nulls the pointer, 1 keeps
    // the pointer with length 0, and 2 makes the length negative. The other 13 leave it as drawn.
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 0:
        data = nullptr;
        break;
      case 1:
        length = 0;
        break;
      case 2:
        // Drawing 1 to INT32_MAX and then negating keeps the result strictly negative and cannot
        // overflow; INT32_MIN is the one negative value not reached.
        length = -in.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
        break;
      default:
        break;
    }
  }
};

uint32_t Session(FuzzedDataProvider& in) {
  // One draw in eight gives 0, which the operations do not allow as a session. The others give 1
  // to 9 without opening anything first, as the service is scripted and keeps no sessions here.
  return in.ConsumeIntegralInRange(0, 7) == 0 ? 0 : in.ConsumeIntegralInRange<uint32_t>(1, 9);
}

// Every command answers from the input; faults land on the next calls of chosen procedures.
void ScriptService(PlatformDouble& platform, FuzzedDataProvider& in) {
  for (const uint32_t code : kCommandCodes) {
    // The handler draws its answer when the command arrives, not at registration, so reply bytes
    // follow the operation's arguments in the input. It holds a reference to the provider, a local
    // of LLVMFuzzerTestOneInput, and so must not run after that function returns.
    platform.OnCommand(code, [&in](const Bytes&) {
      CommandReply reply;
      reply.status = in.ConsumeIntegralInRange(0, 3) != 0 ? 0 : in.ConsumeIntegral<int32_t>();
      // The status is recorded before the library sees it, so that CheckStatus can recognise it
      // when the operation passes it on. Response bytes are drawn independently of it, so a
      // failure may carry data as well.
      serviceStatuses.push_back(reply.status);
      if (in.ConsumeBool()) {
        reply.response =
            in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxResponse));
      }
      return reply;
    });
  }
}

// Faults that the library must survive. Lookup and finish failures are left out: the stubs end
// the process on those by design.
void InjectFaults(PlatformDouble& platform, FuzzedDataProvider& in) {
  static constexpr uint32_t kProcedures[] = {
      QUORIN_RPC_PROC_BUFFER_ALLOC, QUORIN_RPC_PROC_BUFFER_FREE, QUORIN_RPC_PROC_BUFFER_READ,
      QUORIN_RPC_PROC_BUFFER_WRITE, QUORIN_RPC_PROC_CALL,        QUORIN_RPC_PROC_GET_VERSIONS,
      quorin::test::kAnyProcedure};
  // Going on needs a draw of 0, one in four, so most steps inject nothing. An exhausted provider
  // also yields 0, and then the cap of three ends the loop.
  for (int i = 0; i < 3 && in.ConsumeIntegralInRange(0, 3) == 0; ++i) {
    Faults faults;
    faults.callStartFails = in.ConsumeIntegralInRange(0, 7) == 0;
    faults.failSend = in.ConsumeIntegralInRange(-1, 4);
    faults.failReceive = in.ConsumeIntegralInRange(-1, 4);
    faults.sendCallFailures = in.ConsumeIntegralInRange(0, 6);
    // The reject detail and, below, the read count are assigned only when chosen. Otherwise they
    // keep the defaults of Faults, since 0 is itself among the values drawn.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      faults.rejectDetail = in.ConsumeIntegralInRange<uint32_t>(0, 1);
    }
    faults.acceptStatus = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<uint32_t>() : 0;
    if (in.ConsumeBool()) {
      faults.readCount = in.ConsumeIntegralInRange<uint32_t>(0, 2048);
    }
    platform.Inject(in.PickValueInArray(kProcedures), faults);
  }
}

using Operation = std::function<int32_t(FuzzedDataProvider&, Records&)>;

// The table is built once and its lambdas capture nothing, so no input leaves state in it. The
// caller draws an index bounded by the table's size, so adding, removing or moving an entry makes
// saved inputs select other operations.
const std::vector<Operation>& Operations() {
  using In = FuzzedDataProvider;
  static const std::vector<Operation> operations = {
      [](In& in, Records&) {
        uint32_t session = 0;
        return Tavo_quorin_SessionOpen(in.ConsumeIntegral<uint32_t>(), &session);
      },
      [](In& in, Records&) { return Tavo_quorin_SessionClose(Session(in)); },
      [](In& in, Records& r) { return Tavo_quorin_GetDeviceIDs(Session(in), r.list); },
      [](In& in, Records& r) {
        ByteString a(in);
        return Tavo_quorin_GetDeviceCertChain(Session(in), a.data, a.length, r.list);
      },
      [](In& in, Records& r) { return Tavo_quorin_GetRIAuthorityIDs(Session(in), r.list); },
      [](In& in, Records& r) {
        ByteString a(in);
        return Tavo_quorin_GetRootCertificate(Session(in), a.data, a.length, r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in);
        return Tavo_quorin_Sign(Session(in), a.data, a.length, b.data, b.length, r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in);
        return Tavo_quorin_GetMACandREK(Session(in), in.ConsumeIntegral<uint32_t>(), a.data,
                                        a.length, b.data, b.length, r.first, r.second);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in), c(in);
        return Tavo_quorin_GetCEKandKMAC(Session(in), in.ConsumeIntegral<uint32_t>(), a.data,
                                         a.length, b.data, b.length, c.data, c.length, r.first,
                                         r.second);
      },
      [](In&, Records&) {
        VerifyList list;
        // The fill has no zero byte, so a NUL found in a name was written by the library. A count
        // left unwritten would consist of 0x5A bytes and exceed 16, failing the check below. That
        // check also bounds the loop over the entries.
        std::memset(&list, 0x5A, sizeof list);
        const int32_t status = quorin_verify(&list);
        if (status == 0 && (list.count < 0 || list.count > 16)) {
          Fail("verify count");
        }
        for (int32_t i = 0; status == 0 && i < list.count; ++i) {
          if (std::memchr(list.entries[i].name, 0, sizeof list.entries[i].name) == nullptr) {
            Fail("verify name without NUL");
          }
        }
        return status;
      },
      [](In& in, Records&) {
        uint32_t session = 0;
        return Quorin_SessionOpen(in.ConsumeIntegral<uint32_t>(), &session);
      },
      [](In& in, Records&) { return Quorin_SessionClose(Session(in)); },
      [](In& in, Records&) {
        ByteString a(in), b(in);
        return Quorin_InitAESKey(Session(in), a.data, a.length, b.data, b.length);
      },
      [](In& in, Records&) {
        ByteString a(in), b(in);
        return Quorin_InitRSAKey(Session(in), a.data, a.length, b.data, b.length);
      },
      [](In& in, Records&) {
        ByteString a(in), b(in), c(in);
        // The count may be zero or negative here, though the operation requires one above 0, so
        // its argument check is exercised too.
        return Quorin_InitAppUniqueKey(Session(in), a.data, a.length, b.data, b.length,
                                       in.ConsumeIntegral<int32_t>(), c.data, c.length);
      },
      [](In& in, Records&) {
        ByteString a(in);
        Quorin_CleanupSessionKey(Session(in), a.data, a.length);
        // The operation returns nothing, so 0 stands in as a status that CheckStatus accepts.
        return 0;
      },
      [](In& in, Records&) {
        ByteString a(in);
        return Quorin_SetEncodingParameter(Session(in), a.data, a.length);
      },
      [](In& in, Records&) {
        return Quorin_SetEncryptionAlgorithm(Session(in),
                                             in.ConsumeIntegralInRange<uint32_t>(0, 5));
      },
      [](In& in, Records&) {
        return Quorin_SetSignAlgorithm(Session(in), in.ConsumeIntegralInRange<uint32_t>(0, 3));
      },
      [](In& in, Records&) {
        ByteString a(in), b(in), c(in);
        return Quorin_ImportRSAEncryptedKey(Session(in), a.data, a.length, b.data, b.length, c.data,
                                            c.length);
      },
      [](In& in, Records&) {
        ByteString a(in), b(in), c(in), d(in), e(in);
        return Quorin_ImportAESEncryptedKey(Session(in), a.data, a.length, b.data, b.length, c.data,
                                            c.length, d.data, d.length, e.data, e.length);
      },
      [](In& in, Records& r) {
        ByteString a(in);
        return Quorin_ExportKey(Session(in), r.first, a.data, a.length);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in), c(in);
        // A reply can end between the two results, leaving the first filled and the second not.
        // Both must still be well-formed when the records are checked.
        return Quorin_ExportAESEncryptedKey(Session(in), a.data, a.length, b.data, b.length, c.data,
                                            c.length, r.first, r.second);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in);
        return Quorin_RSA_Sign(Session(in), a.data, a.length, b.data, b.length, r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in);
        return Quorin_RSA_Decrypt(Session(in), a.data, a.length, b.data, b.length, r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in), c(in);
        return Quorin_AES_Encrypt(Session(in), a.data, a.length, b.data, b.length, c.data, c.length,
                                  in.ConsumeIntegralInRange<uint32_t>(0, 2), r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in), c(in);
        return Quorin_AES_Decrypt(Session(in), a.data, a.length, b.data, b.length, c.data, c.length,
                                  in.ConsumeIntegralInRange<uint32_t>(0, 2), r.first);
      },
      [](In& in, Records& r) {
        ByteString a(in);
        return Quorin_GetDeviceCertChain(Session(in), a.data, a.length, r.list);
      },
      [](In& in, Records& r) {
        return Marlin_quorin_GetIdentifier(Session(in), in.ConsumeIntegralInRange<uint32_t>(0, 3),
                                           r.first);
      },
      [](In& in, Records&) {
        ByteString a(in), b(in), c(in), d(in), e(in);
        return Marlin_quorin_ImportStarfishAESEncryptedKey(
            Session(in), in.ConsumeIntegralInRange<int32_t>(-1, 17),
            in.ConsumeIntegralInRange<int32_t>(-1, 3), a.data, a.length, b.data, b.length, c.data,
            c.length, d.data, d.length, e.data, e.length);
      },
      [](In& in, Records& r) {
        ByteString a(in), b(in), c(in), d(in);
        return Marlin_quorin_starfish_AES_Decrypt(
            Session(in), in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(), a.data,
            a.length, b.data, b.length, c.data, c.length, d.data, d.length, r.first);
      },
      [](In& in, Records&) {
        uint32_t value = 0;
        uint32_t* versions = quorin_RpcGetVersions(in.ConsumeBool() ? &value : nullptr);
        (void)versions;
        return 0;
      },
      [](In&, Records&) { return quorin_RpcNull() == 1 ? 0 : -1; },
  };
  return operations;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The RPC layer prints its diagnostics on standard output; they are not under test here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  PlatformDouble& platform = PlatformDouble::Get();
  platform.Reset();
  serviceStatuses.clear();
  ScriptService(platform, in);
  platform.SetVersions({1, 2}, 3);
  const auto& operations = Operations();
  for (int step = 0; step < 4 && in.remaining_bytes() > 0; ++step) {
    InjectFaults(platform, in);
    // The records live for one step: they are checked and released at the end of the loop body,
    // after CheckStatus and before the next operation starts with empty ones.
    Records records;
    const auto& operation = operations[in.ConsumeIntegralInRange<size_t>(0, operations.size() - 1)];
    CheckStatus(operation(in, records));
  }
  // The platform double outlives this call, while its handlers refer to the local provider.
  platform.Reset();
  return 0;
}
