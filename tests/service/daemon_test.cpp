// The quorind process through raw libtirpc clients: every procedure over AF_UNIX and loopback
// TCP, the limits of the command line, stopping and restarting, and the protections of the
// transport (peer credentials, non-blocking connections, peers that vanish).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netconfig.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "hostile_keys.h"
#include "other_user.h"
#include "quorin_protocol.h"
#include "quorind_fixture.h"
#include "scripted_peer.h"
#include "service_test_support.h"

namespace quorind::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kProgram = QUORIN_RPC_PROG;
constexpr uint32_t kVersion = QUORIN_RPC_VERS;
// Run sends requests and fetches responses in pieces of at most this many bytes.
constexpr uint32_t kChunk = 1024;

// --- XDR of the program, written here from the procedure table -------------------------------

struct ReadArgs {
  // The order of the words on the wire, as XdrReadArgs sends them; length comes before offset.
  u_int handle, length, offset;
};
struct ReadResult {
  Bytes bytes;
};
// data is borrowed from the caller's view and must stay valid until the call returns.
struct WriteArgs {
  u_int handle, length, offset;
  const uint8_t* data;
};
struct CallArgs {
  u_int requestHandle, command;
};
// handle names a buffer that holds the response and size is its length in bytes. The caller reads
// it with further calls and then frees it; handle 0 means there is nothing to free.
struct CallResult {
  u_int status, handle, size;
};
// value is on the wire only when present is not 0, so the zero set here is what a caller sees
// after an answer without it.
struct VersionsResult {
  std::vector<u_int> versions;
  u_int present = 0;
  u_int value = 0;
};

// Each filter stops at its first failing word and returns false, which makes libtirpc fail the
// whole call instead of going on with half a structure.
bool_t XdrReadArgs(XDR* x, ReadArgs* a) {
  return xdr_u_int(x, &a->handle) && xdr_u_int(x, &a->length) && xdr_u_int(x, &a->offset);
}
// Works for decoding only: count starts at 0 and is filled from the stream, then sizes the vector.
bool_t XdrReadResult(XDR* x, ReadResult* r) {
  u_int count = 0;
  // The bound comes before the resize, so a damaged count cannot ask for gigabytes. Exactly 16 MiB
  // (16777216) still passes, which is the largest buffer these tests allocate.
  if (!xdr_u_int(x, &count) || count > (1u << 24)) {
    return FALSE;
  }
  r->bytes.resize(count);
  // An empty answer has no opaque part, and data() of an empty vector may be null, so the copy is
  // skipped.
  return count == 0 || xdr_opaque(x, reinterpret_cast<char*>(r->bytes.data()), count);
}
// The data follows the three words without a count of its own, because length already gives it.
// xdr_opaque pads it with zeros to a multiple of four: 10 bytes travel as 12. The const_cast is
// sound for encoding only, where the bytes are read; a decode would write through it.
bool_t XdrWriteArgs(XDR* x, WriteArgs* a) {
  return xdr_u_int(x, &a->handle) && xdr_u_int(x, &a->length) && xdr_u_int(x, &a->offset) &&
         xdr_opaque(x, reinterpret_cast<char*>(const_cast<uint8_t*>(a->data)), a->length);
}
bool_t XdrCallArgs(XDR* x, CallArgs* a) {
  return xdr_u_int(x, &a->requestHandle) && xdr_u_int(x, &a->command);
}
bool_t XdrCallResult(XDR* x, CallResult* r) {
  return xdr_u_int(x, &r->status) && xdr_u_int(x, &r->handle) && xdr_u_int(x, &r->size);
}
bool_t XdrVersionsResult(XDR* x, VersionsResult* r) {
  u_int count = 0;
  // Bounds the list before the vector grows to it.
  if (!xdr_u_int(x, &count) || count > 16) {
    return FALSE;
  }
  r->versions.resize(count);
  for (u_int& version : r->versions) {
    if (!xdr_u_int(x, &version)) {
      return FALSE;
    }
  }
  // The last word is read only when the server announced it; reading it regardless would run past
  // the end of the reply and fail the call.
  return xdr_u_int(x, &r->present) && (r->present == 0 || xdr_u_int(x, &r->value));
}
// Stands for empty arguments and empty results: it moves no bytes and succeeds.
bool_t XdrNone(XDR*, void*) { return TRUE; }

// Erases the filter's argument type, as libtirpc's callback type demands. The compiler no longer
// checks that a filter and the structure passed with it belong together, so each call below has to
// pair them correctly.
template <typename Function>
xdrproc_t Proc(Function* function) {
  return reinterpret_cast<xdrproc_t>(function);
}

// One libtirpc client of the program.
class RpcClient {
 public:
  static std::unique_ptr<RpcClient> OverUnix(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of the cleared address in
    // place as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return Create("local", &address, sizeof address);
  }
  // Takes the port in host byte order and connects to 127.0.0.1.
  static std::unique_ptr<RpcClient> OverTcp(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Create("tcp", &address, sizeof address);
  }
  // The library opened the descriptor itself, so destroying the client closes the connection too.
  // Tests that need a connection to end do it by letting the client go out of scope.
  ~RpcClient() { clnt_destroy(client_); }

