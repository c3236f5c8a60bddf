// Language of the texts on the locked volume, chosen once when the driver loads from the system's
// default language: German, Japanese, or English for every other language.
#pragma once

#include "format/readme_texts.h"
#include "platform/wdm.h"

// Driver-wide choice, written once by SelectLocale and read-only afterwards. Before the choice is
// made they hold the English texts.
extern USHORT SystemLangId;             // identifier read from the registry, 0 when reading failed
extern ULONG LockedReadmeSize;          // bytes of LockedReadmeText
extern const UCHAR* LockedReadmeText;   // the README text, not terminated
extern const UCHAR* LockedLabelEntry;   // 11-byte volume label + attribute 08h (16 bytes kept)
extern const UCHAR* LockedFileEntry;    // 11-byte file name + attribute 01h (16 bytes kept)

// PASSIVE_LEVEL. The system's default language identifier: the value "Default" of the key
// \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Control\Nls\Language, a string whose first (up to
// four) characters are read as hexadecimal digits, stopping at the first non-digit. Returns 0
// when the key or value is missing or the value is not a string.
USHORT ReadSystemLanguage();

// Any IRQL. The locale of a language identifier: primary language (the low ten bits) 07h German,
// 11h Japanese, anything else English.
Locale LocaleOfLanguage(USHORT langId);

// Sets SystemLangId and the Locked* texts for the language identifier langId.
void SelectLocaleForLanguage(USHORT langId);

// PASSIVE_LEVEL, once, from DriverEntry: reads the system language and selects its texts.
void SelectLocale();
