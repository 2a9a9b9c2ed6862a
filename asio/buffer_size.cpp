/*
 * Passes the kernel driver's buffer sizes on to the host and sorts an asked size against them,
 * keeping no state between calls.
 */
#include "asio/buffer_size.h"

namespace quill::asio {

ASIOError ReportBufferSize(const std::optional<BufferSizeAnswer>& answer, ASIOLong* minSize,
                           ASIOLong* maxSize, ASIOLong* preferredSize, ASIOLong* granularity) {
    const BufferSizeAnswer values = answer.value_or(BufferSizeAnswer{});
    *minSize = values.minimum;
    *maxSize = values.maximum;
    *preferredSize = values.preferred;
    *granularity = values.granularity;
    return answer ? ASE_OK : ASE_NotPresent;
}

SizeCheck CheckBufferSize(ASIOLong size, const BufferSizeAnswer& answer) {
    // Tested first because the remainder below would otherwise divide by zero.
    if (answer.granularity == 0)
        return size == answer.minimum ? SizeCheck::Offered : SizeCheck::Mismatch;
    if (size < 0) return SizeCheck::Invalid;
    // size is not negative here, so the remainder cannot overflow (INT_MIN % -1).
    if (size > answer.maximum || size < answer.minimum || size % answer.granularity != 0)
        return SizeCheck::Mismatch;
    // With 64 to 1024 in steps of 64, a size of 128 gets here; 96 leaves a remainder of 32 and is
    // a mismatch.
    return SizeCheck::Offered;
}

}  // namespace quill::asio
