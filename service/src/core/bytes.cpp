#include "core/bytes.h"

#include <openssl/crypto.h>

namespace quorind {

void Wipe(void* memory, size_t size) {
  if (size != 0) {
    OPENSSL_cleanse(memory, size);
  }
}

}  // namespace quorind
