/*
 * Implements the clients under measurement behind the Driver interface. Each constructor connects
 * and does the setup that should stay out of the measured loop, such as allocating the 1 KiB
 * buffer on the server; Iterate() then makes two calls. The Make functions at the end build a
 * driver and hand it out only if its ready() holds, so Iterate() can count on a connection and,
 * where it needs one, a nonzero handle. The tirpc drivers share CreateTirpcClient and CallTirpc,
 * while ours go through the quorin_ stubs.
 */
#include "drivers.h"

#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "quorin_rpc.h"
#include "raw_peer.h"
#include "tirpc_server.h"

namespace quorin_bench {

namespace {

using quorin::test::kProgram;
using quorin::test::kVersion;

constexpr unsigned kBufferSize = 1u << 20;
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kSmallSize = 8;

// Record sizes on the wire (record mark included) of the calls the benchmarks make, for the raw
// ping-pong to match: call header 44, reply header 28.
constexpr uint32_t kAllocCall = 48, kAllocReply = 32;
// A free returns no result, so its reply is the 28 bytes of header alone, against 28 + 4 for the
// handle that an alloc returns.
constexpr uint32_t kFreeCall = 48, kFreeReply = 28;
// The call is 44 bytes of header, 12 for handle, length and offset, and 1024 of data: 1080 in all.
constexpr uint32_t kWriteCall = 56 + kKiB, kWriteReply = 32;
// The reply is 28 bytes of header, 4 for the count and 1024 of data: 1056 in all.
constexpr uint32_t kReadCall = 56, kReadReply = 32 + kKiB;

class RawDriver : public Driver {
 public:
  RawDriver(const std::string& address, bool kib) : client_(address), kib_(kib) {}
  bool ready() const { return client_.connected(); }
  bool Iterate() override {
    return kib_ ? client_.Exchange(kWriteCall, kWriteReply) &&
                      client_.Exchange(kReadCall, kReadReply)
                : client_.Exchange(kAllocCall, kAllocReply) &&
                      client_.Exchange(kFreeCall, kFreeReply);
  }

