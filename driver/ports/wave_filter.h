// The filter descriptor of a wave subdevice, built once per miniport in one pool block:
// a bridge pin and a streaming pin per direction (one data range per supported rate), a
// DAC or ADC node per direction, and the proposed-data-format property.
#pragma once

#include <cstdint>

#include "platform/audio/descriptors.h"

namespace quill::driver::ports {

class WaveFilter {
public:
    WaveFilter() = default;
    ~WaveFilter() { Free(); }
    WaveFilter(const WaveFilter&) = delete;
    WaveFilter& operator=(const WaveFilter&) = delete;

    // kind as in the subdevice descriptor; rates ascending. STATUS_INSUFFICIENT_RESOURCES
    // without memory.
    [[nodiscard]] kernel::NtStatus Build(std::uint32_t kind, std::uint32_t renderChannels, std::uint32_t captureChannels,
                                         const std::uint32_t* rates, std::uint32_t rateCount,
                                         audio::PcPropertyHandler proposedFormat);
    void Free();
    const audio::PcFilterDescriptor* descriptor() const { return descriptor_; }

private:
    void* block_ = nullptr;
    const audio::PcFilterDescriptor* descriptor_ = nullptr;
    audio::PcPropertyItem property_ = {};
    audio::PcAutomationTable automation_ = {};
};

}  // namespace quill::driver::ports
