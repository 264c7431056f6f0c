/*
 * Runs the linked GoogleTest tests after setting the process locale.
 */
#include <gtest/gtest.h>

#include "xlib/platform.h"

int main(int argc, char** argv) {
  xplat::InitProcessLocale();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
