/*
 * Turns a status from the driver or device into words for the person running the tool. StatusText
 * maps each status it knows to a sentence. Any other value falls back to StatusHex, which formats
 * it as a fixed-width hexadecimal code.
 */
#include <cstdio>

#include "tools/tarnwall/tool_error.h"

namespace tarnwall {

// The result is always ten characters, such as 0x8000001C, so the 16-byte buffer with its
// terminator never truncates it.
std::string StatusHex(std::uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

std::string StatusText(std::uint32_t status) {
  switch (status) {
    case 0xC000006A:
      return "wrong passphrase or key";
    case 0xC0000184:
      return "the medium is not in a state that allows this";
    case 0xC000000D:
      return "the driver refused the request record";
    case 0xC0000014:
      return "the medium has no floppy geometry the driver knows (720 KB, 1.2 MB, 1.25 MB or 1.44 MB)";
    case 0xC00000A3:
      return "the medium is not ready";
    case 0xC0000032:
      return "the medium's layout does not fit the medium: the image is truncated or the medium is damaged";
    case 0xC0000185:
      return "the medium reported an I/O error";
    case 0xC000009A:
      return "the driver ran out of memory";
    case 0xC0000010:
      return "the driver does not know this request";
    case 0x8000001C:
      return "the medium changed during the operation";
    case 0xC00000A2:
      return "the medium refused the write (write-protected)";
    case 0xC0000148:
      return "the medium's capacity is not known";
    // Unknown codes still reach the user, as "the driver answered with status 0x..." with the code
    // in hexadecimal.
    default:
      return "the driver answered with status " + StatusHex(status);
  }
}

}  // namespace tarnwall
