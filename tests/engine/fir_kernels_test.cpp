// The FIR kernels: each one the processor has against the scalar reference and against its
// own summation order computed here in plain arithmetic; a kernel the processor lacks is
// reported as skipped. Then the table's order and the choice a converter makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/engine/dot_product.h"
#include "engine/stage_harness.h"
#include "platform/kernel/float_state.h"

namespace quill::engine {
namespace {

using quill::testing::ConverterHarness;

// How a kernel sums (dot_product.h): tap t to lane t mod lanes, products rounded or fused.
struct Order {
    // How many partial sums run side by side; SumInOrder has room for 16 at most.
    std::uint32_t lanes;
    // A fused step rounds once for product and sum together, a plain one rounds each, so the last
    // bits can differ.
    bool fused;
};

// An unknown name returns false and leaves the order untouched, so a kernel added without an entry
// here fails its test instead of being compared with the wrong order.
bool OrderOf(const std::string& name, Order* order) {
    static const struct {
        const char* name;
        Order order;
    } kOrders[] = {{"scalar", {8, false}}, {"sse2", {8, false}}, {"avx2", {8, true}}, {"avx512", {16, true}}};
    for (const auto& o : kOrders) {
        if (name == o.name) {
            *order = o.order;
            return true;
        }
    }
    return false;
}

// Recomputes one output with the roundings in the same sequence as a kernel of this order, which
// is what makes a comparison of bits possible. A change in the sequence of additions here can
// alter the last bit.
float SumInOrder(const float* row, const float* window, std::uint32_t taps, Order order) {
    float lane[16] = {};
    bool used[16] = {};
    for (std::uint32_t t = 0; t < taps; ++t) {
        const std::uint32_t k = t % order.lanes;
        // The first product of a lane is stored and later ones are added to it. A lane that no tap
        // reaches stays 0, as lanes 8 to 15 do for 8 taps in 16 lanes.
        if (!used[k])
            lane[k] = row[t] * window[t];
        else
            lane[k] = order.fused ? std::fma(row[t], window[t], lane[k]) : lane[k] + row[t] * window[t];
        used[k] = true;
    }
    // Folds the upper half of the lanes onto the lower half until four are left: 16 lanes take two
    // rounds, of width 8 and 4, and 8 lanes take one.
    for (std::uint32_t width = order.lanes / 2; width >= 4; width /= 2)
        for (std::uint32_t i = 0; i < width; ++i) lane[i] = lane[i] + lane[i + width];
    // Adding 0.0f turns a total of -0 into +0, a difference that a comparison of bits would show.
    return ((lane[0] + lane[2]) + (lane[1] + lane[3])) + 0.0f;
}

// Comparing as integers tells +0 from -0, which comparing floats does not; memcpy reads the
// representation without breaking the aliasing rules.
std::uint32_t Bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Random rows and input with one run's geometry; output j's row and window follow from the
// phase arithmetic directly.
struct FirRunCase {
    // Each output moves the input on by stepWhole frames and stepFrac / phases of a frame. In the
    // cases below both stepFrac and the starting phase are smaller than phases, and the buffer
    // size in RunData relies on that.
    std::uint32_t taps, phases, stepWhole, stepFrac, phase, outputs;
};

struct RunData {
    std::vector<float> rows, left, right;
    FirRun run;

    explicit RunData(const FirRunCase& c, unsigned seed) {
        // A fixed seed per case gives the same data on each run, so a failure can be repeated.
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        rows.resize(static_cast<std::size_t>(c.taps) * c.phases);
        for (float& v : rows) v = d(random);
        // The fractional steps carry at most one extra frame per output, hence stepWhole + 1. For
        // 16 taps, 3 phases, step 1 + 1/3, phase 2 and 11 outputs this gives 41 frames; the last
        // window starts at 3 + 10 + 4 = 17 and ends at frame 32.
        const std::size_t frames = 3 + c.taps + (static_cast<std::size_t>(c.stepWhole) + 1) * c.outputs;
        left.resize(frames);
        right.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = d(random);
            right[i] = d(random);
        }
        // The run points into this object's own vectors, so it is filled once they have their
        // final size, and a copied RunData would still refer to the original's data. The closing 3
        // is the first input frame, so a kernel that ignored it would read the wrong window.
        run = {rows.data(), left.data(), right.data(), c.taps, c.phases, c.stepWhole, c.stepFrac, c.phase, 3};
    }

