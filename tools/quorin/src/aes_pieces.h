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
// checks and removes it, CTR does neither. With more than one job, Run is called from several
// threads at once.
class AesService {
 public:
  virtual ~AesService() = default;
  virtual Bytes Run(AesDirection direction, AesMode mode, const AesBlock& iv, ByteView data) = 0;
};

// One piece of the input with what its requests need, fixed when it is read.
struct AesPiece {
  Bytes data{};
  AesBlock chain{};  // CBC: the piece's IV; CTR: its first counter block
  bool last = false;
};

struct AesPieceResult {
  Bytes data{};
  uint64_t bytesIn = 0;
  uint64_t requests = 0;
};

class AesPieceChain {
 public:
  AesPieceChain(AesDirection direction, AesMode mode, const AesBlock& iv);

  // Whether a piece's requests need the answer to the piece before: only in CBC encryption,
  // where a piece's IV is the ciphertext before it. Every other piece can run at any time.
  bool Chained() const { return mode_ == AesMode::kCbc && direction_ == AesDirection::kEncrypt; }

  // Next takes the piece that follows the ones before, in order: a piece followed by more input
  // is a non-empty whole number of blocks; the last one is of any length (empty only when the
  // whole input is). When the chain is not Chained(), the next piece's chaining value is known
  // at once.
  AesPiece Next(Bytes data, bool last);
  // Run sends the requests of a piece; from any thread when the chain is not Chained().
  AesPieceResult Run(AesService& service, const AesPiece& piece) const;
  // Answered gives a Chained() chain the answer that the next piece's IV comes from.
  void Answered(const AesPieceResult& result);

 private:
  Bytes Request(AesService& service, AesDirection direction, const AesBlock& iv, ByteView data,
                size_t expected, AesPieceResult& result) const;
  void EncryptCbcWholeBlocks(AesService& service, const AesBlock& iv, ByteView blocks,
                             AesPieceResult& result) const;
  void DecryptCbcMiddle(AesService& service, const AesPiece& piece, AesPieceResult& result) const;

  AesDirection direction_;
  AesMode mode_;
  AesBlock chain_;  // CBC: the IV of the next piece; CTR: its first counter block
  uint64_t bytesIn_ = 0;
};

struct AesStreamTotals {
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t requests = 0;
};

// How RunAesStream cuts and runs the input.
struct AesStreamPlan {
  size_t pieceSize;  // a non-zero multiple of the block size
  // Pieces in flight at once, each on a thread of its own: 1 runs every piece on the calling
  // thread, as does a Chained() chain.
  size_t jobs = 1;
};

// RunAesStream reads in to its end in pieces, runs each through chain and service and writes the
// results to out, in order. progress is told the input bytes done after each piece written. A
// failure of any piece stops the pieces not yet started and is thrown once those in flight end.
AesStreamTotals RunAesStream(std::istream& in, std::ostream& out, AesPieceChain& chain,
                             AesService& service, const AesStreamPlan& plan,
                             const std::function<void(uint64_t)>& progress);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_AES_PIECES_H_