 private:
  RawClient client_;
  bool kib_;
};

struct WriteArgs {
  u_int handle, length, offset;
  const uint8_t* data;
};
struct ReadArgs {
  u_int handle, length, offset;
};
struct ReadResult {
  u_int count;
  uint8_t* destination;
  u_int capacity;
};

// The data goes through xdr_opaque, which writes no length word of its own: the length has already
// gone out as the second argument, and xdr_bytes would add another. The const_cast is there
// because XDR functions take a mutable pointer for both directions; encoding only reads the data.
bool_t XdrWriteArgs(XDR* xdr, WriteArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->length) &&
         xdr_u_int(xdr, &args->offset) &&
         xdr_opaque(xdr, reinterpret_cast<char*>(const_cast<uint8_t*>(args->data)), args->length);
}
bool_t XdrReadArgs(XDR* xdr, ReadArgs* args) {
  return xdr_u_int(xdr, &args->handle) && xdr_u_int(xdr, &args->length) &&
         xdr_u_int(xdr, &args->offset);
}
// The count comes from the reply, so it is compared with the capacity before xdr_opaque writes
// that many bytes to the destination. A larger count fails the decoding, and with it the call.
bool_t XdrReadResult(XDR* xdr, ReadResult* result) {
  return xdr_u_int(xdr, &result->count) && result->count <= result->capacity &&
         xdr_opaque(xdr, reinterpret_cast<char*>(result->destination), result->count);
}
// Decodes the empty result of a free: it consumes nothing and leaves the null result pointer
// alone.
bool_t XdrNothing(XDR*, void*) { return TRUE; }

// clnt_call takes every XDR function as an xdrproc_t. Deducing T here limits the cast to functions
// of the shape bool_t(XDR*, T*), where a bare reinterpret_cast would accept any function.
template <typename T>
xdrproc_t Proc(bool_t (*proc)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(proc);
}

// libtirpc's client as a user would make it: its netconfig "local" for AF_UNIX (not "unix",
// which waits 10 s in libtirpc 1.3.3), "tcp" for TCP, large send and receive sizes, and the
// server's address given (clnt_tp_create would ask rpcbind and takes no sizes).
CLIENT* CreateTirpcClient(const std::string& address) {
  // Big enough for either address family. The netbuf only points at it, so it has to stay in scope
  // until clnt_tli_create has returned.
  sockaddr_storage storage{};
  netbuf target{};
  target.buf = &storage;
  netconfig* config = nullptr;
  if (address.rfind("unix:", 0) == 0) {
    auto& un = reinterpret_cast<sockaddr_un&>(storage);
    un.sun_family = AF_UNIX;
    // Skips the 5 characters of "unix:". Copying at most one byte less than the array, into zeroed
    // storage, keeps the path terminated.
    std::strncpy(un.sun_path, address.c_str() + 5, sizeof un.sun_path - 1);
    target.len = target.maxlen = sizeof un;
    config = getnetconfigent("local");
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    target.len = target.maxlen = sizeof in;
    config = getnetconfigent("tcp");
  }
  if (config == nullptr) {
    return nullptr;
  }
  // With RPC_ANYFD libtirpc opens the socket itself, and clnt_destroy closes it again. The
  // netconfig entry must be released with freenetconfigent whether or not a client was made.
  CLIENT* client =
      clnt_tli_create(RPC_ANYFD, config, &target, kProgram, kVersion, kBufferSize, kBufferSize);
  freenetconfigent(config);
  return client;
}

// One clnt_call, as a user makes it.
bool CallTirpc(CLIENT* client, u_long procedure, xdrproc_t encode, void* args, xdrproc_t decode,
               void* result) {
  const timeval timeout{30, 0};
  return clnt_call(client, procedure, encode, static_cast<char*>(args), decode,
                   static_cast<char*>(result), timeout) == RPC_SUCCESS;
}

class TirpcDriver : public Driver {
 public:
  TirpcDriver(const std::string& address, bool kib)
      : client_(CreateTirpcClient(address)), kib_(kib), data_(kKiB, 0x5A), back_(kKiB) {
    // The 1 KiB case writes and reads one server buffer, allocated here once. A failed call puts
    // the handle back to 0, whatever decoding left in it, so that ready() turns the driver down.
    u_int size = kKiB;
    if (client_ != nullptr && kib_ && !Call(1, Proc(xdr_u_int), &size, Proc(xdr_u_int), &handle_)) {
      handle_ = 0;
    }
  }
  ~TirpcDriver() override {
    if (client_ != nullptr) {
      clnt_destroy(client_);
    }
  }
  bool ready() const { return client_ != nullptr && (!kib_ || handle_ != 0); }
  bool Iterate() override { return kib_ ? WriteAndRead() : AllocAndFree(); }

 private:
  bool Call(u_long procedure, xdrproc_t encode, void* args, xdrproc_t decode, void* result) {
    return CallTirpc(client_, procedure, encode, args, decode, result);
  }
  bool AllocAndFree() {
    u_int size = kSmallSize;
    u_int handle = 0;
    // The order matters: the free runs only after the alloc has filled in a handle, and a handle
    // of 0 counts as a failed alloc.
    return Call(1, Proc(xdr_u_int), &size, Proc(xdr_u_int), &handle) && handle != 0 &&
           Call(2, Proc(xdr_u_int), &handle, Proc(XdrNothing), nullptr);
  }
  bool WriteAndRead() {
    // Writes the whole buffer and reads the same range back. The lengths are checked, not the
    // contents, which would add work to the loop that is no part of the call.
    WriteArgs write{handle_, kKiB, 0, data_.data()};
    u_int stored = 0;
    ReadArgs read{handle_, kKiB, 0};
    ReadResult result{0, back_.data(), kKiB};
    return Call(4, Proc(XdrWriteArgs), &write, Proc(xdr_u_int), &stored) && stored == kKiB &&
           Call(3, Proc(XdrReadArgs), &read, Proc(XdrReadResult), &result) && result.count == kKiB;
  }

