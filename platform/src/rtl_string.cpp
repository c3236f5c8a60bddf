// Counted UTF-16 strings.
#include "platform/nt.h"

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // The string borrows source without copying it; Length counts bytes without the terminator,
  // MaximumLength includes it, and a null source gives 0 for both.
  destination->Buffer = const_cast<PWSTR>(source);
  SIZE_T units = 0;
  if (source) {
    while (source[units]) ++units;
  }
  destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
  destination->MaximumLength = source ? static_cast<USHORT>(destination->Length + sizeof(WCHAR)) : 0;
}

// Only ASCII a to z fold, so other letters must match exactly even in a case-insensitive
// comparison.
static WCHAR FoldAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Lengths are in bytes, so strings of different length are unequal before any character is read.
  if (a->Length != b->Length) return false;
  const SIZE_T units = a->Length / sizeof(WCHAR);
  for (SIZE_T i = 0; i < units; ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      x = FoldAscii(x);
      y = FoldAscii(y);
    }
    if (x != y) return false;
  }
  return true;
}
