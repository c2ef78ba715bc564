#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kit/nn/compute.h"

namespace {

// What the OpenMP runtime of a program linked with kit_nn chose as it started,
// with `environment` set: this test program started again, printing the
// runtime's settings (OMP_DISPLAY_ENV) and running no test.
std::string runtimeSettings(const std::string& environment) {
    const std::string command = "env -u OMP_WAIT_POLICY " + environment +
                                " OMP_DISPLAY_ENV=VERBOSE /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=NoSuchTest 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

TEST(NnThreadWaiting, ThreadsWaitPassivelyHoweverTheProgramIsStarted) {
    // Started without OMP_WAIT_POLICY (a desktop launcher): libgomp read
    // "passive" when it loaded, so its threads spin not at all after a region.
    auto started = runtimeSettings("");
    EXPECT_NE(started.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << started;
    EXPECT_NE(started.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << started;

    // A policy the user chose stays.
    auto chosen = runtimeSettings("OMP_WAIT_POLICY=active");
    EXPECT_NE(chosen.find("OMP_WAIT_POLICY = 'ACTIVE'"), std::string::npos) << chosen;
}

TEST(NnThreadWaiting, TheDescriptionSaysHowThreadsWait) {
    EXPECT_NE(kit::nn::computeDescription().find("threads wait: "), std::string::npos);
}

}  // namespace
