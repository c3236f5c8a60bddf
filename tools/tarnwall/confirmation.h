// Confirmation before destroying data: what a target already holds, and asking the person at the
// terminal to type a word before it is overwritten.
#pragma once

#include <optional>
#include <string>

#include "tools/tarnwall/target.h"

namespace tarnwall {

// What the target holds, in words ("a partition table", "an ext4 file system", "data"), when its
// first or last few MiB are not all zero; nothing for a blank target.
std::optional<std::string> ExistingData(const Target& target);

// The word a person types to confirm.
inline constexpr const char* CONFIRM_WORD = "YES";

// Shows `warning` and asks for CONFIRM_WORD on the terminal. With `batch` nothing is asked.
// Throws ToolError (refused) when the word is not typed or there is no terminal to ask on.
void Confirm(const std::string& warning, bool batch);

}  // namespace tarnwall
