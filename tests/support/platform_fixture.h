// The base of every test fixture: a fresh world per test, and a failure for anything the test
// leaves outstanding (pool blocks, IRPs, MDLs, objects, mappings, handles).
#pragma once

#include <gtest/gtest.h>

#include "platform/harness.h"

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
