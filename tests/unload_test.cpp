// Unloading the library while it polls, and leaving main without stopping: the destructor stops
// and joins the polling thread before the code goes, and nothing is left behind.

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace {

using camcfg_test::ChildResult;

// The unload host with `mode` and `count`, its stderr with its stdout.
ChildResult RunHost(const std::string& mode, const std::string& count) {
    camcfg_test::ChildOptions options("the unload host, " + mode);
#if defined(CAMCFG_UNLOAD_HOST_LSAN_OPTIONS)
    options.Env("LSAN_OPTIONS", CAMCFG_UNLOAD_HOST_LSAN_OPTIONS);  // see tests/CMakeLists.txt
#endif
    return camcfg_test::RunProgram({CAMCFG_UNLOAD_HOST, mode, count, CAMCFG_LIBRARY}, options);
}

TEST(Unload, DlcloseWhilePollingStopsTheThreadFirstAndLeavesNothingBehind) {
    const ChildResult r = RunHost("dlclose", "50");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("unload: 50 cycles"), std::string::npos) << r.out;
}

TEST(Unload, ReturningFromMainWithoutStoppingEndsCleanly) {
    const ChildResult r = RunHost("exit", "1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const size_t returned = r.out.find("returning from main");
    const size_t runExit = r.out.find("CamColorSensorManager: Run:  exit Run");
    const size_t destructor = r.out.find("CamColorSensorManager: ~CamColorSensorManager: leav");
    ASSERT_NE(returned, std::string::npos) << r.out;
    ASSERT_NE(runExit, std::string::npos) << r.out;
    ASSERT_NE(destructor, std::string::npos) << r.out;
    EXPECT_LT(returned, runExit);
    EXPECT_LT(runExit, destructor);
}

}  // namespace
