#include "tests/support/platform_fixture.h"

void PlatformTest::SetUp() {
  standin::ResetWorld();
  standin::StartScenario();
}

void PlatformTest::TearDown() {
  const std::string report = standin::LeakReport();
  if (!report.empty()) {
    ADD_FAILURE() << "outstanding at the end of the test: " << report;
    // Reported once: later tests start from a clean slate instead of failing for this one.
    standin::AbandonOutstanding();
  }
}
