/*
 * Runs one long AES operation as a series of service requests. RunAesStream cuts the input into
 * pieces and hands them to an AesPieceChain, through Middle while more input follows and through
 * Last for the end. The chain keeps the IV or counter block that links one piece to the next, so
 * pieces have to arrive in order and a chain serves one operation. Requests go out through
 * AesPieceChain::Request, which counts them and checks the size of the answer.
 */
#include "aes_pieces.h"

#include <algorithm>
#include <string>
#include <utility>

#include "errors.h"

namespace quorin_tool {

namespace {

// In PKCS#7 each padding byte holds the padding length, so a block of nothing but padding is 16
// bytes of value 16.
constexpr uint8_t kFullPadding = kAesBlockSize;

// Needs at least 16 bytes, or the start of the copy would lie before the data. RequireWholeBlocks
// and Pkcs7Pad ensure that for the callers.
AesBlock LastBlock(ByteView data) {
  AesBlock block;
  std::copy(data.end() - kAesBlockSize, data.end(), block.begin());
  return block;
}

void RequireWholeBlocks(ByteView piece) {
  if (piece.empty() || piece.size() % kAesBlockSize != 0) {
    throw ToolError("internal error: a middle piece of " + std::to_string(piece.size()) +
                    " bytes is not a whole number of blocks");
  }
}

// Reads up to size bytes; fewer only at the end of the stream.
Bytes ReadPiece(std::istream& in, size_t size) {
  Bytes piece(size);
  in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(size));
  // A short read at the end of the input also sets failbit, so only badbit counts as an error
  // here. Later reads then give an empty piece.
  if (in.bad()) {
    throw ToolError("cannot read the input");
  }
  piece.resize(static_cast<size_t>(in.gcount()));
  return piece;
}

void WritePiece(std::ostream& out, const Bytes& piece) {
  out.write(reinterpret_cast<const char*>(piece.data()),
            static_cast<std::streamsize>(piece.size()));
  if (!out) {
    throw ToolError("cannot write the output");
  }
}

}  // namespace