  // Every procedure goes through here with a limit of ten seconds, so a server that does not
  // answer fails the test instead of hanging it. The transport's result is returned unjudged; most
  // callers expect RPC_SUCCESS from it.
  clnt_stat Call(uint32_t procedure, xdrproc_t encode, void* arguments, xdrproc_t decode,
                 void* results) {
    timeval timeout{10, 0};
    return clnt_call(client_, procedure, encode, reinterpret_cast<caddr_t>(arguments), decode,
                     reinterpret_cast<caddr_t>(results), timeout);
  }
  // Reports failure by its result rather than by an expectation, since a refused connection is the
  // wanted outcome for some users.
  bool Null() {
    return Call(QUORIN_RPC_PROC_NULL, Proc(XdrNone), nullptr, Proc(XdrNone), nullptr) ==
           RPC_SUCCESS;
  }
  // A refusal is no RPC error: the call succeeds and the handle is 0.
  u_int Alloc(u_int size) { return Uint32Call(QUORIN_RPC_PROC_BUFFER_ALLOC, size); }
  // Expects success of the call only. There is no result to tell whether the handle existed, so
  // freeing one twice passes here.
  void Free(u_int handle) {
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_FREE, Proc(xdr_u_int), &handle, Proc(XdrNone), nullptr),
              RPC_SUCCESS);
  }
  // May return fewer bytes than asked, as the server cuts a read at the end of the buffer, and
  // none at all for a handle it does not know.
  Bytes Read(u_int handle, u_int length, u_int offset) {
    ReadArgs arguments{handle, length, offset};
    ReadResult result;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_READ, Proc(XdrReadArgs), &arguments, Proc(XdrReadResult),
                   &result),
              RPC_SUCCESS);
    return result.bytes;
  }
  // Returns how many bytes the server says it stored: the whole length, or 0 when the handle is
  // unknown or the data does not fit.
  u_int Write(u_int handle, ByteView bytes, u_int offset) {
    WriteArgs arguments{handle, static_cast<u_int>(bytes.size()), offset, bytes.data()};
    u_int stored = 0;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_BUFFER_WRITE, Proc(XdrWriteArgs), &arguments, Proc(xdr_u_int),
                   &stored),
              RPC_SUCCESS);
    return stored;
  }
  CallResult Command(u_int requestHandle, u_int command) {
    CallArgs arguments{requestHandle, command};
    // The status starts at a value that is not success, so a call that fails in transport cannot
    // pass for status 0.
    CallResult result{0xFFFFFFFF, 0, 0};
    EXPECT_EQ(
        Call(QUORIN_RPC_PROC_CALL, Proc(XdrCallArgs), &arguments, Proc(XdrCallResult), &result),
        RPC_SUCCESS);
    return result;
  }
  VersionsResult Versions(u_int flag) {
    VersionsResult result;
    EXPECT_EQ(Call(QUORIN_RPC_PROC_GET_VERSIONS, Proc(xdr_u_int), &flag, Proc(XdrVersionsResult),
                   &result),
              RPC_SUCCESS);
    return result;
  }

  // A whole command as the library runs it: alloc, 1024-byte chunks, call, chunked reads, free.
  struct Answer {
    u_int status;
    Bytes response;
  };
  Answer Run(u_int command, ByteView request) {
    // An empty request needs no buffer: handle 0 stands for it in the call.
    const u_int handle = request.empty() ? 0 : Alloc(static_cast<u_int>(request.size()));
    // A request of 3000 bytes goes out as writes of 1024, 1024 and 952 bytes at offsets 0, 1024
    // and 2048. If the allocation was refused, the handle is 0 and the check on the stored count
    // fails.
    for (size_t offset = 0; offset < request.size(); offset += kChunk) {
      const ByteView chunk =
          request.subspan(offset, std::min<size_t>(kChunk, request.size() - offset));
      EXPECT_EQ(Write(handle, chunk, static_cast<u_int>(offset)), chunk.size());
    }
    CallResult called = Command(handle, command);
    Answer answer{called.status, {}};
    // Asks for a full chunk each time and relies on the server to shorten the last. With a size of
    // 2500 the reads start at 0, 1024 and 2048, and the third brings 452 bytes.
    for (u_int offset = 0; offset < called.size; offset += kChunk) {
      Bytes chunk = Read(called.handle, kChunk, offset);
      answer.response.insert(answer.response.end(), chunk.begin(), chunk.end());
    }
    // The response buffer is separate from the request's, and the client has to free both;
    // otherwise they would count against the connection until it closes.
    if (called.handle != 0) {
      Free(called.handle);
    }
    if (handle != 0) {
      Free(handle);
    }
    return answer;
  }

 private:
  // Takes ownership of the client handle. It is private so that Create, which has checked the
  // handle for null, is the one place that makes objects.
  RpcClient(CLIENT* client) : client_(client) {}

  // The netconfig entry, "local" or "tcp", chooses the transport. Returns null when the entry is
  // missing or the connection cannot be made, so callers check before use.
  static std::unique_ptr<RpcClient> Create(const char* netId, void* address, socklen_t length) {
    netconfig* config = getnetconfigent(netId);
    if (config == nullptr) {
      return nullptr;
    }
    // Borrows the address from the caller's stack frame, which outlives this call.
    netbuf server{length, length, address};
    // RPC_ANYFD lets the library open and connect its own socket, and the two zeros ask for its
    // default buffer sizes.
    CLIENT* client = clnt_tli_create(RPC_ANYFD, config, &server, kProgram, kVersion, 0, 0);
    // Freed before the result is looked at, so that it is released on failure as well.
    freenetconfigent(config);
    // make_unique could not reach the private constructor, hence the plain new.
    return client == nullptr ? nullptr : std::unique_ptr<RpcClient>(new RpcClient(client));
  }

  u_int Uint32Call(uint32_t procedure, u_int value) {
    // Stays 0 if the call fails, which callers read as a refusal.
    u_int result = 0;
    EXPECT_EQ(Call(procedure, Proc(xdr_u_int), &value, Proc(xdr_u_int), &result), RPC_SUCCESS);
    return result;
  }

  CLIENT* client_;
};

// Common settings of the daemons here. Both transports are on unless a test clears tcp, and the
// arguments go to the daemon's command line.
QuorindOptions Options(std::vector<std::string> arguments = {}) {
  SharedDeviceState();  // made before it is copied, so that no daemon has to make its own
  QuorindOptions options;
  options.arguments = std::move(arguments);
  options.stateTemplate = SharedStateFolder();
  options.tcp = true;
  return options;
}

enum class Transport { kUnix, kTcp };

// Starts a new daemon for every test and connects one client to it over the transport given as the
// parameter, so each body runs once per transport against untouched state.
class DaemonProceduresTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use client_
    // without a check of their own.
    ASSERT_TRUE(quorind_.Start()) << quorind_.error();
    client_ = GetParam() == Transport::kUnix ? RpcClient::OverUnix(quorind_.socketPath())
                                             : RpcClient::OverTcp(quorind_.tcpPort());
    ASSERT_NE(client_, nullptr);
  }

  // Declared before client_, so it is destroyed after it: the connection closes first, then the
  // process object goes.
  QuorindProcess quorind_{Options()};
  std::unique_ptr<RpcClient> client_;
};

