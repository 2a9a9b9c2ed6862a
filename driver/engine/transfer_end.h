// How a USB transfer ended, sorted once for every pipe of the driver: completed, cancelled
// by our own stop (not a failure), device gone, stalled, or failed otherwise.
#pragma once

#include <cstdint>

#include "platform/usb/transfer.h"

namespace quill::driver {

// How a transfer ended.
enum class TransferEnd : std::uint8_t {
    Completed,
    CancelledByStop,  // our own stop cancelled it: not a failure
    DeviceGone,       // the device left the bus
    Stalled,          // the endpoint stalled or halted
    Failed,           // anything else, a cancel we did not ask for included
};
inline constexpr std::uint32_t kTransferEndKinds = 5;

// Sorts a completed request; `stopping` tells whether its pipe was being stopped.
TransferEnd ClassifyTransfer(const usb::TransferRequest& request, bool stopping);
const char* TransferEndName(TransferEnd end);

}  // namespace quill::driver
