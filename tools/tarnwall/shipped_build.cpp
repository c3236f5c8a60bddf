// The shipped tool: keys are always derived with the fixed parameters, whatever the environment
// says, so that nothing a user sets can change the key of a medium; and no write is ever cut.
#include "tools/tarnwall/build_hooks.h"

namespace tarnwall {

KdfParameters CurrentKdfParameters() { return SHIPPED_KDF; }

std::size_t BeforeDurableWrite(std::size_t bytes) { return bytes; }

void AfterTornWrite() {}

bool DirectWriteRefused() { return false; }

}  // namespace tarnwall
