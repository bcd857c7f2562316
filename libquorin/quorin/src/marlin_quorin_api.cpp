// The Marlin family: the identifier, starfish key import and starfish AES decryption, on the
// exported Util_quorin_* field operations.

#include "marlin_quorin_api.h"

#include <cstdint>

#include "common_quorin_api.h"
#include "exchange.h"
#include "internal.h"

namespace {

using quorin::ByteString;
using quorin::Call;
using quorin::Given;
using quorin::Read;
using quorin::Word;

// One exchange of the Marlin operation name (the caller), logged under this file.
quorin::Exchange MarlinExchange(const char* name = __builtin_FUNCTION()) {
  return {quorin::kExportedFieldOperations, __FILE__, name};
}

}  // namespace

extern "C" {

QUORIN_EXPORT int32_t Marlin_quorin_GetIdentifier(uint32_t session, uint32_t selector,
                                                  UnsignedCharBuffer* identifier) {
  quorin::Exchange exchange = MarlinExchange();
  if (session == 0 || identifier == nullptr) {
    return exchange.Reject();
  }
  if (selector > 2) {
    return exchange.Reject();
  }
  return exchange.Run({
      Word(session),
      Word(selector),
      Call(QUORIN_COMMAND_GET_IDENTIFIER),
      Read(identifier),
  });
}

QUORIN_EXPORT int32_t Marlin_quorin_ImportStarfishAESEncryptedKey(
    uint32_t session, int32_t parameter1, int32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, const unsigned char* bytes5,
    int32_t length5) {
  quorin::Exchange exchange = MarlinExchange();
  if (session == 0 || parameter1 < 0 || parameter1 > 16 || parameter2 < 0 ||
      !Given(bytes1, length1) || !Given(bytes2, length2) || !Given(bytes3, length3) ||
      !Given(bytes4, length4) || !Given(bytes5, length5)) {
    return exchange.Reject();
  }
  return exchange.Run({
      Word(session),
      Word(static_cast<uint32_t>(parameter1)),
      Word(static_cast<uint32_t>(parameter2)),
      ByteString(bytes1, length1),
      ByteString(bytes2, length2),
      ByteString(bytes3, length3),
      ByteString(bytes4, length4),
      ByteString(bytes5, length5),
      Call(QUORIN_COMMAND_IMPORT_STARFISH_KEY),
  });
}

QUORIN_EXPORT int32_t Marlin_quorin_starfish_AES_Decrypt(
    uint32_t session, uint32_t parameter1, uint32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, UnsignedCharBuffer* output) {
  quorin::Exchange exchange = MarlinExchange();
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || !Given(bytes4, length4) || output == nullptr) {
    return exchange.Reject();
  }
  return exchange.Run({
      Word(session),
      Word(parameter1),
      Word(parameter2),
      ByteString(bytes1, length1),
      ByteString(bytes2, length2),
      ByteString(bytes3, length3),
      ByteString(bytes4, length4),
      Call(QUORIN_COMMAND_STARFISH_AES_DECRYPT),
      Read(output),
  });
}

}  // extern "C"