TEST_P(DaemonProceduresTest, NullAndVersionsAnswer) {
  EXPECT_TRUE(client_->Null());
  // A flag of 1 brings the optional word in the reply and 0 leaves it out; the list of versions is
  // the same for both.
  VersionsResult asked = client_->Versions(1);
  EXPECT_THAT(asked.versions, ::testing::ElementsAre(kVersion));
  EXPECT_EQ(asked.present, 1u);
  EXPECT_EQ(asked.value, kVersion);
  VersionsResult plain = client_->Versions(0);
  EXPECT_THAT(plain.versions, ::testing::ElementsAre(kVersion));
  EXPECT_EQ(plain.present, 0u);
}

TEST_P(DaemonProceduresTest, BufferProceduresKeepTheirBounds) {
  const u_int handle = client_->Alloc(10);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(client_->Alloc(0), 0u);
  // Three bytes at offset 8 would end at 11 in a buffer of 10. Nothing is stored, not even the two
  // that would fit.
  EXPECT_EQ(client_->Write(handle, Bytes{1, 2, 3}, 8), 0u) << "past the end";
  // Offset 7 is the last that fits: 7 + 3 is exactly 10.
  EXPECT_EQ(client_->Write(handle, Bytes{1, 2, 3}, 7), 3u);
  // The read is cut to the four bytes from 6 to 9. Byte 6 was never written and reads as 0, which
  // shows that a new buffer is cleared; it also shows that the refused write left nothing at 8 and
  // 9 that outlived the second one.
  EXPECT_EQ(client_->Read(handle, 1024, 6), (Bytes{0, 1, 2, 3}));
  EXPECT_TRUE(client_->Read(handle + 1000, 4, 0).empty());
  EXPECT_EQ(client_->Write(handle + 1000, Bytes{1}, 0), 0u);
  client_->Free(handle);
  // Freeing a handle that is gone is answered normally and has no effect.
  client_->Free(handle);
  EXPECT_TRUE(client_->Read(handle, 4, 0).empty());
}

TEST_P(DaemonProceduresTest, ACommandRunsOnChunkedBuffersWithRealCryptography) {
  RpcClient::Answer opened = client_->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(7).bytes());
  ASSERT_EQ(opened.status, 0u);
  const uint32_t session = Response(opened.response).U32();
  const Bytes key = RandomBytes(16);
  const Bytes iv = RandomBytes(16);
  // Longer than one chunk, so that both the request and the response have to be put together from
  // several pieces.
  const Bytes data = RandomBytes(3000);
  ASSERT_EQ(
      client_->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(key)).status, 0u);
  RpcClient::Answer encrypted = client_->Run(QUORIN_COMMAND_AES_ENCRYPT,
                                             Request().U32(session).Bs("k").Bs(iv).Bs(data).U32(0));
  ASSERT_EQ(encrypted.status, 0u);
  // The expected bytes are computed by OpenSSL in the test process, so the daemon is not compared
  // with itself.
  EXPECT_EQ(Response(encrypted.response).Bs(),
            EvpCipher(EVP_aes_128_cbc(), true, key, iv, data, true));
  // Nobody opened the identifier next to the real one, so it must not resolve to the session that
  // exists.
  EXPECT_EQ(client_
                ->Run(QUORIN_COMMAND_AES_ENCRYPT,
                      Request().U32(session + 1).Bs("k").Bs(iv).Bs(data).U32(0))
                .status,
            QUORIND_UNKNOWN_SESSION);
  // Handle 0 gives the command an empty request, which this one accepts. Number 11 reaches the
  // command table through the same procedure but is not in it, so the refusal is a status in the
  // reply rather than an RPC error.
  EXPECT_EQ(client_->Command(0, QUORIN_COMMAND_VERIFY).status, 0u);
  EXPECT_EQ(client_->Command(0, 11).status, QUORIND_UNKNOWN_COMMAND);
}

