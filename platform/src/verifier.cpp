// The driver verifier's IRQL rules: every routine of the stand-in whose use the platform restricts
// checks the calling thread's IRQL and names the caller when the rule is broken.
#include <string>

#include "platform/src/internal.h"

namespace standin::internal {

std::string IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL:
      return "PASSIVE_LEVEL";
    case APC_LEVEL:
      return "APC_LEVEL";
    case DISPATCH_LEVEL:
      return "DISPATCH_LEVEL";
    default:
      return "IRQL " + std::to_string(static_cast<unsigned>(irql));
  }
}

std::string CallerText(CallSite where) {
  // The compiler's signature text "NTSTATUS Name(args)" shortened to the name.
  std::string function = where.function_name();
  const std::size_t open = function.find('(');
  if (open != std::string::npos) function.erase(open);
  const std::size_t space = function.rfind(' ');
  if (space != std::string::npos) function.erase(0, space + 1);
  // The file relative to the project: its folder and name.
  std::string file = where.file_name();
  const std::size_t last = file.rfind('/');
  const std::size_t folder = last == std::string::npos || last == 0 ? std::string::npos : file.rfind('/', last - 1);
  if (folder != std::string::npos) file.erase(0, folder + 1);
  return function + " (" + file + ":" + std::to_string(where.line()) + ")";
}

void IrqlViolation(KIRQL highest, const char* routine, CallSite where) {
  const KIRQL current = KeGetCurrentIrql();
  const std::string rule = highest == PASSIVE_LEVEL ? "PASSIVE_LEVEL only" : "at most " + IrqlName(highest);
  BugCheck(IRQL_NOT_LESS_OR_EQUAL, std::string(routine) + " called at " + IrqlName(current) + " by " +
                                       CallerText(where) + "; it runs at " + rule);
}

}  // namespace standin::internal