  CLIENT* client_;
  bool kib_;
  u_int handle_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> back_;
};

class OurDriver : public Driver {
 public:
  OurDriver(const std::string& address, bool kib) : kib_(kib), data_(kKiB, 0x5A), back_(kKiB) {
    // The stubs take no address, so it is passed through the environment, before the first of them
    // is called. The setting is shared by the whole process.
    setenv("QUORIN_SERVICE", address.c_str(), 1);
    // Made for the small case too, where the handle is not used by Iterate(): a nonzero handle is
    // how ready() knows that the server answered.
    handle_ = quorin_RpcBufferAlloc(kKiB);
  }
  bool ready() const { return handle_ != 0; }
  bool Iterate() override {
    if (kib_) {
      return quorin_RpcBufferWrite(handle_, data_.data(), kKiB, 0) == kKiB &&
             quorin_RpcBufferRead(handle_, back_.data(), kKiB, 0) == kKiB;
    }
    const uint32_t handle = quorin_RpcBufferAlloc(kSmallSize);
    quorin_RpcBufferFree(handle);
    return handle != 0;
  }

 private:
  bool kib_;
  uint32_t handle_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> back_;
};

// What bounds any client of the server.
class BareDriver : public Driver {
 public:
  // The write and read records contain the handle, so they can be built only after the alloc has
  // returned it. alloc_ and free_ need no handle yet and come from their member initializers,
  // which run before this body. Without a connection the handle is 0 and ready() fails.
  BareDriver(const std::string& address, bool kib) : client_(address), kib_(kib) {
    handle_ = client_.connected() ? Call(Record(1, {kKiB})) : 0;
    write_ = Record(4, {handle_, kKiB, 0}, kKiB);
    read_ = Record(3, {handle_, kKiB, 0});
  }
  bool ready() const { return handle_ != 0; }
  bool Iterate() override {
    if (kib_) {
      return Call(write_) == kKiB && Call(read_) == kKiB;
    }
    // Call() returns host order and the record holds network order, hence htonl. The handle is the
    // free's only argument, so it is the last 4 of the record's 48 bytes; patching it there avoids
    // building a record for each call.
    const uint32_t handle = htonl(Call(alloc_));
    std::memcpy(free_.data() + free_.size() - 4, &handle, 4);
    return handle != 0 && Call(free_) == 0;
  }

 private:
  static std::vector<uint8_t> Record(uint32_t procedure, std::initializer_list<uint32_t> args,
                                     size_t runLength = 0) {
    // The eleven header words of an ONC RPC call, 44 bytes: record mark (filled in below),
    // transaction id 1, message type 0 for a call, RPC version 2, program, version, procedure,
    // then an empty credential and an empty verifier of two words each.
    std::vector<uint32_t> words = {0, 1, 0, 2, kProgram, kVersion, procedure, 0, 0, 0, 0};
    words.insert(words.end(), args);
    // The words overwrite the front of the record, and the 0x5A fill that remains behind them is
    // the data of a write.
    std::vector<uint8_t> record(words.size() * 4 + runLength, 0x5A);
    // The top bit marks the last fragment and the other 31 bits hold the length without the mark
    // itself: a 48-byte free gives 44, so 0x8000002C.
    words[0] = 0x80000000u | static_cast<uint32_t>(record.size() - 4);
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t wire = htonl(words[i]);
      std::memcpy(record.data() + i * 4, &wire, 4);
    }
    return record;
  }
  // The first 32-bit result of the reply, after its 28 bytes of record mark and header (0 when
  // there is none).
  uint32_t Call(const std::vector<uint8_t>& record) {
    const size_t length =
        client_.ExchangeRecord(record.data(), record.size(), reply_, sizeof reply_);
    uint32_t first = 0;
    // A result needs 28 + 4 = 32 bytes. A free's reply stops at 28, so it yields 0.
    if (length >= 32) {
      std::memcpy(&first, reply_ + 28, 4);
    }
    return ntohl(first);
  }

  RawClient client_;
  bool kib_;
  uint32_t handle_;
  std::vector<uint8_t> alloc_ = Record(1, {kSmallSize});
  std::vector<uint8_t> free_ = Record(2, {0});
  std::vector<uint8_t> write_;
  std::vector<uint8_t> read_;
  // The longest reply expected is that of a 1 KiB read, 1056 bytes.
  uint8_t reply_[4096];
};

