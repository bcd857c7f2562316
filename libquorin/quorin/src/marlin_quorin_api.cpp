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
quorin::Exchange MarlinExchange(const char* name) {
  return {quorin::kExportedFieldOperations, __FILE__, name};
}

}  // namespace

extern "C" {

QUORIN_EXPORT int32_t Marlin_quorin_GetIdentifier(uint32_t session, uint32_t selector,
                                                  UnsignedCharBuffer* identifier) {
  quorin::Exchange exchange = MarlinExchange(__func__);
  if (session == 0 || identifier == nullptr) {
    return exchange.Reject(__LINE__);
  }
  if (selector > 2) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(selector, __LINE__),
      Call(QUORIN_COMMAND_GET_IDENTIFIER, __LINE__),
      Read(identifier, __LINE__),
  });
}

QUORIN_EXPORT int32_t Marlin_quorin_ImportStarfishAESEncryptedKey(
    uint32_t session, int32_t parameter1, int32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, const unsigned char* bytes5,
    int32_t length5) {
  quorin::Exchange exchange = MarlinExchange(__func__);
  if (session == 0 || parameter1 < 0 || parameter1 > 16 || parameter2 < 0 ||
      !Given(bytes1, length1) || !Given(bytes2, length2) || !Given(bytes3, length3) ||
      !Given(bytes4, length4) || !Given(bytes5, length5)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(static_cast<uint32_t>(parameter1), __LINE__),
      Word(static_cast<uint32_t>(parameter2), __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      ByteString(bytes4, length4, __LINE__),
      ByteString(bytes5, length5, __LINE__),
      Call(QUORIN_COMMAND_IMPORT_STARFISH_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Marlin_quorin_starfish_AES_Decrypt(
    uint32_t session, uint32_t parameter1, uint32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, UnsignedCharBuffer* output) {
  quorin::Exchange exchange = MarlinExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || !Given(bytes4, length4) || output == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(parameter1, __LINE__),
      Word(parameter2, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      ByteString(bytes4, length4, __LINE__),
      Call(QUORIN_COMMAND_STARFISH_AES_DECRYPT, __LINE__),
      Read(output, __LINE__),
  });
}

}  // extern "C"