INSTANTIATE_TEST_SUITE_P(BothTransports, DaemonProceduresTest,
                         ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const auto& info) {
                           // Makes test names end in Unix or Tcp instead of an index.
                           return info.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

TEST(DaemonTest, AllocAboveMaxBufferIsRefused) {
  QuorindProcess quorind(Options({"--max-buffer", "4096"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  // The limit itself is allowed: 4096 gets a handle, one byte more does not.
  EXPECT_EQ(client->Alloc(4097), 0u);
  EXPECT_NE(client->Alloc(4096), 0u);
}

// A second connection that guesses handles around the first one's finds none of them.
TEST(DaemonTest, AnotherConnectionsBuffersAreOutOfReach) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto owner = RpcClient::OverUnix(quorind.socketPath());
  auto intruder = RpcClient::OverTcp(quorind.tcpPort());
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(intruder, nullptr);
  const uint32_t session =
      Response(owner->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  const Bytes setKey = Request().U32(session).Bs("k").Bs(Bytes(16, 0xAB)).bytes();
  const u_int handle = owner->Alloc(static_cast<u_int>(setKey.size()));
  ASSERT_EQ(owner->Write(handle, setKey, 0), setKey.size());
  for (u_int guess = handle - 64; guess != handle + 64; ++guess) {
    EXPECT_TRUE(intruder->Read(guess, 1024, 0).empty()) << guess;
    EXPECT_EQ(intruder->Write(guess, Bytes{0}, 0), 0u) << guess;
    intruder->Free(guess);
  }
  EXPECT_EQ(intruder->Command(handle, QUORIN_COMMAND_INIT_AES_KEY).status, QUORIND_UNKNOWN_BUFFER)
      << "nothing ran";
  EXPECT_EQ(owner->Read(handle, 1024, 0), setKey) << "the buffer is whole and still there";
  EXPECT_EQ(owner->Command(handle, QUORIN_COMMAND_INIT_AES_KEY).status, 0u);
}

// The budget is one connection's whole share here: only a release lets anybody else in.
TEST(DaemonTest, AClosedConnectionsBuffersAreReleasedAtOnce) {
  QuorindOptions options =
      Options({"--connection-share", "100", "--uid-share", "100", "--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  constexpr u_int kLargest = 16u << 20;
  auto next = RpcClient::OverUnix(quorind.socketPath());
  {
    auto greedy = RpcClient::OverUnix(quorind.socketPath());
    ASSERT_NE(greedy, nullptr);
    int held = 0;
    while (held < 64 && greedy->Alloc(kLargest) != 0) {
      ++held;
    }
    ASSERT_EQ(held, 8) << "a budget of eight largest buffers";
    EXPECT_EQ(next->Alloc(kLargest), 0u);
  }
  auto after = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(after, nullptr);
  // Another serving loop may see the close a moment after this connection's first call.
  u_int handle = 0;
  for (int tries = 0; handle == 0 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(tries == 0 ? 0 : 10));
    handle = after->Alloc(kLargest);
  }
  EXPECT_NE(handle, 0u) << "the closed connection's buffers are gone";
  ASSERT_EQ(quorind.Stop(), 0);
  EXPECT_THAT(quorind.stderrText(),
              ::testing::HasSubstr("buffer alloc of 16777216 bytes refused: past the buffer "
                                   "budget (holds 134217728, may hold 134217728; 134217728 of "
                                   "134217728 held in all)"));
}

// Opens a session of its own, because the command needs one, and returns the raw response, which
// is enough to compare two runs.
Bytes DeviceIds(RpcClient& client) {
  const uint32_t session =
      Response(client.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  return client.Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session).bytes()).response;
}

TEST(DaemonTest, StopsCleanlyAndRestartsWithTheSameIdentity) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  Bytes before;
  {
    auto client = RpcClient::OverUnix(quorind.socketPath());
    ASSERT_NE(client, nullptr);
    before = DeviceIds(*client);
  }
  // The client is gone by now, so this is a stop without open connections. The object is started
  // again below with the same options.
  EXPECT_EQ(quorind.Stop(), 0);
  EXPECT_FALSE(fs::exists(quorind.socketPath())) << "the socket is removed";

  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(DeviceIds(*client), before);
}

// A usage error is 2 and names what was wrong; a start that cannot be made is 1 with its reason.
TEST(DaemonTest, AStartThatCannotBeMadeSaysWhyInItsExitStatus) {
  // The outcome of --register depends on the machine: it can fail as expected only where nothing
  // answers on the rpcbind socket.
  const bool rpcbindAnswers = ScriptedPeer::OverUnix("/run/rpcbind.sock") != nullptr;
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* said;
  } cases[] = {
      {{"--frob", "x"}, 2, "unknown option or stray word: --frob x"},
      {{"--verbos"}, 2, "--verbos"},
      {{"--listen", "unix:/nonexistent-folder/q.sock"}, 1, "cannot listen"},
      {{"--register"}, rpcbindAnswers ? 0 : 1, "rpcbind did not register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    QuorindOptions options = Options(c.arguments);
    // The arguments under test are then not joined by a TCP listener.
    options.tcp = false;
    options.captureStderr = true;
    QuorindProcess quorind(options);
    if (c.status == 0) {
      continue;  // an rpcbind of another run takes the registration
    }
    // Start reports false for a daemon that exits instead of serving; its status and stderr then
    // tell the two kinds of failure apart.
    EXPECT_FALSE(quorind.Start());
    EXPECT_EQ(quorind.exitStatus(), c.status);
    EXPECT_THAT(quorind.stderrText(), ::testing::HasSubstr(c.said));
  }
  if (!rpcbindAnswers) {
    QuorindProcess optional(Options({"--register-optional"}));
    EXPECT_TRUE(optional.Start()) << "a registration asked to be optional only tells its failure";
  }
}

TEST(DaemonTest, ASocketLeftByAKilledServerIsReplaced) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ::kill(quorind.pid(), SIGKILL);
  // SIGKILL leaves the daemon no chance to clean up, so the socket file stays behind. Stop reports
  // the death by signal in the shell's manner, 128 + 9 = 137.
  EXPECT_EQ(quorind.Stop(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(quorind.socketPath()));
  // The leftover file still occupies the path, and binding to an existing path fails, so this
  // start succeeds only if the daemon removes it first.
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

TEST(DaemonTest, ASecondServerDoesNotTakeALiveSocket) {
  QuorindProcess first(Options());
  ASSERT_TRUE(first.Start()) << first.error();
  // Aims the second daemon at the path the first one is serving.
  QuorindOptions options = Options({"--listen", "unix:" + first.socketPath().string()});
  options.captureStderr = true;
  QuorindProcess second(options);
  EXPECT_FALSE(second.Start());
  EXPECT_THAT(second.stderrText(), ::testing::HasSubstr("another server listens"));
  // The refusal alone is not enough: the first daemon's socket must still be in place and lead to
  // it.
  auto client = RpcClient::OverUnix(first.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

TEST(DaemonTest, WithoutListenItServesTheUsersRuntimeFolder) {
  QuorindOptions options = Options();
  options.tcp = false;
  // Leaves the choice of the socket path to the daemon, which is what this test is about.
  options.privateSocket = false;
  QuorindProcess quorind(options);
  ASSERT_TRUE(fs::create_directory(quorind.folder() / "runtime"));
  ::chmod((quorind.folder() / "runtime").c_str(), 0700);
  // Set before Start, since a process gets its environment when it is launched.
  quorind.environment().emplace_back("XDG_RUNTIME_DIR", (quorind.folder() / "runtime").string());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  EXPECT_EQ(quorind.socketPath(), quorind.folder() / "runtime" / "quorind.sock");
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Null());
}

TEST(DaemonTest, ARuntimeFolderOthersCanWriteIsRefused) {
  QuorindOptions options = Options();
  options.tcp = false;
  options.privateSocket = false;
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(fs::create_directory(quorind.folder() / "runtime"));
  ::chmod((quorind.folder() / "runtime").c_str(), 0777);
  // The same setup as in the test before except for the folder's mode. The explicit chmod is
  // needed because the umask would normally strip the write bits from a new folder.
  quorind.environment().emplace_back("XDG_RUNTIME_DIR", (quorind.folder() / "runtime").string());
  EXPECT_FALSE(quorind.Start());
  EXPECT_THAT(quorind.stderrText(), ::testing::HasSubstr("is not a private folder"));
}

// --- scripted peers: raw bytes on a socket -----------------------------------------------------

class DaemonWireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quorind_.Start()) << quorind_.error(); }

  // A small limit keeps the oversized cases cheap: 65537 bytes is already one too many for a
  // write.
  QuorindProcess quorind_{Options({"--max-buffer", "65536"})};
};

// What a call that is odd or broken is answered, call by call; an empty answer means the server
// closed the connection without one.
TEST_F(DaemonWireTest, EachCallIsAnsweredAsTheProtocolSays) {
  Bytes twoFragments = Wire(CallMessage(QUORIN_RPC_PROC_NULL, {}));
  // Byte 10 lies inside the third word of the call, so the server has to join fragments by bytes
  // and cannot treat each as whole words.
  const Bytes head(twoFragments.begin(), twoFragments.begin() + 10);
  const Bytes tail(twoFragments.begin() + 10, twoFragments.end());
  // The calls written out as words hold, in order, the xid, 0 for a call, RPC version 2, the
  // program, its version, the procedure, and then flavour and length of the credential and of the
  // verifier. In a record mark the top bit says that this fragment is the last and the other bits
  // give its length.
  const struct {
    const char* name;
    Bytes sent;
    Words answer;
  } cases[] = {
      {"null", Record(CallMessage(QUORIN_RPC_PROC_NULL, {})), Accepted(0)},
      {"unknown program", Record(Words{1, 0, 2, 7, kVersion, 0, 0, 0, 0, 0}), Accepted(1)},
      {"unknown version", Record(Words{1, 0, 2, kProgram, 1, 0, 0, 0, 0, 0}),
       Accepted(2, {kVersion, kVersion})},
      {"unknown procedure", Record(CallMessage(6, {})), Accepted(3)},
      {"missing arguments", Record(CallMessage(QUORIN_RPC_PROC_CALL, {1})), Accepted(4)},
      {"write longer than the largest buffer",
       Record(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {1, 65537, 0})), Accepted(4)},
      {"write with fewer bytes than announced",
       Record(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {1, 8, 0, 0})), Accepted(4)},
      // AUTH_SYS bodies: stamp, machine name, uid, gid, groups
      {"AUTH_SYS credential",
       Record(Words{1, 0, 2, kProgram, kVersion, 0, 1, 20, 0, 0, 0, 0, 0, 0, 0}), Accepted(0)},
      {"broken AUTH_SYS credential",
       Record(Words{1, 0, 2, kProgram, kVersion, 0, 1, 12, 1, 4, 0, 0, 0}), Words{1, 1, 1, 1}},
      {"unknown credential flavour", Record(Words{1, 0, 2, kProgram, kVersion, 0, 9, 0, 0, 0}),
       Words{1, 1, 1, 2}},
      {"call in two fragments",
       Concat({Wire({static_cast<uint32_t>(head.size())}), head,
               Wire({0x80000000u | static_cast<uint32_t>(tail.size())}), tail}),
       Accepted(0)},
      {"RPC version 3", Record(Words{1, 0, 3, kProgram, kVersion, 0, 0, 0, 0, 0}), {}},
      {"a reply instead of a call", Record(Words{1, 1, 0, 0, 0, 0}), {}},
      {"credential over 400 bytes",
       Record(Concat({Wire({1, 0, 2, kProgram, kVersion, 0, 0, 404}), Bytes(404), Wire({0, 0})})),
       {}},
      {"record longer than the limit", Wire({0x80000000u | (65536 + 65537)}), {}},
      {"empty record", Wire({0x80000000u}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because some of them end with the server closing it.
    ScriptedPeer peer(quorind_.socketPath());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(c.sent));
    // The xid is dropped, so the expected answers need not repeat it. A closed connection gives an
    // empty reply, which equals the empty words of the last cases.
    EXPECT_EQ(WithoutXid(peer.Reply()), c.answer);
  }
}

TEST_F(DaemonWireTest, PipelinedCallsAreAnsweredInOrder) {
  ScriptedPeer peer(quorind_.socketPath());
  ASSERT_TRUE(peer.connected());
  Bytes calls;
  for (uint32_t xid = 1; xid <= 100; ++xid) {
    // Even xids call the null procedure and odd ones an unknown procedure, so neighbouring answers
    // differ in content as well as in xid and a swap cannot go unnoticed.
    calls = Concat({calls, Record(CallMessage(xid % 2 == 0 ? 0 : 6, {}, xid))});
  }
  // All hundred calls are sent before the first reply is read.
  ASSERT_TRUE(peer.Send(calls));
  for (uint32_t xid = 1; xid <= 100; ++xid) {
    Words reply = peer.Reply();
    ASSERT_FALSE(reply.empty()) << xid;
    EXPECT_EQ(reply[0], xid);
    EXPECT_EQ(WithoutXid(reply), Accepted(xid % 2 == 0 ? 0 : 3));
  }
}

// A call sent a byte at a time, in fragments of one byte each, is joined and answered.
TEST_F(DaemonWireTest, ACallTricklingInTinyFragmentsIsAnswered) {
  ScriptedPeer peer(quorind_.socketPath());
  ASSERT_TRUE(peer.connected());
  const Bytes body = Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_ALLOC, {64}));
  for (size_t i = 0; i < body.size(); ++i) {
    // Each byte gets a mark of its own: 0x00000001 before the last and 0x80000001 on it. Without
    // the top bit on the final one the record would never be complete.
    const uint32_t last = i + 1 == body.size() ? 0x80000000u : 0;
    ASSERT_TRUE(peer.Send(Concat({Wire({last | 1}), Bytes{body[i]}})));
  }
  Words reply = WithoutXid(peer.Reply());
  // Without its xid, an accepted reply is five words: reply, accepted, the verifier's flavour and
  // length, and the status. A single result therefore stands at index 5, where the tests below
  // look for a handle too.
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_NE(reply[5], 0u) << "a handle";
}

