// The buffer sizes offered to hosts and how an asked size compares with them.
#include "asio/buffer_size.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::asio {
namespace {

TEST(ReportBufferSize, CopiesTheDriversAnswer) {
    // Starting from -1 shows that all four values are written, including the granularity, whose
    // answer is 0.
    ASIOLong values[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ReportBufferSize(BufferSizeAnswer{256, 256, 256, 0}, &values[0], &values[1],
                               &values[2], &values[3]),
              ASE_OK);
    EXPECT_EQ(values[0], 256);
    EXPECT_EQ(values[1], 256);
    EXPECT_EQ(values[2], 256);
    EXPECT_EQ(values[3], 0);
}

TEST(ReportBufferSize, WithoutAnAnswerAllZeroAndNotPresent) {
    // The host's variables must be cleared on failure as well, so that a host ignoring the error
    // does not go on with old sizes.
    ASIOLong values[4] = {7, 7, 7, 7};
    EXPECT_EQ(ReportBufferSize(std::nullopt, &values[0], &values[1], &values[2], &values[3]),
              ASE_NotPresent);
    for (ASIOLong value : values) EXPECT_EQ(value, 0);
}

struct SizeCase {
    const char* name;
    ASIOLong size;
    BufferSizeAnswer answer;
    SizeCheck expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class SizeChecks : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeChecks, AgainstTheAnswer) {
    EXPECT_EQ(CheckBufferSize(GetParam().size, GetParam().answer), GetParam().expected);
}

// The fields are minimum, maximum, preferred and granularity. Granularity 0 means that one size is
// on offer and is never a divisor.
constexpr BufferSizeAnswer kOneSize{256, 256, 256, 0};
// Sizes from 64 to 1024 in steps of 32: 96 is 3 * 32 and fits, 100 leaves a remainder of 4, and
// 1056 and 32 divide evenly but lie outside the range.
constexpr BufferSizeAnswer kRange{64, 1024, 256, 32};

// A negative size is Invalid when there is a granularity, but only a Mismatch when there is none.
// The last case must be turned away before any division, because INT32_MIN divided by -1 overflows
// a 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeChecks,
    ::testing::Values(SizeCase{"TheOfferedSize", 256, kOneSize, SizeCheck::Offered},
                      SizeCase{"AnyOtherSize", 512, kOneSize, SizeCheck::Mismatch},
                      SizeCase{"NegativeWithoutGranularity", -256, kOneSize, SizeCheck::Mismatch},
                      SizeCase{"InRangeAndDivided", 96, kRange, SizeCheck::Offered},
                      SizeCase{"NotDivided", 100, kRange, SizeCheck::Mismatch},
                      SizeCase{"AboveMaximum", 1056, kRange, SizeCheck::Mismatch},
                      SizeCase{"BelowMinimum", 32, kRange, SizeCheck::Mismatch},
                      SizeCase{"Negative", -64, kRange, SizeCheck::Invalid},
                      SizeCase{"MostNegativeWithGranularityMinusOne",
                               INT32_MIN,
                               {64, 1024, 256, -1},
                               SizeCheck::Invalid}),
    [](const ::testing::TestParamInfo<SizeCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace quill::asio
