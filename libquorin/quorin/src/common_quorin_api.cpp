// The key operations and the Util_quorin_* helpers: records and the exported field operations.

#include "common_quorin_api.h"

#include <cstdint>
#include <initializer_list>

#include "exchange.h"
#include "internal.h"
#include "records.h"

extern "C" {

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer** out) {
  return quorin::Report(QUORIN_HERE, quorin::NewByteBuffer(out));
}

QUORIN_EXPORT int32_t Util_quorin_ListAlloc(BufferList** out) {
  return quorin::Report(QUORIN_HERE, quorin::NewList(out));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer* buffer,
                                                            unsigned char** data) {
  return quorin::Report(QUORIN_HERE, quorin::GetData(buffer, data));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer* buffer,
                                                                  int32_t* length) {
  return quorin::Report(QUORIN_HERE, quorin::GetDataLength(buffer, length));
}

QUORIN_EXPORT int32_t Util_quorin_ListGetNumberOfItems(const BufferList* list, int32_t* count) {
  return quorin::Report(QUORIN_HERE, quorin::GetNumberOfItems(list, count));
}

QUORIN_EXPORT int32_t Util_quorin_ListGetItem(const BufferList* list, int32_t index,
                                              UnsignedCharBuffer** item) {
  return quorin::Report(QUORIN_HERE, quorin::GetItem(list, index, item));
}

QUORIN_EXPORT void Util_quorin_UnsignedCharBufferFree(UnsignedCharBuffer* buffer) {
  if (!quorin::FreeByteBuffer(buffer)) {
    quorin::LogError(QUORIN_HERE);
  }
}

QUORIN_EXPORT void Util_quorin_ListFree(BufferList* list) {
  if (!quorin::FreeList(list)) {
    quorin::LogError(QUORIN_HERE);
  }
}

QUORIN_EXPORT int32_t Util_quorin_BufferWriteLengthData(TransportBuffer* buffer, uint32_t length,
                                                        const void* data) {
  return quorin::Report(QUORIN_HERE, quorin::WriteLengthPrefixed(buffer, length, data));
}

QUORIN_EXPORT int32_t Util_quorin_BufferWriteData(TransportBuffer* buffer, uint32_t length,
                                                  const void* data) {
  return quorin::Report(QUORIN_HERE, quorin::WriteField(buffer, length, data));
}

QUORIN_EXPORT int32_t Util_quorin_BufferReadData(TransportBuffer* buffer, uint32_t length,
                                                 void* destination) {
  return quorin::Report(QUORIN_HERE, quorin::ReadField(buffer, length, destination));
}

QUORIN_EXPORT int32_t Util_quorin_UnsignedCharBufferRead(TransportBuffer* buffer,
                                                         UnsignedCharBuffer* target) {
  return quorin::Report(QUORIN_HERE,
                        quorin::ReadByteString(buffer, target, Util_quorin_BufferReadData));
}

QUORIN_EXPORT int32_t Util_quorin_ListRead(TransportBuffer* buffer, BufferList* list) {
  return quorin::Report(QUORIN_HERE, quorin::ReadList(buffer, list, Util_quorin_BufferReadData,
                                                      Util_quorin_UnsignedCharBufferRead));
}

}  // extern "C"

namespace {

using quorin::ByteString;
using quorin::Call;
using quorin::Given;
using quorin::Read;
using quorin::Word;

// Adapts the export, which takes any length, to the writeWord signature. The length is fixed at 4
// bytes, the size Step::Size counts for a word, and the value is passed by address, so no byte
// order is changed here.
int32_t WriteWord(TransportBuffer* request, const uint32_t* word) {
  return Util_quorin_BufferWriteData(request, sizeof *word, word);
}

// The counterpart of WriteWord. The word is the caller's own variable, as with session in
// Quorin_SessionOpen, so there is no copy in between.
int32_t ReadWord(TransportBuffer* response, uint32_t* word) {
  return Util_quorin_BufferReadData(response, sizeof *word, word);
}

// One exchange of the key operation name (the caller), logged under this file.
quorin::Exchange KeyExchange(const char* name) {
  return {quorin::kExportedFieldOperations, __FILE__, name};
}

// RSA signing and decryption send the same request under their own codes.
int32_t RunRSA(quorin::Exchange& exchange, CommandCode code, uint32_t session,
               const unsigned char* bytes1, int32_t length1, const unsigned char* bytes2,
               int32_t length2, UnsignedCharBuffer* output) {
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) || output == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      Call(code, __LINE__),
      Read(output, __LINE__),
  });
}

