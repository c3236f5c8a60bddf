// Bug checks: the stand-in's way of stopping on a driver fault, with a readable explanation.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/harness.h"
#include "platform/src/internal.h"

namespace {

void DefaultBugCheckHandler(ULONG code, const char* explanation) {
  std::fprintf(stderr, "*** STOP 0x%08X: %s\n", code, explanation);
  std::fflush(stderr);
  std::abort();
}

std::atomic<standin::BugCheckHandler> currentHandler{DefaultBugCheckHandler};

}  // namespace

namespace standin {

void SetBugCheckHandler(BugCheckHandler handler) {
  currentHandler.store(handler ? handler : DefaultBugCheckHandler);
}

void BugCheck(ULONG code, const std::string& explanation) {
  currentHandler.load()(code, explanation.c_str());
  // A handler must not return; if one does, the system still stops.
  DefaultBugCheckHandler(code, explanation.c_str());
  std::abort();
}

}  // namespace standin

namespace standin::internal {

void Stop(ULONG code, const char* explanation) { BugCheck(code, explanation); }

}  // namespace standin::internal

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char text[160];
  std::snprintf(text, sizeof text, "KeBugCheckEx called by a driver (0x%llX, 0x%llX, 0x%llX, 0x%llX)",
                static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
  standin::BugCheck(code, text);
}