// Generous: the server answers in well under a millisecond when nothing holds it.
constexpr auto kProbeBound = std::chrono::seconds(2);
// How long the latency is sampled. The load has to be in place before the sampling starts.
constexpr auto kProbeDuration = std::chrono::seconds(2);

// Record marks that promise more than follows: the server keeps the part that came and serves
// everyone else meanwhile, then answers the record once it is complete.
TEST(DaemonTest, HalfSentRecordsStallNobody) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  // A multiple of four, so the data in the record needs no padding.
  const uint32_t length = 1u << 20;
  const Bytes record = Record(
      Concat({Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE, {0, length, 0})), Bytes(length)}));
  // Cuts the record in the middle of its data, past the mark and the header, so the server knows
  // the announced length and waits for the other half.
  const size_t half = 12 + length / 2;
  std::vector<std::unique_ptr<ScriptedPeer>> attackers;
  for (int i = 0; i < 5; ++i) {
    attackers.push_back(std::make_unique<ScriptedPeer>(quorind.socketPath()));
    ASSERT_TRUE(attackers.back()->connected());
    ASSERT_TRUE(attackers.back()->Send(Bytes(record.begin(), record.begin() + half)));
  }
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  // Only the first peer completes its record. The write names buffer 0, which does not exist, so
  // the answer is a normal reply with 0 bytes stored.
  ASSERT_TRUE(attackers[0]->Send(Bytes(record.begin() + half, record.end())));
  EXPECT_EQ(WithoutXid(attackers[0]->Reply()), Accepted(0, {0})) << "no buffer 0: 0 stored";
}

