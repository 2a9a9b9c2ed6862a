// The analog bridge pin that joins the wave filters to the topology filter: one data range
// of analog audio, no communication, in either direction.
#pragma once

#include "platform/audio/descriptors.h"
#include "platform/audio/ks.h"

namespace quill::driver::ports {

inline constexpr audio::KsDataRange kAnalogBridgeRange = {
    sizeof(audio::KsDataRange), 0, 0, 0, audio::KSDATAFORMAT_TYPE_AUDIO, audio::KSDATAFORMAT_SUBTYPE_ANALOG,
    audio::KSDATAFORMAT_SPECIFIER_NONE};
inline constexpr const audio::KsDataRange* kAnalogBridgeRanges[] = {&kAnalogBridgeRange};

inline audio::PcPinDescriptor AnalogBridgePin(audio::KsPinDataFlow flow, const audio::Guid* category,
                                              const audio::Guid* name = nullptr) {
    audio::PcPinDescriptor p = {};
    p.ksPinDescriptor.dataRangesCount = 1;
    p.ksPinDescriptor.dataRanges = kAnalogBridgeRanges;
    p.ksPinDescriptor.dataFlow = flow;
    p.ksPinDescriptor.communication = audio::KsPinCommunication::None;
    p.ksPinDescriptor.category = category;
    p.ksPinDescriptor.name = name;
    return p;
}

}  // namespace quill::driver::ports
