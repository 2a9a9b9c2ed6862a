// Rate converters: steps and delays, the identity, split input, and the vectorised stages
// against the straightforward form.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/engine/conversion_plan.h"
#include "driver/engine/filter_table.h"
#include "engine/reference_converter.h"
#include "engine/stage_harness.h"
#include "platform/kernel/float_state.h"

namespace quill::engine {
namespace {

using quill::testing::ConverterHarness;
using quill::testing::ReferenceConverter;

// Returns interleaved stereo, two floats per frame. The fixed seed gives the same samples on each
// run, so a failure can be repeated.
std::vector<float> Noise(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(2 * frames);
    for (float& x : v) x = d(random);
    return v;
}

// A conversion makes L outputs for every step inputs. Most pairs are the rates in lowest terms:
// 48000 -> 44100 divides by 300 to 160 / 147. The exception is 44100 -> 48000, which has 320
// phases and step 294, twice the reduced 160 and 147, with the same ratio.
TEST(ConversionPlanTest, StepsAndPhasesOfTheOriginalConversions) {
    struct Case {
        std::uint32_t from, to, L, step;
    } cases[] = {
        {48000, 44100, 147, 160}, {44100, 48000, 320, 294}, {88200, 44100, 1, 2},     {44100, 88200, 2, 1},
        {192000, 44100, 147, 640}, {44100, 192000, 640, 147}, {44100, 44100, 1, 1},
    };
    for (const Case& c : cases) {
        ConverterHarness h;
        ASSERT_TRUE(h.converter.Setup(c.from, c.to));
        EXPECT_EQ(h.converter.stage(0).phases(), c.L) << c.from << " -> " << c.to;
        EXPECT_EQ(h.converter.stage(0).step(), c.step) << c.from << " -> " << c.to;
    }
}

TEST(ConversionPlanTest, EveryClientRateConvertsBothWaysWithAStepOfAtLeastOne) {
    for (std::uint32_t rate : kClientRates) {
        for (bool render : {true, false}) {
            const std::uint32_t from = render ? rate : kDeviceStreamingRate;
            const std::uint32_t to = render ? kDeviceStreamingRate : rate;
            ConverterHarness h;
            ASSERT_TRUE(h.converter.Setup(from, to)) << from << " -> " << to;
            for (std::uint32_t s = 0; s < h.converter.stageCount(); ++s) {
                EXPECT_GE(h.converter.stage(s).step(), 1u) << from << " -> " << to;
                // Equal rates use the identity, which is no lowpass and is not held to this width.
                // For all other pairs every stage is checked, so a short filter in a second stage
                // would show too.
                if (from != to) {
                    EXPECT_GE(h.converter.stage(s).halfWidth(), 8u) << "a real lowpass, " << from << " -> " << to;
                }
            }
        }
    }
}

TEST(ConversionPlanTest, PairsWithoutFiltersAreRefusedAndPassFramesThrough) {
    for (auto [from, to] : {std::pair{22050u, 44100u}, {44100u, 8000u}, {48000u, 96000u}}) {
        ConverterHarness h;
        EXPECT_FALSE(h.converter.Setup(from, to)) << from << " -> " << to;
        // A refused Setup leaves the converter in the same state as the identity, with one phase
        // and step 1, and FilterDelay agrees by giving the identity's 3 for such a pair.
        EXPECT_EQ(h.converter.stage(0).step(), 1u);
        EXPECT_EQ(h.converter.stage(0).phases(), 1u);
        EXPECT_EQ(FilterDelay(from, to), 3u);
    }
}

// The delay is counted in frames of the source rate, so the two directions of a pair differ: 88200
// -> 44100 gives 33 and 44100 -> 88200 gives 17, though both last about 0.38 ms.
TEST(ConversionPlanTest, FilterDelayInInputFrames) {
    struct Case {
        std::uint32_t from, to, delay;
    } cases[] = {
        {44100, 44100, 3},  {48000, 44100, 17},  {44100, 48000, 17},   {88200, 44100, 33},
        {44100, 88200, 17}, {192000, 44100, 49}, {44100, 192000, 17},  {32000, 44100, 17},
        {44100, 32000, 21}, {176400, 44100, 49}, {352800, 44100, 149}, {44100, 352800, 22},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterDelay(c.from, c.to), c.delay) << c.from << " -> " << c.to;
}

// Each output is the frame pushed two pushes before the latest; the first output comes
// from the empty history before any push, so output j carries input j - 3: FilterDelay 3.
TEST(RateConverterTest, EqualRatesDelayEveryFrameByTwoPushes) {
    ConverterHarness h;
    ASSERT_TRUE(h.converter.Setup(44100, 44100));
    const std::vector<float> in = Noise(50, 1);
    std::vector<float> out;
    h.Capture(in.data(), 50, &out);
    // Fifty pushes and the one output from the empty history make 51 frames. The last, j = 50,
    // carries input 47, so frames 48 and 49 are still inside the converter. The comparison is
    // exact because the identity does no rounding.
    ASSERT_EQ(out.size(), 2u * 51);
    for (std::size_t j = 0; j < 51; ++j) {
        EXPECT_EQ(out[2 * j], j < 3 ? 0.0f : in[2 * (j - 3)]) << j;
        EXPECT_EQ(out[2 * j + 1], j < 3 ? 0.0f : in[2 * (j - 3) + 1]) << j;
    }
    EXPECT_EQ(FilterDelay(44100, 44100), 3u);
}

TEST(RateConverterTest, At88200CaptureDoublesAndRenderHalvesTheFrames) {
    ConverterHarness capture, render;
    ASSERT_TRUE(capture.converter.Setup(44100, 88200));
    ASSERT_TRUE(render.converter.Setup(88200, 44100));
    const std::vector<float> in = Noise(100, 2);
    std::vector<float> out;
    capture.Capture(in.data(), 100, &out);
    EXPECT_EQ(out.size(), 2u * 202) << "two per frame, and two from the empty history";
    // The two extra frames belong to a new converter only; the second call on the same one gives
    // exactly 200.
    out.clear();
    capture.Capture(in.data(), 100, &out);
    EXPECT_EQ(out.size(), 2u * 200);
    EXPECT_EQ(render.converter.InputFramesFor(100), 200u);
}

TEST(RateConverterTest, RenderAt48000PullsFortySevenOrFortyEightFramesPerFortyFour) {
    ConverterHarness h;
    ASSERT_TRUE(h.converter.Setup(48000, 44100));
    // 147 steps of 44 outputs take 44 * 160 = 7040 frames, and the 48 * 147 = 7056 supplied here
    // cover them.
    const std::vector<float> in = Noise(48 * 147, 3);
    std::vector<float> out;
    std::size_t cursor = 0, total = 0;
    for (int step = 0; step < 147; ++step) {
        // The count has to be asked for before Render, which moves the phase on. One step needs 44
        // * 160 / 147 = 47.89 frames on average, so the pulls vary between 47 and 48.
        const std::uint32_t pulled = h.converter.InputFramesFor(44);
        EXPECT_TRUE(pulled == 47 || pulled == 48) << pulled;
        h.Render(in, &cursor, 44, &out);
        total += pulled;
    }
    EXPECT_EQ(total, 147u * 44 * 160 / 147) << "no frame lost or repeated over a whole phase cycle";
}

TEST(RateConverterTest, CaptureRunningOutOfInputContinuesOnTheNextCall) {
    ConverterHarness whole, split;
    ASSERT_TRUE(whole.converter.Setup(44100, 32000));
    ASSERT_TRUE(split.converter.Setup(44100, 32000));
    const std::vector<float> in = Noise(400, 4);
    std::vector<float> a, b;
    whole.Capture(in.data(), 400, &a);
    // One frame at a time: most calls end in the middle of their pushes.
    std::size_t emptyCalls = 0;
    // At 44100 -> 32000 there are 320 outputs for 441 inputs, so more than a quarter of the
    // one-frame calls give none. The unfinished position has to survive those calls for the two
    // results to be equal.
    for (std::uint32_t i = 0; i < 400; ++i) {
        const std::size_t before = b.size();
        split.Capture(in.data() + 2 * i, 1, &b);
        if (b.size() == before) ++emptyCalls;
    }
    EXPECT_GT(emptyCalls, 0u);
    EXPECT_EQ(a, b);
}

// The vectorised stages against the straightforward form, for every filter in both forms.
TEST(RateConverterTest, VectorisedStagesMatchTheStraightforwardForm) {
    // The scope spans both the converter and the reference, so the two are computed in the same
    // floating-point mode.
    kernel::StreamingFloatScope floats;
    // Each filter is set up directly on stage 0, so it is tested alone, apart from the plan that
    // picks filters for a pair of rates. Capture48000 appears twice because it serves both 48000
    // and 96000.
    struct Case {
        FilterId filter;
        std::uint32_t from, to;
    } cases[] = {
        {FilterId::Identity, 44100, 44100},       {FilterId::Render48000, 48000, 44100},
        {FilterId::Capture48000, 44100, 48000},   {FilterId::Render88200, 88200, 44100},
        {FilterId::Capture88200, 44100, 88200},   {FilterId::Render96000, 96000, 44100},
        {FilterId::Capture48000, 44100, 96000},   {FilterId::Render192000, 192000, 44100},
        {FilterId::Capture192000, 44100, 192000}, {FilterId::Render32000, 32000, 44100},
        {FilterId::Capture32000, 44100, 32000},   {FilterId::Render176400, 176400, 44100},
        {FilterId::Capture176400, 44100, 176400}, {FilterId::Decimate4Wide, 352800, 88200},
        {FilterId::Interpolate4Wide, 96000, 384000},
    };
    // Each case with the baseline kernel, and with the best kernel inside a covering save.
    const bool beyondBaseline = BestFirKernel().extendedState != 0;
    for (const Case& c : cases) {
        for (bool useAvx2 : {false, true}) {
            if (useAvx2 && !beyondBaseline) continue;
            const std::vector<float> in = Noise(3000, 5);
            const FilterSpec& f = Filter(c.filter);
            // Capture form in uneven blocks.
            ConverterHarness h;
            ASSERT_TRUE(h.converter.stage(0).Setup(f, c.from, c.to));
            // Passing 0 keeps the stage on the baseline kernel, while the full mask lets it run
            // the best one.
            h.converter.UseExtendedState(useAvx2 ? kernel::kExtendedStateAll : 0);
            ReferenceConverter ref(f, c.from, c.to);
            std::vector<float> got, want;
            // The block lengths run 1, 6, 11 and so on up to 41, then wrap to 9, so blocks start
            // at many different phases. The last block is cut to what is left of the 3000 frames.
            for (std::uint32_t at = 0, block = 1; at < 3000; at += block, block = block % 37 + 5) {
                const std::uint32_t n = std::min<std::uint32_t>(block, 3000 - at);
                h.Capture(in.data() + 2 * at, n, &got);
                ref.Capture(in.data() + 2 * at, n, &want);
            }
            // The number of frames must match exactly, but samples only to 2e-6, since a vector
            // kernel may add the products in another order and round differently.
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 2e-6f) << "capture form, filter " << static_cast<int>(c.filter) << " at " << i;

            // Render form.
            ConverterHarness r;
            ASSERT_TRUE(r.converter.stage(0).Setup(f, c.from, c.to));
            r.converter.UseExtendedState(useAvx2 ? kernel::kExtendedStateAll : 0);
            ReferenceConverter rref(f, c.from, c.to);
            std::vector<float> rgot, rwant;
            std::size_t cursor = 0;
            // The loop stops once 1000 frames are used, which keeps 2000 in reserve. A block has
            // at most 31 outputs, and at 192000 -> 44100 that takes about 135 frames, so the input
            // cannot run out.
            for (std::uint32_t outputs = 1; cursor + 2 * 1000 < 3000; outputs = outputs % 29 + 3) {
                // Render moves the cursor, so the starting frame is kept for the reference, which
                // must read the same input.
                const std::size_t start = cursor;
                r.Render(in, &cursor, outputs, &rgot);
                rref.Render(in.data() + 2 * start, outputs, &rwant);
            }
            ASSERT_EQ(rgot.size(), rwant.size());
            for (std::size_t i = 0; i < rgot.size(); ++i)
                ASSERT_NEAR(rgot[i], rwant[i], 2e-6f) << "render form, filter " << static_cast<int>(c.filter) << " at " << i;
        }
    }
}

// Block boundaries leave no trace: any split of the input gives the same frames, through
// every conversion including the two-stage ones.
TEST(RateConverterTest, OutputDoesNotDependOnHowTheInputIsSplit) {
    kernel::StreamingFloatScope floats;
    // The render half makes 500 outputs, which at 384000 -> 44100 take about 4354 frames, so 6000
    // are enough for it as well as for the 4000 captured.
    const std::vector<float> in = Noise(6000, 6);
    for (std::uint32_t rate : kClientRates) {
        ConverterHarness once, pieces;
        ASSERT_TRUE(once.converter.Setup(44100, rate));
        ASSERT_TRUE(pieces.converter.Setup(44100, rate));
        std::vector<float> a, b;
        once.Capture(in.data(), 4000, &a);
        // The lengths go 1, 8, 57, 34 and so on, between 1 and 61. Both converters run the same
        // arithmetic on the same frames, so the results are compared for equality and not within a
        // tolerance.
        for (std::uint32_t at = 0, block = 1; at < 4000; at += block, block = block * 7 % 61 + 1)
            pieces.Capture(in.data() + 2 * at, std::min<std::uint32_t>(block, 4000 - at), &b);
        EXPECT_EQ(a, b) << "capture 44100 -> " << rate;

        ConverterHarness rOnce, rPieces;
        ASSERT_TRUE(rOnce.converter.Setup(rate, 44100));
        ASSERT_TRUE(rPieces.converter.Setup(rate, 44100));
        std::vector<float> c, d;
        std::size_t cursorOnce = 0, cursorPieces = 0;
        rOnce.Render(in, &cursorOnce, 500, &c);
        for (std::uint32_t made = 0, block = 1; made < 500; made += block, block = block * 5 % 47 + 1)
            rPieces.Render(in, &cursorPieces, std::min<std::uint32_t>(block, 500 - made), &d);
        // Equal cursors show that the fraction of a frame left at the end of each piece is carried
        // on; rounding each piece separately would make the consumed totals drift apart.
        EXPECT_EQ(cursorOnce, cursorPieces) << "render " << rate;
        EXPECT_EQ(c, d) << "render " << rate << " -> 44100";
    }
}

}  // namespace
}  // namespace quill::engine
