// AES over inputs larger than one request to the service can hold. The input is cut into pieces
// and each piece is one request, chained to the previous one so that the output equals a single
// AES-CBC/PKCS#7 or AES-CTR operation over the whole input:
//  - CTR: the counter block of a piece is the initial one advanced by the blocks before it.
//  - CBC: the IV of a piece is the last ciphertext block before it. The service pads every CBC
//    encryption and unpads every CBC decryption, while only the end of the whole input carries
//    padding, so:
//    - encryption sends whole blocks only (the tool pads the last piece itself) and drops the
//      padding block that the service appends to each answer;
//    - decryption of a piece that is not the last appends one block X chosen so that it
//      decrypts to a full padding block: X = E(K, C ^ 0x10..10) with C the piece's last
//      ciphertext block, which is the first block of the service's CBC encryption of one
//      padding block under IV C. The service then strips exactly X's block. The last piece
//      goes as it is, so the service checks the real padding.
#ifndef QUORIN_TOOLS_QUORIN_AES_PIECES_H_
#define QUORIN_TOOLS_QUORIN_AES_PIECES_H_

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "bytes.h"
#include "quorin_protocol.h"

namespace quorin_tool {

constexpr size_t kAesBlockSize = 16;
using AesBlock = std::array<uint8_t, kAesBlockSize>;

// The service's flag values.
enum class AesMode : uint32_t { kCbc = QUORIN_AES_MODE_CBC, kCtr = QUORIN_AES_MODE_CTR };
enum class AesDirection { kEncrypt, kDecrypt };

// AdvanceCounter adds blocks to counter read as one 128-bit big-endian number, modulo 2^128 (the
// counter of AES-CTR as NIST SP 800-38A increments it).
void AdvanceCounter(AesBlock& counter, uint64_t blocks);

// What is said of a CBC ciphertext, input, of bytes that are not whole blocks.
std::string NotWholeBlocks(const std::string& input, uint64_t bytes);

// Pkcs7Pad appends 1 to 16 bytes of padding (RFC 5652 section 6.3).
Bytes Pkcs7Pad(ByteView data);

// One AES request as the service runs it: CBC encryption adds PKCS#7 padding, CBC decryption
// checks and removes it, CTR does neither.
class AesService {
 public:
  virtual ~AesService() = default;
  virtual Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) = 0;
};

class AesPieceChain {
 public:
  AesPieceChain(AesService& service, AesDirection direction, AesMode mode, const AesBlock& iv);

  // A piece followed by more input: a non-empty whole number of blocks.
  Bytes Middle(ByteView piece);
  // The end of the input, of any length (empty only when the whole input is).
  Bytes Last(ByteView piece);

  // Requests sent so far.
  uint64_t requests() const { return requests_; }

 private:
  Bytes Request(AesDirection direction, const AesBlock& iv, ByteView data, size_t expected);
  Bytes EncryptCbcWholeBlocks(ByteView blocks);
  Bytes DecryptCbcMiddle(ByteView blocks);

  AesService& service_;
  AesDirection direction_;
  AesMode mode_;
  AesBlock chain_;  // CBC: the IV of the next piece; CTR: its first counter block
  uint64_t requests_ = 0;
  uint64_t bytesIn_ = 0;
};

struct AesStreamTotals {
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t requests = 0;
};

// RunAesStream reads in to its end in pieces of pieceSize bytes (a non-zero multiple of the block
// size), runs each through chain and writes the results to out. progress is told the input bytes
// done after each piece.
AesStreamTotals RunAesStream(std::istream& in, std::ostream& out, AesPieceChain& chain,
                             size_t pieceSize, const std::function<void(uint64_t)>& progress);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_AES_PIECES_H_
