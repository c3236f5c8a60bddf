// Language of the texts on the locked volume, chosen once when the driver loads.
#pragma once

#include "platform/wdm.h"

// The system's default language identifier, or 0 when it is not known (English texts).
extern USHORT SystemLangId;

// PASSIVE_LEVEL, once, from DriverEntry. Selects the locked-volume texts for the system's default
// language. For now the English texts are kept for every language.
void SelectLocale();
