// Runs the host demo as a newcomer would and checks what it prints and how it exits.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "support/run_command.h"

namespace {

// Runs the demo with `args`; stdout is kept, stderr (the library's log lines) goes to `err`.
CommandResult RunDemo(const std::string& args, const std::string& err = "/dev/null") {
    return RunCommand(std::string(CAMCFG_HOST_DEMO) + " " + args + " 2>" + err);
}

TEST(HostDemo, RunsTheWholeRoadAndPrintsItsSummary) {
    const CommandResult r = RunDemo("--seconds 1 --torch 0,0,1,1,0 --fail-every 2 --quiet");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^sample 1 at [0-9]+ ms: primary=[0-9]+ "
                                                    "secondary=[0-9]+$",
                                                    std::regex::multiline)))
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("summary: ([0-9]+) samples received, ([0-9]+) fetch failures, 3 torch statuses "
                   "passed on\n$")))
        << r.out;
    const int received = std::stoi(m[1]);
    const int failures = std::stoi(m[2]);
    EXPECT_GE(received, 2);             // about three in a second
    EXPECT_EQ(failures, received / 2);  // every second fetch fails and is delivered as zero
    EXPECT_NE(r.out.find("torch status 1 passed on"), std::string::npos);
}

TEST(HostDemo, WritesTheLibraryLogToStderrUnlessQuiet) {
    const std::string err = ::testing::TempDir() + "host_demo_stderr.txt";
    const CommandResult r = RunDemo("--seconds 0", err);
    ASSERT_EQ(r.status, 0);
    FILE* f = std::fopen(err.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string log;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), f) != nullptr)
        log += buffer.data();
    std::fclose(f);
    // liblog's stderr logger: tag, priority letter, date and time, pid, tid, text. The polling
    // thread's DEBUG lines are let through.
    const auto has = [&log](const char* pattern) {
        return std::regex_search(log, std::regex(pattern, std::regex::multiline));
    };
    EXPECT_TRUE(has(R"(^CamCustomCfgServer I \d\d-\d\d [\d:]+ +\d+ +\d+ Init: enter$)")) << log;
    EXPECT_TRUE(has(R"(^CamColorSensorManager D .* Run: enter$)")) << log;
    EXPECT_TRUE(has(R"(^CamColorSensorManager I .* UnInitInner: leva$)")) << log;

    const CommandResult quiet = RunDemo("--seconds 0 --quiet", err);
    ASSERT_EQ(quiet.status, 0);
    f = std::fopen(err.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), EOF) << "--quiet wrote to stderr";
    std::fclose(f);
}

TEST(HostDemo, BadOptionsGetAOneLineErrorAndStatusTwo) {
    for (const char* args : {"--bogus", "--seconds", "--seconds -1", "--seconds x", "--torch 1,,2",
                             "--fail-every 0", "--link-type 9999999999"}) {
        const CommandResult r = RunDemo(std::string(args) + " --quiet");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    const CommandResult help = RunDemo("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: camcfg_host_demo"), std::string::npos);
}

}  // namespace