void AdvanceCounter(AesBlock& counter, uint64_t blocks) {
  unsigned carry = 0;
  // Works from the last byte up and stops once neither blocks nor a carry is left. Adding 1 to a
  // counter ending in 00 FF gives 0x100 in the last byte, stored as 00 with carry 1, and so an
  // ending of 01 00. A carry out of byte 0 is dropped.
  for (size_t i = kAesBlockSize; i-- > 0 && (blocks != 0 || carry != 0); blocks >>= 8) {
    unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xFF) + carry;
    counter[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

std::string NotWholeBlocks(const std::string& input, uint64_t bytes) {
  return input + ": " + std::to_string(bytes) +
         " bytes, not a multiple of 16: AES-CBC ciphertext is " + "whole 16-byte blocks";
}

Bytes Pkcs7Pad(ByteView data) {
  // Data that already fills its blocks still gets padding: 20 bytes get 12 more, 32 bytes get 16
  // more.
  auto padding = static_cast<uint8_t>(kAesBlockSize - data.size() % kAesBlockSize);
  Bytes padded(data.begin(), data.end());
  padded.insert(padded.end(), padding, padding);
  return padded;
}

AesPieceChain::AesPieceChain(AesService& service, AesDirection direction, AesMode mode,
                             const AesBlock& iv)
    : service_(service), direction_(direction), mode_(mode), chain_(iv) {}

Bytes AesPieceChain::Middle(ByteView piece) {
  RequireWholeBlocks(piece);
  bytesIn_ += piece.size();
  if (mode_ == AesMode::kCtr) {
    Bytes out = Request(direction_, chain_, piece, piece.size());
    // Advanced only after the request, which needs the counter of the piece's own first block. A
    // piece of 4096 bytes moves it on by 256.
    AdvanceCounter(chain_, piece.size() / kAesBlockSize);
    return out;
  }
  return direction_ == AesDirection::kEncrypt ? EncryptCbcWholeBlocks(piece)
                                              : DecryptCbcMiddle(piece);
}

// Leaves chain_ unfit for a further piece in CTR and in decryption, so nothing may follow this
// call. Empty input costs no request in CTR, but in CBC encryption it becomes one block of
// padding.
Bytes AesPieceChain::Last(ByteView piece) {
  if (mode_ == AesMode::kCtr) {
    return piece.empty() ? Bytes{} : Request(direction_, chain_, piece, piece.size());
  }
  if (direction_ == AesDirection::kEncrypt) {
    return EncryptCbcWholeBlocks(Pkcs7Pad(piece));
  }
  if (piece.empty()) {
    throw ToolError("the input is empty: AES-CBC ciphertext has at least one block");
  }
  // Checked before the piece goes out, so that the service's padding check does not speak for it.
  if (piece.size() % kAesBlockSize != 0) {
    throw UsageError(NotWholeBlocks("the input", bytesIn_ + piece.size()));
  }
  // The service checks and removes the padding, so the size of the answer is its own business.
  return Request(direction_, chain_, piece, 0);
}

Bytes AesPieceChain::EncryptCbcWholeBlocks(ByteView blocks) {
  // Whole blocks in mean a full padding block extra in the answer: 32 bytes come back as 48 and
  // are cut to 32. The cut has to come before LastBlock, or the next IV would be the padding
  // block.
  Bytes out = Request(AesDirection::kEncrypt, chain_, blocks, blocks.size() + kAesBlockSize);
  out.resize(blocks.size());
  chain_ = LastBlock(out);
  return out;
}

Bytes AesPieceChain::DecryptCbcMiddle(ByteView blocks) {
  AesBlock last = LastBlock(blocks);
  const Bytes fullPadding(kAesBlockSize, kFullPadding);
  // Sixteen bytes of input give 32 of ciphertext, of which only the first block is used below.
  Bytes padder = Request(AesDirection::kEncrypt, last, fullPadding, 2 * kAesBlockSize);
  Bytes extended(blocks.begin(), blocks.end());
  extended.insert(extended.end(), padder.begin(), padder.begin() + kAesBlockSize);
  // Still needs the old chain_ as IV, which is why last is kept apart until this request is done.
  // The expected size confirms that exactly the added block was stripped.
  Bytes out = Request(AesDirection::kDecrypt, chain_, extended, blocks.size());
  chain_ = last;
  return out;
}

// expected 0 accepts any size.
Bytes AesPieceChain::Request(AesDirection direction, const AesBlock& iv, ByteView data,
                             size_t expected) {
  Bytes out = service_.Run(direction, mode_, iv, data);
  ++requests_;
  if (expected != 0 && out.size() != expected) {
    throw ToolError("the service answered " + std::to_string(out.size()) + " bytes for " +
                    std::to_string(data.size()) + " (expected " + std::to_string(expected) + ")");
  }
  return out;
}

AesStreamTotals RunAesStream(std::istream& in, std::ostream& out, AesPieceChain& chain,
                             size_t pieceSize, const std::function<void(uint64_t)>& progress) {
  AesStreamTotals totals;
  // One piece of look-ahead: only a piece followed by an empty read is the last one.
  Bytes current = ReadPiece(in, pieceSize);
  for (;;) {
    // With pieces of 16 bytes, an input of 40 is read as 16, 16, 8 and 0, giving two Middle calls
    // and one Last. An input of 32 gives Last a full piece. For an empty input Last still runs
    // once.
    Bytes next = current.empty() ? Bytes{} : ReadPiece(in, pieceSize);
    Bytes result = next.empty() ? chain.Last(current) : chain.Middle(current);
    WritePiece(out, result);
    totals.bytesIn += current.size();
    totals.bytesOut += result.size();
    progress(totals.bytesIn);
    if (next.empty()) {
      break;
    }
    current = std::move(next);
  }
  totals.requests = chain.requests();
  return totals;
}

}  // namespace quorin_tool
