/*
 * Tries ObjectNameExists on the base, then on the base with each decimal suffix from 2 upward, and
 * returns the first name it reports unused.
 */
#include "system/object_names.h"

#include "platform/harness.h"

namespace sim {

std::u16string FreeObjectName(const std::u16string& base) {
  std::u16string name = base;
  for (unsigned suffix = 2; standin::ObjectNameExists(name); ++suffix) {
    name = base + standin::ToU16(std::to_string(suffix));
  }
  return name;
}

}  // namespace sim
