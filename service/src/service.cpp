/*
 * Runs commands whose requests and responses travel through numbered buffers. A client fills a
 * buffer, Call feeds its bytes to the command found in the table and stores any response in a new
 * buffer, and the client then reads that by handle. Buffers and sessions are shared by all calls
 * and age by the injected clock, until Reclaim drops what has expired.
 */
#include "service.h"

#include <openssl/crypto.h>

#include "commands.h"
#include "quorind_status.h"
#include "wire.h"

namespace quorind {

Service::Service(const DeviceState& device, std::vector<SelfTestResult> selfTests,
                 const ServiceLimits& limits, ClockFunction clock)
    : device_(device),
      selfTests_(std::move(selfTests)),
      clock_(std::move(clock)),
      buffers_(limits.buffers),
      sessions_(limits.sessions) {}

uint32_t Service::BufferAlloc(const Client&, uint32_t size) {
  return buffers_.Allocate(size, clock_());
}

void Service::BufferFree(const Client&, uint32_t handle) { buffers_.Free(handle); }

ByteView Service::BufferRead(const Client&, uint32_t handle, uint32_t length, uint32_t offset) {
  // Note the order: length and offset change places between this interface and the buffer table.
  return buffers_.Read(handle, offset, length, clock_());
}

uint32_t Service::BufferWrite(const Client&, uint32_t handle, uint32_t offset, ByteView bytes) {
  return buffers_.Write(handle, offset, bytes, clock_());
}

CallResult Service::Call(const Client&, uint32_t requestHandle, uint32_t command) {
  const SecretBytes* request = buffers_.Find(requestHandle, clock_());
  // An unknown handle is not an error here; the command runs with an empty request and decides for
  // itself.
  CommandResult result = RunCommand(command, request != nullptr ? request->view() : ByteView{});
  CallResult call{result.status, 0, 0, result.session};
  // A failure or an empty response takes no buffer and leaves handle and size at 0.
  if (result.status != QUORIND_OK || result.response.empty()) {
    return call;
  }
  call.responseHandle = buffers_.Adopt(result.response, clock_());
  // Responses carry key material (rights keys, plaintexts): only the buffer keeps a copy.
  OPENSSL_cleanse(result.response.data(), result.response.size());
  if (call.responseHandle == 0) {
    call.status = QUORIND_RESOURCE_LIMIT;
    return call;
  }
  // Still right after the cleansing, which overwrites the bytes but does not shorten the vector.
  call.responseSize = static_cast<uint32_t>(result.response.size());
  return call;
}

CommandResult Service::RunCommand(uint32_t command, ByteView request) {
  const Command* entry = FindCommand(command);
  if (entry == nullptr) {
    return {QUORIND_UNKNOWN_COMMAND, {}, 0};
  }
  CommandContext context{device_, sessions_, selfTests_, clock_(), 0};
  RequestReader reader(request);
  ResponseWriter writer;
  const QuorindStatus status = entry->run(context, reader, writer);
  // Output written before a command failed is dropped, while the session is reported either way.
  return {static_cast<uint32_t>(status), status == QUORIND_OK ? writer.Take() : Bytes{},
          context.session};
}

// Nothing is tied to a connection, so its buffers and sessions stay until freed, closed or
// reclaimed.
void Service::Disconnect(uint64_t) {}

void Service::Reclaim() {
  const Clock::time_point now = clock_();
  buffers_.Reclaim(now);
  sessions_.Reclaim(now);
}

}  // namespace quorind
