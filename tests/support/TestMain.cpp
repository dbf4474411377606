/*
 * Clears the network variables first, then runs the linked GoogleTest tests.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"

int main(int argc, char** argv) {
  zelsms::testing::ClearNetworkEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