class TirpcSingleCallDriver : public Driver {
 public:
  TirpcSingleCallDriver(const std::string& address, SingleCall call)
      : client_(CreateTirpcClient(address)), call_(call), data_(kKiB, 0x5A) {
    u_int size = kKiB;
    if (client_ != nullptr && call_ == SingleCall::kKiBWrite &&
        !Call(1, Proc(xdr_u_int), &size, Proc(xdr_u_int), &handle_)) {
      handle_ = 0;
    }
  }
  ~TirpcSingleCallDriver() override {
    if (client_ != nullptr) {
      clnt_destroy(client_);
    }
  }
  // Only the write needs a buffer on the server; the free of handle 0 needs just the client.
  bool ready() const { return client_ != nullptr && (call_ != SingleCall::kKiBWrite || handle_); }
  // Twice, so that kCallsPerIteration holds for these drivers as well.
  bool Iterate() override { return Once() && Once(); }

 private:
  bool Call(u_long procedure, xdrproc_t encode, void* args, xdrproc_t decode, void* result) {
    return CallTirpc(client_, procedure, encode, args, decode, result);
  }
  bool Once() {
    if (call_ == SingleCall::kFreeOfNothing) {
      u_int nothing = 0;
      return Call(2, Proc(xdr_u_int), &nothing, Proc(XdrNothing), nullptr);
    }
    WriteArgs write{handle_, kKiB, 0, data_.data()};
    u_int stored = 0;
    return Call(4, Proc(XdrWriteArgs), &write, Proc(xdr_u_int), &stored) && stored == kKiB;
  }

  CLIENT* client_;
  SingleCall call_;
  u_int handle_ = 0;
  std::vector<uint8_t> data_;
};

class OurSingleCallDriver : public Driver {
 public:
  OurSingleCallDriver(const std::string& address, SingleCall call)
      : call_(call), data_(kKiB, 0x5A) {
    setenv("QUORIN_SERVICE", address.c_str(), 1);
    // Runs for both kinds of call, since ready() judges the server by this handle. It happens
    // once, outside Iterate().
    handle_ = quorin_RpcBufferAlloc(kKiB);
  }
  bool ready() const { return handle_ != 0; }
  bool Iterate() override { return Once() && Once(); }

 private:
  bool Once() {
    if (call_ == SingleCall::kFreeOfNothing) {
      quorin_RpcBufferFree(0);
      return true;
    }
    return quorin_RpcBufferWrite(handle_, data_.data(), kKiB, 0) == kKiB;
  }

  SingleCall call_;
  uint32_t handle_;
  std::vector<uint8_t> data_;
};

// A driver that is not ready is destroyed here, which also releases its client, and the caller
// gets null. Otherwise ownership moves to a pointer to the base, whose virtual destructor makes
// deleting through it correct.
template <typename D, typename Kind>
std::unique_ptr<Driver> Make(const std::string& address, Kind kind) {
  auto driver = std::make_unique<D>(address, kind);
  return driver->ready() ? std::move(driver) : nullptr;
}

}  // namespace

std::unique_ptr<Driver> MakeRawDriver(const std::string& address, bool kib) {
  return Make<RawDriver>(address, kib);
}

std::unique_ptr<Driver> MakeTirpcDriver(const std::string& address, bool kib) {
  return Make<TirpcDriver>(address, kib);
}

std::unique_ptr<Driver> MakeBareDriver(const std::string& address, bool kib) {
  return Make<BareDriver>(address, kib);
}

std::unique_ptr<Driver> MakeOurDriver(const std::string& address, bool kib) {
  return Make<OurDriver>(address, kib);
}

std::unique_ptr<Driver> MakeTirpcSingleCallDriver(const std::string& address, SingleCall call) {
  return Make<TirpcSingleCallDriver>(address, call);
}

std::unique_ptr<Driver> MakeOurSingleCallDriver(const std::string& address, SingleCall call) {
  return Make<OurSingleCallDriver>(address, call);
}

}  // namespace quorin_bench
