// The main of every test executable but the hostile host's: GoogleTest's, with every test under a
// watchdog that names it when it hangs.

#include <gtest/gtest.h>

#include "support/watchdog.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    camcfg_test::WatchEveryTest();
    return RUN_ALL_TESTS();
}