// Peers that send calls and never read the replies hold up nobody: their replies wait in their
// own queues, past the queue's bound nothing more of them is answered, and a peer that leaves
// them unread past the record timeout is closed.
TEST(DaemonTest, PeersThatNeverReadStallNobodyAndAreClosed) {
  QuorindProcess quorind(Options({"--record-timeout", "2"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  const uint32_t size = 16384;
  std::vector<std::unique_ptr<ScriptedPeer>> attackers;
  for (int i = 0; i < 10; ++i) {
    auto& attacker = attackers.emplace_back(std::make_unique<ScriptedPeer>(quorind.socketPath()));
    ASSERT_TRUE(attacker->connected());
    ASSERT_TRUE(attacker->Send(Record(CallMessage(QUORIN_RPC_PROC_BUFFER_ALLOC, {size}))));
    // This reply is read, so the peer starts with nothing waiting; what follows is what stays
    // unread.
    const Words allocated = WithoutXid(attacker->Reply());
    ASSERT_EQ(allocated.size(), 6u);
    Bytes reads;
    // Two hundred reads of 16384 bytes ask for 3276800 bytes of replies per peer, for a small
    // amount of requests.
    for (uint32_t xid = 1; xid <= 200; ++xid) {
      reads = Concat(
          {reads, Record(CallMessage(QUORIN_RPC_PROC_BUFFER_READ, {allocated[5], size, 0}, xid))});
    }
    ASSERT_TRUE(attacker->Send(reads));
  }
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  // Nothing may be read during this wait, as the timeout under test is for replies left lying.
  // Four seconds is twice the limit given on the command line.
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the record timeout, unread
  for (auto& attacker : attackers) {
    EXPECT_TRUE(attacker->ClosedByServer(std::chrono::seconds(10)));
  }
}

// A raw call of procedure 3 for a large read, whose caller leaves before the reply.
TEST(DaemonTest, APeerThatLeavesBeforeItsReplyDoesNotEndTheServer) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  const u_int handle = client->Alloc(4u << 20);
  ASSERT_NE(handle, 0u);
  for (int round = 0; round < 3; ++round) {
    ScriptedPeer leaving(quorind.socketPath());
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(
        leaving.Send(Record(CallMessage(QUORIN_RPC_PROC_BUFFER_READ, {handle, 4u << 20, 0}, 99))));
  }
  EXPECT_TRUE(client->Null());
  EXPECT_TRUE(quorind.running());
}

// Commands run off the serving loops: one connection's pipelined derivations, each longer than
// the probe's bound on a slow build, hold up neither another client's calls nor its commands
// (with three workers, one user may have two at work).
TEST(DaemonTest, ALongCommandStallsNobody) {
  QuorindProcess quorind(Options({"--workers", "3"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer busy(quorind.socketPath());
  const ScriptedPeer::Answer opened = busy.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  ASSERT_EQ(opened.status, 0u);
  // Built once and kept in one server buffer, which all the pipelined calls name as their request.
  const Bytes derive = Request()
                           .U32(Response(opened.response).U32())
                           .Bs("k")
                           .Bs("app")
                           .U32(1'000'000)
                           .Bs("info")
                           .bytes();
  const Words allocated =
      busy.Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {static_cast<uint32_t>(derive.size())});
  ASSERT_EQ(allocated.size(), 6u);
  const uint32_t handle = allocated[5];
  // The data of a write is padded to a multiple of four. The outer % 4 turns the 4 of an already
  // aligned size into 0; a size of 30 gets 2 zeros.
  ASSERT_TRUE(busy.Send(
      Record(Concat({Wire(CallMessage(QUORIN_RPC_PROC_BUFFER_WRITE,
                                      {handle, static_cast<uint32_t>(derive.size()), 0}, 2)),
                     derive, Bytes((4 - derive.size() % 4) % 4, 0)}))));
  // Takes the reply to the write off the connection, so that the next one read from it belongs to
  // xid 10.
  ASSERT_FALSE(busy.Reply().empty());
  Bytes pipelined;
  // Eight calls in one send, without waiting for answers, so that work is queued on this
  // connection during the checks below.
  for (uint32_t xid = 10; xid < 18; ++xid) {
    pipelined =
        Concat({pipelined, Record(CallMessage(QUORIN_RPC_PROC_CALL,
                                              {handle, QUORIN_COMMAND_INIT_APP_UNIQUE_KEY}, xid))});
  }
  ASSERT_TRUE(busy.Send(pipelined));
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  ScriptedPeer other(quorind.socketPath());
  const auto asked = std::chrono::steady_clock::now();
  // The probe shows that the loops are free; this shows that a real command of another connection
  // also gets a worker in time.
  EXPECT_EQ(other.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).status, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kProbeBound)
      << "a command of another client finds a worker";
  // The long limit allows for slow builds, since this waits for a whole derivation.
  const Words first = busy.Reply(std::chrono::seconds(120));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], 10u) << "a connection's calls are answered in the order it sent them";
}

// Empty fragments hold their marks: a stream of them is a record as long as its marks, and past
// the largest record the connection is closed.
TEST(DaemonTest, EmptyFragmentsCountAgainstTheRecordLimit) {
  QuorindProcess quorind(Options({"--max-buffer", "65536"}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer peer(quorind.socketPath());
  // Zeros read as 16384 marks of four bytes, each announcing an empty fragment that is not the
  // last. The record never ends and carries no data, so only counting the marks can stop it.
  const Bytes marks(64 * 1024, 0);
  // Up to 256 KiB in all. A failing Send ends the loop early, as the server may close the
  // connection before everything is sent.
  for (int i = 0; i < 4 && peer.Send(marks); ++i) {
  }
  EXPECT_TRUE(peer.ClosedByServer(std::chrono::seconds(5)));
  // Only the offending connection is closed; a new one is served as usual.
  ScriptedPeer next(quorind.socketPath());
  EXPECT_FALSE(next.Call(QUORIN_RPC_PROC_NULL, {}).empty());
}

// A connection idle past --idle-timeout, and one whose record stays unfinished past
// --record-timeout, is closed; one that keeps talking is not.
TEST(DaemonTest, IdleConnectionsAndUnfinishedRecordsTimeOut) {
  QuorindOptions options = Options({"--idle-timeout", "2", "--record-timeout", "1", "--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer idle(quorind.socketPath());
  ASSERT_FALSE(idle.Call(QUORIN_RPC_PROC_NULL, {}).empty());
  ScriptedPeer unfinished(quorind.socketPath());
  const Bytes call = Record(CallMessage(QUORIN_RPC_PROC_NULL, {}));
  // Ten bytes are the whole mark and the start of the call, so a record has begun and cannot
  // complete.
  ASSERT_TRUE(unfinished.Send(Bytes(call.begin(), call.begin() + 10)));
  ScriptedPeer talking(quorind.socketPath());
  // Eight calls half a second apart last about four seconds, longer than both timeouts, while each
  // pause stays below them. The other two connections run into their limits meanwhile.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(talking.Call(QUORIN_RPC_PROC_NULL, {}).empty()) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(unfinished.ClosedByServer(std::chrono::seconds(1)));
  EXPECT_TRUE(idle.ClosedByServer(std::chrono::seconds(2)));
  // Stopped before the log is read, so that its last lines are in it.
  ASSERT_EQ(quorind.Stop(), 0);
  const std::string log = quorind.stderrText();
  EXPECT_THAT(log,
              ::testing::HasSubstr("closed: a record left unfinished past the record timeout"));
  EXPECT_THAT(log, ::testing::HasSubstr("closed: idle past the idle timeout"));
}

// Only RSA keys are decoded: a DSA key whose public value would take seconds to compute is
// refused at once, and so is DER larger than an RSA-4096 key.
TEST(DaemonTest, AKeyOfAnotherTypeIsRefusedAtOnce) {
  QuorindProcess quorind(Options());
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ScriptedPeer client(quorind.socketPath());
  const ScriptedPeer::Answer opened = client.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  ASSERT_EQ(opened.status, 0u);
  const uint32_t session = Response(opened.response).U32();
  std::atomic<bool> done{false};
  // The keys are sent from a second thread because Run waits for the answer, while this thread has
  // to probe at the same time.
  std::thread keys([&] {
    for (const size_t primeBytes : {1000u, 3400u}) {
      SCOPED_TRACE(primeBytes);
      const ScriptedPeer::Answer answer =
          client.Run(QUORIN_COMMAND_INIT_RSA_KEY,
                     Request().U32(session).Bs("k").Bs(CraftedDsaKeyDer(primeBytes)), 1024,
                     std::chrono::seconds(120));
      EXPECT_EQ(answer.status, QUORIND_WRONG_KEY);
    }
    done = true;
  });
  EXPECT_LT(WorstProbeLatency(quorind.socketPath(), kProbeDuration), kProbeBound);
  // The thread uses local objects by reference, so it has to end before they go.
  keys.join();
  EXPECT_TRUE(done);
}

// quorind serving root and a second user, uid 12345, on a socket that user can reach.
class TwoUsersTest : public ::testing::Test {
 protected:
  // Starts the daemon with the second user allowed. Tests call it themselves rather than through
  // SetUp, because each brings its own arguments.
  void Start(std::vector<std::string> arguments) {
    if (!quorin::test::CanSwitchUser()) {
      GTEST_SKIP() << "needs root to act as another user";
    }
    arguments.insert(arguments.end(), {"--allow-uid", std::to_string(quorin::test::kOtherUid)});
    quorind_ = std::make_unique<QuorindProcess>(Options(arguments));
    // The search permission lets the second user reach the socket by its path, without being able
    // to list the folder.
    ASSERT_EQ(::chmod(quorind_->folder().c_str(), 0711), 0);
    ASSERT_TRUE(quorind_->Start()) << quorind_->error();
  }
  // Runs body as the second user on a fresh connection: 0 when it returned true.
  int AsOtherUser(const std::function<bool(ScriptedPeer&)>& body) {
    const fs::path socket = quorind_->socketPath();
    return quorin::test::RunAsUser(quorin::test::kOtherUid, [&] {
      ScriptedPeer peer(socket);
      // A failed connection counts as 1 as well, so a test that expects 0 needs a real answer from
      // the server.
      return peer.connected() && body(peer) ? 0 : 1;
    });
  }

  std::unique_ptr<QuorindProcess> quorind_;
};

// Another user's client, given root's session identifier, finds no such session: it can neither
// plant a key in it, nor export root's key, nor read the device's identity through it.
TEST_F(TwoUsersTest, RootsSessionDoesNotExistForAnotherUser) {
  Start({});
  ScriptedPeer root(quorind_->socketPath());
  const uint32_t session =
      Response(root.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).response).U32();
  ASSERT_EQ(
      root.Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(Bytes(16, 7))).status,
      0u);
  const struct {
    const char* name;
    uint32_t command;
    Bytes request;
  } attempts[] = {
      {"plant a key", QUORIN_COMMAND_INIT_AES_KEY,
       Request().U32(session).Bs("kek").Bs(Bytes(16, 9)).bytes()},
      {"export root's key", QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
       Request().U32(session).Bs("k").Bs("k").Bs(Bytes(12, 1)).bytes()},
      {"read the device ids", QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session).bytes()},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    // The status is the one for a session that does not exist, so the other user does not even
    // learn that the identifier is in use.
    EXPECT_EQ(AsOtherUser([&](ScriptedPeer& peer) {
                return peer.Run(attempt.command, attempt.request).status == QUORIND_UNKNOWN_SESSION;
              }),
              0);
  }
  EXPECT_EQ(root.Run(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY,
                     Request().U32(session).Bs("k").Bs("k").Bs(Bytes(12, 1)))
                .status,
            0u)
      << "root's own use goes on, and no key was planted";
  // Removing the key that the first attempt tried to set must find nothing, which proves that the
  // attempt had no effect.
  EXPECT_EQ(root.Run(QUORIN_COMMAND_CLEANUP_SESSION_KEY, Request().U32(session).Bs("kek")).status,
            QUORIND_UNKNOWN_KEY);
}

// The cap holds over either transport, and a closed session gives its place back. Root, whom
// only the total bounds, opens one beside.
TEST_F(TwoUsersTest, OneUserHoldsAtMostItsShareOfSessions) {
  Start({"--max-sessions-per-uid", "2"});
  const fs::path socket = quorind_->socketPath();
  const uint16_t port = quorind_->tcpPort();
  for (const bool overTcp : {false, true}) {
    SCOPED_TRACE(overTcp ? "tcp" : "unix");
    EXPECT_EQ(quorin::test::RunAsUser(
                  quorin::test::kOtherUid,
                  [&] {
                    auto client = overTcp ? RpcClient::OverTcp(port) : RpcClient::OverUnix(socket);
                    std::vector<uint32_t> sessions;
                    for (int i = 0; client != nullptr && i < 2; ++i) {
                      const RpcClient::Answer opened =
                          client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes());
                      if (opened.status != 0) {
                        return 1;
                      }
                      sessions.push_back(Response(opened.response).U32());
                    }
                    if (client == nullptr ||
                        client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).status !=
                            QUORIND_RESOURCE_LIMIT) {
                      return 2;
                    }
                    for (const uint32_t session : sessions) {
                      if (client->Run(QUORIN_COMMAND_SESSION_CLOSE, Request().U32(session).bytes())
                              .status != 0) {
                        return 3;
                      }
                    }
                    return 0;
                  }),
              0);
  }
  ScriptedPeer root(socket);
  EXPECT_EQ(root.Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0)).status, 0u);
}