    // The remainder of the accumulated phase picks the row. With 320 phases, phase 319 and
    // stepFrac 294, output 1 is at 613 and uses row 293.
    const float* Row(std::uint32_t j) const {
        const std::uint64_t at = run.phase + static_cast<std::uint64_t>(j) * run.stepFrac;
        return rows.data() + (at % run.phases) * run.rowTaps;
    }
    // The quotient of the same sum is the number of whole frames carried: 613 / 320 is 1, so with
    // stepWhole 0 output 1 starts at frame 3 + 0 + 1 = 4.
    std::uint32_t First(std::uint32_t j) const {
        const std::uint64_t at = run.phase + static_cast<std::uint64_t>(j) * run.stepFrac;
        return static_cast<std::uint32_t>(run.first + j * run.stepWhole + at / run.phases);
    }
};

// Row lengths of the filter table and others (8, 24, 48, 128 take the general loop); steps
// below, at and above one frame; runs shorter and longer than a group of four.
const FirRunCase kFirRunCases[] = {
    {16, 3, 1, 1, 2, 11},  {32, 147, 1, 13, 100, 45}, {32, 320, 0, 294, 319, 45}, {40, 7, 0, 5, 0, 9},
    {64, 2, 2, 0, 1, 6},   {96, 147, 4, 52, 146, 13},  {8, 5, 1, 3, 4, 7},         {24, 4, 0, 1, 3, 5},
    {48, 1, 1, 0, 0, 1},   {128, 3, 0, 2, 1, 4},
};

class FirKernelTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    const FirKernel& kernel() const { return kFirKernels[GetParam()]; }
};

TEST_P(FirKernelTest, MatchesItsOwnOrderToTheBitAndTheScalarReferenceClosely) {
    const FirKernel& k = kernel();
    if (!FirKernelAvailable(k)) GTEST_SKIP() << k.name << " needs a processor feature this machine lacks";
    Order order{};
    ASSERT_TRUE(OrderOf(k.name, &order)) << k.name << " has no summation order listed here";
    Order reference{};
    ASSERT_TRUE(OrderOf("scalar", &reference));
    // Decides how strict the comparison with the scalar kernel is: the same order must give the
    // same bits, another order only a close value.
    const bool sameOrderAsReference = order.lanes == reference.lanes && order.fused == reference.fused;

    kernel::StreamingFloatScope floats;
    kernel::ExtendedState saved;
    // The kernel may use registers beyond the baseline set, so the state it names is saved before
    // the first run and restored after the last one.
    ASSERT_TRUE(kernel::NtSuccess(kernel::SaveExtendedState(&saved, k.extendedState)));
    ASSERT_TRUE(FirKernelRunsWithin(k, saved.covers));
    unsigned seed = 1;
    for (const FirRunCase& c : kFirRunCases) {
        const RunData data(c, seed++);
        std::vector<float> outLeft(c.outputs), outRight(c.outputs), refLeft(c.outputs), refRight(c.outputs);
        k.run(data.run, c.outputs, outLeft.data(), outRight.data());
        FirRunScalar(data.run, c.outputs, refLeft.data(), refRight.data());
        for (std::uint32_t j = 0; j < c.outputs; ++j) {
            const float* row = data.Row(j);
            const std::uint32_t first = data.First(j);
            const float* windows[2] = {data.left.data() + first, data.right.data() + first};
            const float got[2] = {outLeft[j], outRight[j]};
            const float ref[2] = {refLeft[j], refRight[j]};
            for (int ch = 0; ch < 2; ++ch) {
                const std::string where = std::string(k.name) + ", " + std::to_string(c.taps) + " taps, output " +
                                          std::to_string(j) + (ch == 0 ? " left" : " right");
                EXPECT_EQ(Bits(got[ch]), Bits(SumInOrder(row, windows[ch], c.taps, order))) << where;
                if (sameOrderAsReference) {
                    EXPECT_EQ(Bits(got[ch]), Bits(ref[ch])) << where;
                } else {
                    // Both orders are within about 10 roundings of the sum of |products|.
                    float magnitude = 0;
                    for (std::uint32_t t = 0; t < c.taps; ++t) magnitude += std::fabs(row[t] * windows[ch][t]);
                    // The tolerance follows the sum of the absolute products and not the result,
                    // because products can cancel to nearly zero while their rounding errors
                    // remain.
                    EXPECT_NEAR(got[ch], ref[ch], 4e-6f * magnitude) << where;
                }
            }
        }
    }
    kernel::RestoreExtendedState(&saved);
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, FirKernelTest, ::testing::Range(0u, kFirKernelCount),
                         [](const ::testing::TestParamInfo<std::uint32_t>& param) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(kFirKernels[param.param].name);
                         });

