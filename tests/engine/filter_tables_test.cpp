// The generated filter tables: the original designs, the shared upsampling prototype,
// unity gain in every phase, and the limits a converter can hold.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/filter_table.h"
#include "driver/engine/polyphase_stage.h"

namespace quill::engine {
namespace {

const FilterSpec& Single(std::uint32_t from, std::uint32_t to) {
    ConversionPlan plan;
    EXPECT_TRUE(LookupConversion(from, to, &plan));
    EXPECT_EQ(plan.stageCount, 1u);
    return Filter(plan.stages[0].filter);
}

TEST(FilterTablesTest, OriginalFiltersKeepTheirPhasesTapsAndCentreCoefficient) {
    struct Case {
        std::uint32_t from, to;
        std::int32_t L, N;
        float h0;
    } cases[] = {
        {48000, 44100, 147, 4705, 0.8524f},  {44100, 48000, 320, 10241, 0.9296f},
        {88200, 44100, 1, 65, 0.4594f},      {44100, 88200, 2, 65, 0.9296f},
        {96000, 44100, 147, 9409, 0.4262f},  {44100, 96000, 320, 10241, 0.9296f},
        {192000, 44100, 147, 14113, 0.2076f}, {44100, 192000, 640, 20481, 0.9296f},
        {44100, 44100, 1, 5, 1.0f},
    };
    for (const Case& c : cases) {
        const FilterSpec& f = Single(c.from, c.to);
        EXPECT_EQ(f.phases, c.L) << c.from << " -> " << c.to;
        EXPECT_EQ(f.taps, c.N) << c.from << " -> " << c.to;
        EXPECT_FLOAT_EQ(f.coefficients[0], c.h0) << c.from << " -> " << c.to;
    }
    const FilterSpec& identity = Single(44100, 44100);
    EXPECT_EQ(identity.coefficients[1], 0.0f);
    EXPECT_EQ(identity.coefficients[2], 0.0f);
}

// Every table, the original designs and the ones added for the other client rates, is the
// design it was generated from: its L, its N and its centre coefficient, the cutoff.
TEST(FilterTablesTest, EveryTableKeepsItsDesignsPhasesTapsAndCentreCoefficient) {
    for (const FilterDesign& d : kFilterDesigns) {
        const FilterSpec& f = Filter(d.id);
        const auto id = static_cast<int>(d.id);
        EXPECT_EQ(f.phases, d.phases) << "filter " << id;
        EXPECT_EQ(f.taps, TapCount(d)) << "filter " << id;
        EXPECT_EQ(f.coefficients[0], static_cast<float>(d.cutoff)) << "filter " << id;
    }
}

// The capture filters sample one prototype: the same tail at distance K, of the order of 1e-5.
TEST(FilterTablesTest, CaptureFiltersShareThePrototypeTail) {
    const FilterSpec& first = Single(44100, 48000);
    const float prototypeTail = first.coefficients[(first.taps - 1) / 2];
    EXPECT_GT(prototypeTail, 1e-5f);
    EXPECT_LT(prototypeTail, 1e-4f);
    for (std::uint32_t rate : {88200u, 96000u, 192000u}) {
        const FilterSpec& f = Single(44100, rate);
        EXPECT_FLOAT_EQ(f.coefficients[(f.taps - 1) / 2], prototypeTail) << rate;
    }
}

TEST(FilterTablesTest, EveryPhaseOfEveryFilterSumsToOne) {
    for (std::uint32_t id = 0; id < kFilterCount; ++id) {
        const FilterSpec& f = kFilterSpecs[id];
        const auto L = static_cast<std::uint32_t>(f.phases);
        const std::uint32_t last = static_cast<std::uint32_t>(f.taps - 1) / 2;
        const std::uint32_t K = last / L;
        ASSERT_EQ(K * L, last) << "filter " << id;
        for (std::uint32_t p = 0; p < L; ++p) {
            double sum = 0;
            for (std::uint32_t i = 0; i < K; ++i) {
                const std::uint32_t a = K * L - p - i * L;
                sum += (a == last ? 0.0 : f.coefficients[a]) + f.coefficients[p + i * L];
            }
            ASSERT_NEAR(sum, 1.0, 1e-3) << "filter " << id << " phase " << p;
        }
    }
}

TEST(FilterTablesTest, EveryFilterFitsTheHistoryAndCoefficientLimits) {
    for (std::uint32_t id = 0; id < kFilterCount; ++id) {
        const FilterSpec& f = kFilterSpecs[id];
        const std::uint32_t entries = static_cast<std::uint32_t>(f.taps - 1) / 2 + 1;
        EXPECT_LE(entries, kMaxFilterCoefficients) << id;
        EXPECT_LE(2 * (entries - 1) / static_cast<std::uint32_t>(f.phases), kHistoryFrames) << id;
        EXPECT_EQ(f.taps % 2, 1) << id;
    }
}

}  // namespace
}  // namespace quill::engine
