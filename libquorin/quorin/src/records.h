// The record and field operations behind both helper families. Each family exports thin
// functions that call these and log a failure under the family's own name and source file, so
// the behaviour exists once and the log still tells which export failed.
#ifndef QUORIN_SRC_RECORDS_H_
#define QUORIN_SRC_RECORDS_H_

#include <cstdint>

#include "internal.h"
#include "quorin_transport.h"
#include "quorin_types.h"

namespace quorin {

// --- caller-owned records: statuses QUORIN_OK, QUORIN_ERR_NOMEM, QUORIN_ERR_ARG ----------------
int32_t NewByteBuffer(UnsignedCharBuffer** out);
int32_t NewList(BufferList** out);
int32_t GetData(const UnsignedCharBuffer* buffer, unsigned char** out);
int32_t GetDataLength(const UnsignedCharBuffer* buffer, int32_t* out);
int32_t GetNumberOfItems(const BufferList* list, int32_t* out);
int32_t GetItem(const BufferList* list, int32_t index, UnsignedCharBuffer** out);
// False when there was no record to release.
bool FreeByteBuffer(UnsignedCharBuffer* buffer);
bool FreeList(BufferList* list);

// Releases the data of the list's valid entries and counts none, keeping the entry array for
// reuse. Readers call it before they fill a list again, so nothing it held becomes unreachable.
void ReleaseEntries(BufferList* list);

// Gives the list room for count entries, or for room of them when fewer can ever be filled,
// without losing the array when that fails. False when the entries cannot be had (also when the
// size of count entries does not fit in size_t).
bool ReserveEntries(BufferList* list, int32_t count, int32_t room = INT32_MAX);

// --- field encoding: statuses QUORIN_OK, QUORIN_ERR_IO, QUORIN_ERR_NOMEM ------------------------
int32_t WriteField(TransportBuffer* buffer, uint32_t length, const void* data);
int32_t WriteLengthPrefixed(TransportBuffer* buffer, uint32_t length, const void* data);
int32_t ReadField(TransportBuffer* buffer, uint32_t length, void* destination);

// A family's own logged readers, which the composite readers call so that an inner failure
// leaves the inner export's line first.
using FieldReader = int32_t (*)(TransportBuffer* buffer, uint32_t length, void* destination);
using ByteStringReader = int32_t (*)(TransportBuffer* buffer, UnsignedCharBuffer* target);

// What a composite reader did. ended: the length or count read was 0 or negative (announced),
// which leaves the target untouched and counts as success.
struct ReadOutcome {
  int32_t status = QUORIN_OK;
  bool ended = false;
  int32_t announced = 0;
};

ReadOutcome ReadByteString(TransportBuffer* buffer, UnsignedCharBuffer* target,
                           FieldReader readField);
ReadOutcome ReadList(TransportBuffer* buffer, BufferList* list, FieldReader readField,
                     ByteStringReader readEntry);

// Logs what a failed step returned at the call site at, under the calling export's name or the one
// a private helper logs for: "%s(%d) error", or "%s(%d) end %d" for an ended read. Returns the
// status.
int32_t Report(const CallSite& at, int32_t status);
int32_t Report(const CallSite& at, const ReadOutcome& outcome);

}  // namespace quorin

#endif  // QUORIN_SRC_RECORDS_H_
