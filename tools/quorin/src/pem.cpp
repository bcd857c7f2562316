/*
 * Turns DER bytes into the form a file gets and the form shown to the user, which are the same
 * text for PEM, written by OpenSSL into a memory BIO.
 */
#include "pem.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <memory>

#include "errors.h"

namespace quorin_tool {

std::string PemEncode(std::string_view label, ByteView der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  std::string name(label);
  if (!bio ||
      PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    throw ToolError("cannot write " + name + " as PEM: out of memory");
  }
  char* text = nullptr;
  // The BIO still owns text, so it has to be copied before bio is destroyed on return.
  long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

DerEncoding EncodeDer(std::string_view format, std::string_view label, const Bytes& der) {
  if (format == "der") {
    return {der, HexEncode(der)};
  }
  std::string pem = PemEncode(label, der);
  return {Bytes(pem.begin(), pem.end()), pem};
}

}  // namespace quorin_tool