// AES encryption and decryption send the same request under their own codes.
int32_t RunAES(quorin::Exchange& exchange, CommandCode code, uint32_t session,
               const unsigned char* bytes1, int32_t length1, const unsigned char* bytes2,
               int32_t length2, const unsigned char* bytes3, int32_t length3, uint32_t flag,
               UnsignedCharBuffer* output) {
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || flag >= QUORIN_AES_MODE_COUNT || output == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      Word(flag, __LINE__),
      Call(code, __LINE__),
      Read(output, __LINE__),
  });
}

}  // namespace

namespace quorin {

const FieldOperations kExportedFieldOperations{WriteWord, Util_quorin_BufferWriteLengthData,
                                               ReadWord, Util_quorin_UnsignedCharBufferRead,
                                               Util_quorin_ListRead};

}  // namespace quorin

extern "C" {

// Sends nothing and sets nothing up, so success here does not show that the service can be
// reached.
QUORIN_EXPORT int32_t Quorin_Startup(void) { return QUORIN_OK; }

// Closes no session: each one opened with Quorin_SessionOpen has to be ended with
// Quorin_SessionClose.
QUORIN_EXPORT void Quorin_Shutdown(void) {}

QUORIN_EXPORT int32_t Quorin_SessionOpen(uint32_t openValue, uint32_t* session) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(openValue, __LINE__),
      Call(QUORIN_COMMAND_SESSION_OPEN, __LINE__),
      Read(session, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_SessionClose(uint32_t session) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Call(QUORIN_COMMAND_SESSION_CLOSE, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_InitAESKey(uint32_t session, const unsigned char* bytes1,
                                        int32_t length1, const unsigned char* bytes2,
                                        int32_t length2) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      Call(QUORIN_COMMAND_INIT_AES_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_InitRSAKey(uint32_t session, const unsigned char* bytes1,
                                        int32_t length1, const unsigned char* bytes2,
                                        int32_t length2) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      Call(QUORIN_COMMAND_INIT_RSA_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_InitAppUniqueKey(uint32_t session, const unsigned char* bytes1,
                                              int32_t length1, const unsigned char* bytes2,
                                              int32_t length2, int32_t count,
                                              const unsigned char* bytes3, int32_t length3) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) || count <= 0 ||
      !Given(bytes3, length3)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      Word(static_cast<uint32_t>(count), __LINE__),
      ByteString(bytes3, length3, __LINE__),
      Call(QUORIN_COMMAND_INIT_APP_UNIQUE_KEY, __LINE__),
  });
}

QUORIN_EXPORT void Quorin_CleanupSessionKey(uint32_t session, const unsigned char* bytes,
                                            int32_t length) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes, length)) {
    exchange.Reject(__LINE__);
    return;
  }
  exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes, length, __LINE__),
      Call(QUORIN_COMMAND_CLEANUP_SESSION_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_SetEncodingParameter(uint32_t session, const unsigned char* parameter,
                                                  int32_t length) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(parameter, length)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(parameter, length, __LINE__),
      Call(QUORIN_COMMAND_SET_ENCODING_PARAMETER, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_SetEncryptionAlgorithm(uint32_t session, uint32_t algorithm) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0) {
    return exchange.Reject(__LINE__);
  }
  if (algorithm >= QUORIN_ENCRYPTION_SCHEME_COUNT) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(algorithm, __LINE__),
      Call(QUORIN_COMMAND_SET_ENCRYPTION_ALGORITHM, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_SetSignAlgorithm(uint32_t session, uint32_t algorithm) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0) {
    return exchange.Reject(__LINE__);
  }
  if (algorithm >= QUORIN_SIGN_SCHEME_COUNT) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(algorithm, __LINE__),
      Call(QUORIN_COMMAND_SET_SIGN_ALGORITHM, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_ImportRSAEncryptedKey(uint32_t session, const unsigned char* bytes1,
                                                   int32_t length1, const unsigned char* bytes2,
                                                   int32_t length2, const unsigned char* bytes3,
                                                   int32_t length3) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      Call(QUORIN_COMMAND_IMPORT_RSA_ENCRYPTED_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_ImportAESEncryptedKey(uint32_t session, const unsigned char* bytes1,
                                                   int32_t length1, const unsigned char* bytes2,
                                                   int32_t length2, const unsigned char* bytes3,
                                                   int32_t length3, const unsigned char* bytes4,
                                                   int32_t length4, const unsigned char* bytes5,
                                                   int32_t length5) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || length4 < 0 || !Given(bytes5, length5)) {
    return exchange.Reject(__LINE__);
  }
  // Byte string 4 may be empty, whatever its pointer; a missing one that claims bytes is refused
  // without a line of its own.
  if (bytes4 == nullptr && length4 != 0) {
    return QUORIN_ERR_ARG;
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      ByteString(bytes4, length4, __LINE__),
      ByteString(bytes5, length5, __LINE__),
      Call(QUORIN_COMMAND_IMPORT_AES_ENCRYPTED_KEY, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_ExportKey(uint32_t session, UnsignedCharBuffer* key,
                                       const unsigned char* bytes, int32_t length) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || key == nullptr || !Given(bytes, length)) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes, length, __LINE__),
      Call(QUORIN_COMMAND_EXPORT_KEY, __LINE__),
      Read(key, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_ExportAESEncryptedKey(uint32_t session, const unsigned char* bytes1,
                                                   int32_t length1, const unsigned char* bytes2,
                                                   int32_t length2, const unsigned char* bytes3,
                                                   int32_t length3, UnsignedCharBuffer* result1,
                                                   UnsignedCharBuffer* result2) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || result1 == nullptr || result2 == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes1, length1, __LINE__),
      ByteString(bytes2, length2, __LINE__),
      ByteString(bytes3, length3, __LINE__),
      Call(QUORIN_COMMAND_EXPORT_AES_ENCRYPTED_KEY, __LINE__),
      Read(result1, __LINE__),
      Read(result2, __LINE__),
  });
}