// Another user's connections take no more than its share of the buffer budget, and no more than
// its count of connections. Its buffers wait a grace for its process once it has gone, so root's
// allocation comes while they are held.
TEST_F(TwoUsersTest, OneUserLeavesRoomForAnother) {
  Start({"--max-connections-per-uid", "4"});
  EXPECT_EQ(AsOtherUser([&](ScriptedPeer& first) {
              std::vector<std::unique_ptr<ScriptedPeer>> more;
              for (int i = 0; i < 3; ++i) {
                more.push_back(std::make_unique<ScriptedPeer>(quorind_->socketPath()));
              }
              for (ScriptedPeer* peer : {&first, more[0].get(), more[1].get(), more[2].get()}) {
                for (int taken = 0; taken < 64; ++taken) {
                  const Words reply = peer->Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20});
                  if (reply.size() != 6 || reply[5] == 0) {
                    break;
                  }
                }
              }
              ScriptedPeer fifth(quorind_->socketPath());
              return fifth.ClosedByServer(std::chrono::seconds(2));
            }),
            0)
      << "past the uid's connections";
  ScriptedPeer root(quorind_->socketPath());
  const Words reply = root.Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {1u << 20});
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_NE(reply[5], 0u) << "root gets a buffer of 1 MiB and a connection";
}

