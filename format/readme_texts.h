// The texts of the locked volume: for each language its volume label, the name of its one file
// and the file's text, stored as the exact bytes that go on the medium.
#pragma once

#include "platform/wdm.h"

// The languages the locked volume can speak.
enum class Locale : UCHAR { English, German, Japanese };

// A label or file entry: an 11-byte FAT name padded with spaces, the attribute byte (08h volume
// label, 01h read-only), then four zero bytes.
constexpr ULONG LOCALE_ENTRY_BYTES = 16;
constexpr ULONG LOCALE_ENTRY_USED_BYTES = 12;  // name and attribute; the rest is zero
constexpr UCHAR ATTRIBUTE_READ_ONLY = 0x01;
constexpr UCHAR ATTRIBUTE_VOLUME_LABEL = 0x08;

// The longest text any locale may have: the README occupies exactly one 512-byte cluster.
constexpr ULONG README_MAX_BYTES = 512;

// What the locked volume shows in one language.
struct LocaleTexts {
  const UCHAR* LabelEntry;  // LOCALE_ENTRY_BYTES: volume label, attribute 08h
  const UCHAR* FileEntry;   // LOCALE_ENTRY_BYTES: 8.3 name without the dot, attribute 01h
  const UCHAR* Readme;      // ReadmeSize bytes, not terminated, CR LF line ends
  ULONG ReadmeSize;         // at most README_MAX_BYTES
};

// Any IRQL. The texts of `locale` (English, ISO 8859-1 German, Shift-JIS Japanese).
const LocaleTexts& TextsOfLocale(Locale locale);
