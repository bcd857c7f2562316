/* The public headers are plain C99: a C caller includes all of them together. */
#include "common_quorin_api.h"
#include "marlin_quorin_api.h"
#include "quorin_api.h"
#include "quorin_log.h"
#include "quorin_protocol.h"
#include "quorin_rpc.h"
#include "quorin_transport.h"
#include "quorin_types.h"
#include "quorin_version.h"

int quorin_c_headers_check(void);

/* Uses types, constants and a function from the headers in C code. The sum it returns means
   nothing; it only puts the values to use. */
int quorin_c_headers_check(void) {
  UnsignedCharBuffer buffer = {0, 0};
  BufferList list = {0, 0};
  /* Positional initialisers follow the order and nesting of the members, so a reordered struct can
     stop this from compiling. */
  TransportBuffer transport = {0, 0, 0, 0, {0}};
  CommandCode code = 0;
  VerifyList table = {0, {{{0}, 0, 0}}};
  return buffer.length + list.count + (int)QUORIN_RPC_PROG + QUORIN_ERR_ARG + (int)transport.size +
         (int)code + table.count + table.entries[0].value1 + quorin_StatusName(QUORIN_ERR_IO)[0] +
         QUORIN_VERSION_MAJOR + (int)sizeof QUORIN_VERSION + QUORIN_COMMAND_AES_ENCRYPT +
         QUORIN_SIGN_SCHEME_COUNT;
}
