// The buffer sizes the driver offers hosts, and how createBuffers weighs an asked size.
#pragma once

#include <cstdint>
#include <optional>

#include "asio/asio_contract.h"

namespace quill::asio {

// The kernel driver's answer to IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, in frames. It offers one
// size: minimum = maximum = preferred, granularity 0.
struct BufferSizeAnswer {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t preferred = 0;
    std::int32_t granularity = 0;
};

// getBufferSize: the four values of the answer; without one (no device, or the request
// failed) all four outputs are 0 and the result is ASE_NotPresent.
ASIOError ReportBufferSize(const std::optional<BufferSizeAnswer>& answer, ASIOLong* minSize,
                           ASIOLong* maxSize, ASIOLong* preferredSize, ASIOLong* granularity);

enum class SizeCheck {
    Offered,   // the driver offers this size
    Mismatch,  // buffers are still made; the next start() turns this into a reset request
    Invalid,   // ASE_InvalidParameter
};

// With a granularity: a negative size is invalid; one outside minimum..maximum or not divided
// by the granularity is a mismatch. With granularity 0: any size but the minimum is a mismatch.
SizeCheck CheckBufferSize(ASIOLong size, const BufferSizeAnswer& answer);

}  // namespace quill::asio