QUORIN_EXPORT int32_t Quorin_RSA_Sign(uint32_t session, const unsigned char* bytes1,
                                      int32_t length1, const unsigned char* bytes2, int32_t length2,
                                      UnsignedCharBuffer* signature) {
  quorin::Exchange exchange = KeyExchange(__func__);
  return RunRSA(exchange, QUORIN_COMMAND_SIGN, session, bytes1, length1, bytes2, length2,
                signature);
}

QUORIN_EXPORT int32_t Quorin_RSA_Decrypt(uint32_t session, const unsigned char* bytes1,
                                         int32_t length1, const unsigned char* bytes2,
                                         int32_t length2, UnsignedCharBuffer* output) {
  quorin::Exchange exchange = KeyExchange(__func__);
  return RunRSA(exchange, QUORIN_COMMAND_RSA_DECRYPT, session, bytes1, length1, bytes2, length2,
                output);
}

QUORIN_EXPORT int32_t Quorin_AES_Encrypt(uint32_t session, const unsigned char* bytes1,
                                         int32_t length1, const unsigned char* bytes2,
                                         int32_t length2, const unsigned char* bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer* output) {
  quorin::Exchange exchange = KeyExchange(__func__);
  return RunAES(exchange, QUORIN_COMMAND_AES_ENCRYPT, session, bytes1, length1, bytes2, length2,
                bytes3, length3, flag, output);
}

QUORIN_EXPORT int32_t Quorin_AES_Decrypt(uint32_t session, const unsigned char* bytes1,
                                         int32_t length1, const unsigned char* bytes2,
                                         int32_t length2, const unsigned char* bytes3,
                                         int32_t length3, uint32_t flag,
                                         UnsignedCharBuffer* output) {
  quorin::Exchange exchange = KeyExchange(__func__);
  return RunAES(exchange, QUORIN_COMMAND_AES_DECRYPT, session, bytes1, length1, bytes2, length2,
                bytes3, length3, flag, output);
}

QUORIN_EXPORT int32_t Quorin_GetDeviceCertChain(uint32_t session, const unsigned char* bytes,
                                                int32_t length, BufferList* chain) {
  quorin::Exchange exchange = KeyExchange(__func__);
  if (session == 0 || !Given(bytes, length) || chain == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(bytes, length, __LINE__),
      Call(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, __LINE__),
      Read(chain, __LINE__),
  });
}

}  // extern "C"
