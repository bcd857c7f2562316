/*
 * quorin_types.h - conventions, status values and result records shared by
 * every family of libquorin.
 *
 * libquorin is the client of the key-control service. It holds no keys and
 * does no cryptography: each operation checks its arguments, streams them
 * into a buffer that the service holds, runs a command by its code and
 * parses the answer into records that the caller owns.
 *
 * Every family header includes this one. Include the family's header and
 * link with libquorin:
 *
 *     #include <quorin/quorin_api.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * or, with CMake, find_package(quorin) and the target quorin::quorin.
 *
 * The contract of the whole ABI, which the family headers do not restate:
 *
 * Statuses. Operations return a signed 32-bit status:
 *    QUORIN_OK (0)         success;
 *    QUORIN_ERR_IO (-1)    a field was not written or read in full: the
 *                          response was shorter than its fields announce, a
 *                          transfer to or from the service got no answer, or
 *                          no status came back for the command;
 *    QUORIN_ERR_NOMEM (-2) an allocation failed: the heap had no block for a
 *                          result, or the service gave no request buffer.
 *                          The commonest cause of the latter is a service
 *                          that cannot be reached (a transport that failed
 *                          to connect or to send gives no buffer either); on
 *                          a host, oncrpc_host_last_failure() in
 *                          oncrpc_host.h tells what the transport saw;
 *    QUORIN_ERR_ARG (-3)   a bad argument; nothing was sent.
 *  Any other value is the service's own status word for the command, passed
 *  through unchanged. quorin_StatusName() names the library's own.
 *  Where a size check meets the address space, 32-bit targets and 64-bit
 *  hosts differ: a count of entries whose size does not fit in a 32-bit
 *  size_t is -2 on the target, where a 64-bit host goes on. Util_quorin_ListRead
 *  (and the agent family's list reads) then fail with -1 at the first entry
 *  that the response lacks; Tavo_quorin_GetWhiteList may find room and skip
 *  the domains that are absent.
 *
 * Arguments. A byte string is a pointer followed by a signed 32-bit length;
 *  unless an operation says otherwise the pointer must not be null and the
 *  length must be greater than 0. A session identifier must not be 0.
 *
 * Responses. No response of the service is longer than
 *  QUORIN_MAX_RESPONSE_SIZE bytes: its longest results are AES outputs, at
 *  most a block longer than their input, which a request holds. The readers
 *  of the operations take no result past that many bytes of a response,
 *  whatever size the response announces: such a byte string or list entry
 *  fails its read with QUORIN_ERR_IO before a block is taken for it, and a
 *  list is given room only for the entries those bytes can hold. (A service
 *  set to take requests beyond this size would see its larger results fail
 *  so.) The exported transport functions are not bound by it: through them a
 *  caller may read buffers of up to 4 GiB.
 *
 * Records. UnsignedCharBuffer and BufferList belong to the caller, who
 *  creates them with an Alloc operation and releases them with the matching
 *  Free operation whatever the status. A record the library filled always
 *  tells the truth: data is null or a heap block of at least length bytes,
 *  length is never negative, and only the first count entries of a list are
 *  valid. A read whose byte string or list is announced with length or count
 *  0 (or less) leaves the record as it was. A failed read of a byte string
 *  leaves its record exactly as it was (the new bytes replace the old ones
 *  only once they all arrived); a failed read of a list leaves the entries
 *  read in full, count giving their number.
 *
 * Failures of the RPC layer. Every failure appends lines to the library's
 *  debug log, innermost step first. Failures of the RPC layer itself are also
 *  printed on standard output. When no RPC client can be looked up for the
 *  service, or a reply cannot be finished, the library prints a FATAL line on
 *  standard output and ends the process with exit status 1 (quorin_RpcNull
 *  excepted). On a host that happens when QUORIN_SERVICE is malformed, or
 *  names rpcbind and rpcbind does not answer or does not know the program; a
 *  service that is down, slow or gone is not a lookup failure: the call fails
 *  with -1 or -2 and the process lives on.
 *
 * Threads. The library keeps no state and takes no lock. Calls may run on
 *  several threads at once: the host platform gives each thread its own
 *  connection to the service. A record, or a TransportBuffer, must not be
 *  used by two threads at once without the caller's own lock.
 *
 * No function keeps a pointer after it returns.
 *
 * SEE ALSO
 *
 * quorin_api.h(3) (the DRM agent family), common_quorin_api.h(3) (the key
 * operations), marlin_quorin_api.h(3) (the Marlin family), quorin_records(3)
 * (the record helpers), quorin_transport.h(3), quorin_rpc.h(3),
 * quorin_log.h(3), quorin_protocol.h(3), quorin(1), quorind(8), and the
 * reference (docs/reference.md in the sources, installed in
 * share/doc/quorin/ or /usr/share/doc/libquorin-dev/).
 */
#ifndef QUORIN_TYPES_H_
#define QUORIN_TYPES_H_

#include <stdint.h>

#if defined(QUORIN_BUILDING_LIBRARY)
#define QUORIN_EXPORT __attribute__((visibility("default")))
#else
#define QUORIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { QUORIN_OK = 0, QUORIN_ERR_IO = -1, QUORIN_ERR_NOMEM = -2, QUORIN_ERR_ARG = -3 };

/* The longest response of the service that the operations read from: 64 MiB. */
#define QUORIN_MAX_RESPONSE_SIZE 0x4000000u

/* quorin_StatusName names a status for messages: "ok", "io-error", for -2
 * "allocation failed (a heap block, or the service gave no buffer: a service
 * that cannot be reached shows as this)", "bad-argument", or "service-status"
 * for any value the service chose. Defined here, so that it exports nothing. */
static inline const char *quorin_StatusName(int32_t status) {
  switch (status) {
    case QUORIN_OK:
      return "ok";
    case QUORIN_ERR_IO:
      return "io-error";
    case QUORIN_ERR_NOMEM:
      return "allocation failed (a heap block, or the service gave no buffer: a service that "
             "cannot be reached shows as this)";
    case QUORIN_ERR_ARG:
      return "bad-argument";
    default:
      return "service-status";
  }
}

/* One byte string. data is null or a heap block of at least length bytes. */
typedef struct UnsignedCharBuffer {
  int32_t length;
  unsigned char *data;
} UnsignedCharBuffer;

/* A counted array of byte strings, held by value. Only the first count
 * entries are valid. */
typedef struct BufferList {
  int32_t count;
  UnsignedCharBuffer *items;
} BufferList;

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_TYPES_H_ */
