// Names for the objects system/ creates: the first free one of a base name, so that several
// Plug and Play managers and devices can live side by side.
#pragma once

#include <string>

namespace sim {

// `base` when no object has that name, else base + "2", base + "3", ...
std::u16string FreeObjectName(const std::u16string& base);

}  // namespace sim
