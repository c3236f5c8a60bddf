// The tool's version, shown by --version.
#pragma once

namespace tarnwall {

inline constexpr const char* TOOL_VERSION = "1.1.0";

}  // namespace tarnwall