TEST(DaemonTest, EachStopSignalRemovesTheSocket) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    QuorindProcess quorind(Options());
    ASSERT_TRUE(quorind.Start()) << quorind.error();
    ::kill(quorind.pid(), signal);
    // The signal has been sent already; a status of 0 means that the daemon handled it as a normal
    // stop instead of dying from it.
    EXPECT_EQ(quorind.Stop(), 0);
    EXPECT_FALSE(fs::exists(quorind.socketPath()));
  }
}

TEST(DaemonTest, VerboseLogsOneLinePerCommandWithoutKeyMaterial) {
  QuorindOptions options = Options({"--verbose"});
  options.captureStderr = true;
  QuorindProcess quorind(options);
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  auto client = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(client, nullptr);
  const uint32_t session =
      Response(client->Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0).bytes()).response).U32();
  // A repeating byte makes a leak easy to find: a dump of the key in hex would contain abab, in
  // either case of letters.
  const Bytes key(16, 0xAB);
  ASSERT_EQ(client->Run(QUORIN_COMMAND_INIT_AES_KEY, Request().U32(session).Bs("k").Bs(key)).status,
            0u);
  // Flipping one bit gives an identifier that is not open, for a log line with a failing status.
  ASSERT_EQ(client->Run(QUORIN_COMMAND_GET_DEVICE_IDS, Request().U32(session ^ 1).bytes()).status,
            QUORIND_UNKNOWN_SESSION);
  ASSERT_EQ(quorind.Stop(), 0);

  // The text takes 0x, eight digits and the terminator, 11 bytes.
  char sessionText[16];
  std::snprintf(sessionText, sizeof sessionText, "0x%08x", session);
  const std::string log = quorind.stderrText();
  // The parentheses are escaped because this is a regular expression; the plain substring checks
  // below need no escapes. The time varies, so any number of digits is accepted.
  EXPECT_THAT(
      log, ::testing::ContainsRegex("quorind: command 8 \\(session-open\\) session " +
                                    std::string(sessionText) + " status 0 \\(ok\\) [0-9]+ us\n"));
  EXPECT_THAT(
      log, ::testing::ContainsRegex("quorind: command 20 \\(init-aes-key\\) session " +
                                    std::string(sessionText) + " status 0 \\(ok\\) [0-9]+ us\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("status 3 (unknown-session)"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("abab")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ABAB")));
}

// Needs root, to run clients as other users.
TEST(DaemonTest, OverUnixOnlyAllowedUsersAreServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as other users";
  }
  constexpr uid_t kAllowed = 4242;
  constexpr uid_t kStranger = 4343;
  QuorindProcess quorind(Options({"--allow-uid", std::to_string(kAllowed)}));
  ASSERT_TRUE(quorind.Start()) << quorind.error();
  ASSERT_EQ(::chmod(quorind.folder().c_str(), 0711), 0);
  // Makes one call in a child process with the given identity and returns its exit status: 0
  // served, 1 refused, 3 when the identity could not be changed. A failed change therefore cannot
  // pass for a refusal.
  auto callsAs = [&](uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, SIG_IGN);  // a refused call writes to a closed connection
      // The group comes first, because after setuid the process no longer has the right to change
      // it.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(3);
      }
      auto client = RpcClient::OverUnix(quorind.socketPath());
      ::_exit(client != nullptr && client->Null() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was ended by a signal gives -1, which matches neither expectation.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(callsAs(kAllowed), 0);
  EXPECT_EQ(callsAs(kStranger), 1);
  auto own = RpcClient::OverUnix(quorind.socketPath());
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->Null()) << "the server's own user and root are always served";
}

}  // namespace
}  // namespace quorind::test
