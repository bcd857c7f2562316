/* The public records as a C caller compiles against them: size, alignment and the offset of
 * every field, for 4-byte pointers (the device) and for 8-byte pointers (a 64-bit host). A
 * record whose layout moves breaks every caller built against the old one. */
#include <stddef.h>
#include <stdio.h>

#include "common_quorin_api.h"
#include "quorin_api.h"
#include "quorin_transport.h"

/* Compares a table of compile-time sizes, alignments and offsets with the numbers pinned for the
   pointer width of this build. Each Layout row holds the measured value beside both expectations,
   and main picks the column, prints every mismatch and returns 1 if there was one. */
typedef struct Layout {
  const char *what;
  size_t actual;
  size_t pointers4;
  size_t pointers8;
} Layout;

/* The # operator keeps the expression's own text, so a mismatch names the exact sizeof or offsetof
   that moved. */
#define LAYOUT(what, pointers4, pointers8) \
  { #what, (what), (pointers4), (pointers8) }

/* With 8-byte pointers, UnsignedCharBuffer has its length at 0, padding up to 8 and the pointer at
   8, 16 bytes in all. VerifyList is 4 bytes of count plus 512 bytes, room for 16 entries of 32. */
static const Layout kLayouts[] = {
    LAYOUT(sizeof(UnsignedCharBuffer), 8, 16),
    LAYOUT(_Alignof(UnsignedCharBuffer), 4, 8),
    LAYOUT(offsetof(UnsignedCharBuffer, length), 0, 0),
    LAYOUT(offsetof(UnsignedCharBuffer, data), 4, 8),
    LAYOUT(sizeof(BufferList), 8, 16),
    LAYOUT(_Alignof(BufferList), 4, 8),
    LAYOUT(offsetof(BufferList, count), 0, 0),
    LAYOUT(offsetof(BufferList, items), 4, 8),
    LAYOUT(sizeof(TransportBuffer), 1040, 1040),
    LAYOUT(_Alignof(TransportBuffer), 4, 4),
    LAYOUT(offsetof(TransportBuffer, handle), 0, 0),
    LAYOUT(offsetof(TransportBuffer, size), 4, 4),
    LAYOUT(offsetof(TransportBuffer, writePos), 8, 8),
    LAYOUT(offsetof(TransportBuffer, readPos), 12, 12),
    LAYOUT(offsetof(TransportBuffer, window), 16, 16),
    LAYOUT(sizeof(VerifyEntry), 32, 32),
    LAYOUT(_Alignof(VerifyEntry), 1, 1),
    LAYOUT(offsetof(VerifyEntry, name), 0, 0),
    LAYOUT(offsetof(VerifyEntry, value2), 30, 30),
    LAYOUT(offsetof(VerifyEntry, value1), 31, 31),
    LAYOUT(sizeof(VerifyList), 516, 516),
    LAYOUT(_Alignof(VerifyList), 4, 4),
    LAYOUT(offsetof(VerifyList, count), 0, 0),
    LAYOUT(offsetof(VerifyList, entries), 4, 4),
};

int main(void) {
  const size_t pointer = sizeof(void *);
  /* Without this check any other width would be compared with the 8-byte column. */
  if (pointer != 4 && pointer != 8) {
    printf("no layout is pinned for %u-byte pointers\n", (unsigned)pointer);
    return 1;
  }
  int wrong = 0;
  for (size_t i = 0; i < sizeof kLayouts / sizeof kLayouts[0]; ++i) {
    const Layout *layout = &kLayouts[i];
    const size_t expected = pointer == 4 ? layout->pointers4 : layout->pointers8;
    if (layout->actual != expected) {
      printf("%s is %u, not %u\n", layout->what, (unsigned)layout->actual, (unsigned)expected);
      /* The loop carries on after a mismatch, so one run lists all the moved fields. */
      wrong = 1;
    }
  }
  printf("%u-byte pointers: %s\n", (unsigned)pointer,
         wrong ? "layouts moved" : "layouts as pinned");
  return wrong;
}