TEST(FirKernelTableTest, ListsBestFirstAndTheBaselineNeedsNothing) {
    EXPECT_EQ(kBaselineFirKernel.requiredFeatures, 0u);
    EXPECT_EQ(kBaselineFirKernel.extendedState, 0u);
    for (const FirKernel& k : kFirKernels) {
        // Anything beyond the baseline instruction set uses registers a save must cover.
        EXPECT_EQ(k.requiredFeatures != 0, k.extendedState != 0) << k.name;
    }
    const FirKernel* firstAvailable = nullptr;
    for (const FirKernel& k : kFirKernels) {
        if (firstAvailable == nullptr && FirKernelAvailable(k)) firstAvailable = &k;
    }
    ASSERT_NE(firstAvailable, nullptr);
    // Compared by address, so the choice must be the table's own entry and the first one in table
    // order that the processor can run.
    EXPECT_EQ(&BestFirKernel(), firstAvailable);
    EXPECT_TRUE(FirKernelAvailable(kBaselineFirKernel));
}

TEST(FirKernelTableTest, ASaveCoversWhatTheProcessorHasAndNothingAfterItsRestore) {
    kernel::ExtendedState saved;
    ASSERT_TRUE(kernel::NtSuccess(kernel::SaveExtendedState(&saved)));
    EXPECT_EQ((saved.covers & kernel::kExtendedStateAvx512) != 0,
              kernel::IsProcessorFeaturePresent(kernel::ProcessorFeature::Avx512));
    if (kernel::IsProcessorFeaturePresent(kernel::ProcessorFeature::Avx2Fma)) {
        EXPECT_NE(saved.covers & kernel::kExtendedStateAvx, 0u);
    }
    EXPECT_TRUE(FirKernelRunsWithin(BestFirKernel(), saved.covers));
    kernel::ExtendedState avxOnly;
    // A save limited to the AVX state must not report AVX-512 as covered, even on a processor that
    // has it.
    ASSERT_TRUE(kernel::NtSuccess(kernel::SaveExtendedState(&avxOnly, kernel::kExtendedStateAvx)));
    EXPECT_EQ(avxOnly.covers & kernel::kExtendedStateAvx512, 0u);
    // The inner save is restored before the outer one, in reverse order of saving.
    kernel::RestoreExtendedState(&avxOnly);
    kernel::RestoreExtendedState(&saved);
    EXPECT_EQ(saved.covers, 0u);
}

// A converter takes the best kernel when it is set up and runs it only while the caller's
// save covers it; otherwise it gives the baseline kernel's bits.
TEST(FirKernelChoiceTest, AConverterRunsItsKernelOnlyInsideACoveringSave) {
    kernel::StreamingFloatScope floats;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> in(2 * 3000);
    for (float& v : in) v = d(random);

    // The cursor is local, so each call feeds the input from its beginning. The converter is not
    // set up again, which is why each of the two renders only once here.
    auto render = [&](ConverterHarness& h, std::uint32_t covered) {
        h.converter.UseExtendedState(covered);
        std::vector<float> out;
        std::size_t cursor = 0;
        for (int block = 0; block < 40; ++block) h.Render(in, &cursor, 44, &out);
        return out;
    };

    ConverterHarness best, baseline;
    ASSERT_TRUE(best.converter.Setup(48000, 44100));
    ASSERT_TRUE(baseline.converter.Setup(48000, 44100));
    EXPECT_EQ(&best.converter.kernel(), &BestFirKernel());
    // This has to follow Setup, which makes its own choice of kernel.
    baseline.converter.SelectKernel(kBaselineFirKernel);

    const std::vector<float> unsaved = render(best, 0);
    // With nothing covered, the selected kernel runs only if it needs no extended state.
    EXPECT_EQ(best.converter.stage(0).runsSelectedKernel(), best.converter.kernel().extendedState == 0);
    EXPECT_EQ(unsaved, render(baseline, 0)) << "without a save the baseline kernel runs";

    const FirKernel& k = best.converter.kernel();
    if (k.extendedState == 0) GTEST_SKIP() << "the best kernel here is " << k.name << ", which needs no save";
    // Takes away only the AVX-512 bit: a kernel that needs just the AVX state still has all it
    // asks for and runs, while one that needs AVX-512 gives way to the baseline. No real save
    // stands behind this mask or the next, so only the stage's choice is read and nothing is
    // rendered.
    best.converter.UseExtendedState(k.extendedState & ~kernel::kExtendedStateAvx512);
    EXPECT_EQ(best.converter.stage(0).runsSelectedKernel(), (k.extendedState & kernel::kExtendedStateAvx512) == 0)
        << "a save without the AVX-512 state does not let an AVX-512 kernel run";
    best.converter.UseExtendedState(kernel::kExtendedStateAll);
    EXPECT_TRUE(best.converter.stage(0).runsSelectedKernel());
}

}  // namespace
}  // namespace quill::engine
