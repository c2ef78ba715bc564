/*
 * Pins down the sigmas and timesteps that FlowMatchEulerScheduler computes and the update it makes
 * per step. Short schedules are compared with numbers written in a table, further ones with
 * reference values read from a JSON file, and one test follows the arithmetic of single steps.
 * Constructing a scheduler fixes its whole schedule: N steps give N timesteps and N + 1 sigmas
 * ending in 0, and step i moves the sample from sigma i to sigma i + 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/pipeline/flow_match_scheduler.h"

using namespace zimage;
namespace mx = mlx::core;

namespace {

// The tests multiply sigmas by 1000 to get timesteps, so the training length set here cannot
// change without them.
ZImageSchedulerConfig config(float shift, bool dynamic = false) {
    ZImageSchedulerConfig c;
    c.numTrainTimesteps = 1000;
    c.shift = shift;
    c.useDynamicShifting = dynamic;
    return c;
}

// The size check comes first because the loop indexes both vectors by the length of got.
void expectValues(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// One row of the schedule table. sigmas holds steps + 1 numbers, the closing 0 included; with
// dynamic set but no mu, the static shift is expected to apply.
struct ScheduleCase {
    const char* name;
    float shift;
    bool dynamic;
    std::optional<float> mu;
    int steps;
    std::vector<float> sigmas;
};

class FlowMatchSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(FlowMatchSchedule, MatchesTheWorkedSchedules) {
    const auto& c = GetParam();
    FlowMatchEulerScheduler scheduler(c.steps, config(c.shift, c.dynamic), c.mu);
    expectValues(scheduler.sigmaValues(), c.sigmas, 1e-6f);
    EXPECT_EQ(scheduler.sigmas.shape(), (mx::Shape{c.steps + 1}));
    EXPECT_EQ(scheduler.timesteps.shape(), (mx::Shape{c.steps}));
    EXPECT_EQ(scheduler.sigmas.dtype(), mx::float32);
    EXPECT_EQ(scheduler.sigmaValues().back(), 0.0f);
    // Exact equality is intended: a timestep is the float32 product itself, so a sigma of 0.5005
    // gives 500.5.
    for (int i = 0; i < c.steps; ++i) EXPECT_EQ(scheduler.timestepValues()[i], scheduler.sigmaValues()[i] * 1000.0f);
}

// Worked for static_shift_3: the range end 0.001 is shifted by 3s / (1 + 2s) to 0.002994, nine
// evenly spaced values run from 1 down to it, and each is shifted again. The second is 1 −
// 0.997006 / 8 = 0.875374, which becomes 0.954694; the last becomes 0.008929. With shift 1 the
// formula changes nothing and the values lie 0.124875 apart. A single step keeps just the range
// start, 1.
INSTANTIATE_TEST_SUITE_P(Cases, FlowMatchSchedule,
                         ::testing::Values(ScheduleCase{"static_shift_3",
                                                        3.0f,
                                                        false,
                                                        std::nullopt,
                                                        9,
                                                        {1.0f, 0.954694f, 0.900359f, 0.833998f, 0.751121f, 0.644686f,
                                                         0.502985f, 0.305009f, 0.008929f, 0.0f}},
                                           ScheduleCase{"no_shift",
                                                        1.0f,
                                                        false,
                                                        std::nullopt,
                                                        9,
                                                        {1.0f, 0.875125f, 0.75025f, 0.625375f, 0.5005f, 0.375625f,
                                                         0.25075f, 0.125875f, 0.001f, 0.0f}},
                                           ScheduleCase{"one_step", 3.0f, false, std::nullopt, 1, {1.0f, 0.0f}},
                                           ScheduleCase{"dynamic_without_mu_is_static",
                                                        3.0f,
                                                        true,
                                                        std::nullopt,
                                                        9,
                                                        {1.0f, 0.954694f, 0.900359f, 0.833998f, 0.751121f, 0.644686f,
                                                         0.502985f, 0.305009f, 0.008929f, 0.0f}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlowMatchScheduler, WorkedTimestepsAndDynamicShift) {
    // Timesteps are 1000 times as large as sigmas, so 1e-3 here is as strict as 1e-6 in the table
    // test.
    FlowMatchEulerScheduler scheduler(9, config(3.0f));
    expectValues(scheduler.timestepValues(),
                 {1000.0f, 954.6938f, 900.359f, 833.998f, 751.1211f, 644.6863f, 502.985f, 305.0089f, 8.9286f}, 1e-3f);
    // mu = 0: e = 1, the unshifted sigmas, ending at 0.002994 since the range end was shifted.
    FlowMatchEulerScheduler dynamic(9, config(3.0f, true), 0.0f);
    EXPECT_NEAR(dynamic.sigmaValues()[8], 0.002994f, 1e-6f);
    EXPECT_NEAR(dynamic.sigmaValues()[0], 1.0f, 1e-7f);
}

TEST(FlowMatchScheduler, StepKeepsTheSampleDtype) {
    // Two unshifted steps give the sigmas 1, 0.001 and 0. The first step has dt = −0.999, so a
    // sample of 1 and an output of 2 lead to 1 + 2 × −0.999 = −0.998.
    FlowMatchEulerScheduler scheduler(2, config(1.0f));
    auto sample = mx::astype(mx::ones({1, 4, 2, 2}), mx::bfloat16);
    auto output = mx::astype(mx::full({1, 4, 2, 2}, 2.0f), mx::bfloat16);
    auto next = scheduler.step(output, 0, sample);
    EXPECT_EQ(next.dtype(), mx::bfloat16);
    float dt = scheduler.sigmaValues()[1] - scheduler.sigmaValues()[0];
    // item<float>() reads the stored bytes as float32, hence the cast from bfloat16 first. Just
    // below 1, bfloat16 values lie 2^-8, about 0.004, apart, which is why the tolerance is as wide
    // as 1e-2.
    EXPECT_NEAR(mx::astype(mx::take(mx::reshape(next, {-1}), 0), mx::float32).item<float>(), 1.0f + 2.0f * dt, 1e-2f);
    // The last step goes all the way to sigma 0.
    auto last = scheduler.step(mx::full({1}, 1.0f), 1, mx::zeros({1}));
    // The sample is 0 and the output 1, so the result is 0 − 0.001. The arithmetic stays in
    // float32 and allows a tight tolerance.
    EXPECT_NEAR(last.item<float>(), -scheduler.sigmaValues()[1], 1e-7f);
}

}  // namespace

namespace {

// Static-shift schedules agree with diffusers' FlowMatchEulerDiscreteScheduler
// (scripts/make_scheduler_goldens.py) within 4 float32 ulp at the schedule's
// scale: ulp(1) for sigmas, ulp(N) for timesteps. The reference computes its
// linspace in double precision, ours in float32, so the small last sigmas differ
// by a fraction of ulp(1), which is many ulp of their own.
TEST(FlowMatchScheduler, AgreesWithTheReferenceOnStaticShifts) {
    std::ifstream file(std::string(QUORVANE_TEST_DATA) + "/scheduler/flow_match_goldens.json");
    // A file that is absent or malformed makes parse throw. An absent cases key reads as null,
    // which counts as empty, so the next check stops a run that would compare nothing.
    auto golden = nlohmann::json::parse(file);
    ASSERT_FALSE(golden["cases"].empty());
    for (const auto& c : golden["cases"]) {
        const int steps = c["steps"];
        const float shift = c["shift"];
        SCOPED_TRACE("steps " + std::to_string(steps) + ", shift " + std::to_string(shift));
        FlowMatchEulerScheduler scheduler(steps, config(shift));
        auto sigmas = c["sigmas"].get<std::vector<float>>();
        auto timesteps = c["timesteps"].get<std::vector<float>>();
        ASSERT_EQ(scheduler.sigmaValues().size(), sigmas.size());
        ASSERT_EQ(scheduler.timestepValues().size(), timesteps.size());
        // ulp(1) is 2^-23, about 1.2e-7, which lets sigmas differ by about 4.8e-7. At 1000 the
        // spacing is 2^-14, about 6.1e-5, which lets timesteps differ by about 2.4e-4.
        const float sigmaUlp = std::nextafter(1.0f, 2.0f) - 1.0f;
        const float timestepUlp = std::nextafter(1000.0f, 2000.0f) - 1000.0f;
        for (size_t i = 0; i < sigmas.size(); ++i)
            EXPECT_NEAR(scheduler.sigmaValues()[i], sigmas[i], 4 * sigmaUlp) << "sigma " << i;
        for (size_t i = 0; i < timesteps.size(); ++i)
            EXPECT_NEAR(scheduler.timestepValues()[i], timesteps[i], 4 * timestepUlp) << "timestep " << i;
    }
}

}  // namespace
