// Locale selection: keeps the English texts until the registry lookup is in place.
#include "volume/locale.h"

USHORT SystemLangId = 0;

void SelectLocale() { SystemLangId = 0; }
