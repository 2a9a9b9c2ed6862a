/*
 * Builds, as compile-time constants, the filter descriptors from which the port class library
 * learns the MIDI pins, and picks one by the pipes that exist. Two helpers make the streaming and
 * bridge pins, the pin and connection arrays combine them, and Filter wraps each pair of arrays
 * into a descriptor. The descriptors hold pointers into these arrays, so the arrays must live as
 * long as they do.
 */
#include "driver/ports/midi_filter.h"

namespace quill::driver::ports {

using namespace audio;

namespace {

// What streaming pins carry: MIDI bytes of any channel from a port.
constexpr MusicDataRange kMusicRange = {
    {sizeof(MusicDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE},
    kMusicTechnologyPort,
    0,
    0,
    0xFFFF};
// What bridge pins stand for: the MIDI cable.
constexpr KsDataRange kMidiBusRange = {
    sizeof(KsDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE};

constexpr const KsDataRange* kMusicRanges[] = {&kMusicRange.dataRange};
constexpr const KsDataRange* kMidiBusRanges[] = {&kMidiBusRange};

constexpr PcPinDescriptor StreamingPin(KsPinDataFlow flow) {
    return {kUnlimitedInstances,
            kUnlimitedInstances,
            0,
            nullptr,
            {1, kMusicRanges, flow, KsPinCommunication::Sink, &KSCATEGORY_AUDIO, nullptr}};
}

// Zero possible instances keeps applications from opening a bridge pin; it serves only as an end
// for the connections.
constexpr PcPinDescriptor BridgePin(KsPinDataFlow flow) {
    return {0, 0, 0, nullptr, {1, kMidiBusRanges, flow, KsPinCommunication::None, &KSCATEGORY_AUDIO, nullptr}};
}

// Output: bytes flow into the streaming pin and out through the bridge to the jack.
// Input: from the jack into the bridge and out through the streaming pin.
constexpr PcPinDescriptor kBothPins[] = {StreamingPin(KsPinDataFlow::In), BridgePin(KsPinDataFlow::Out),
                                         StreamingPin(KsPinDataFlow::Out), BridgePin(KsPinDataFlow::In)};
// Each entry runs from source pin to destination pin by number, so the order of kBothPins must
// match the kMidi pin constants: output goes 0 to 1, input 3 to 2.
constexpr PcConnectionDescriptor kBothConnections[] = {
    {PCFILTER_NODE, kMidiOutStreamingPin, PCFILTER_NODE, kMidiOutBridgePin},
    {PCFILTER_NODE, kMidiInBridgePin, PCFILTER_NODE, kMidiInStreamingPin}};

constexpr PcPinDescriptor kOutputPins[] = {StreamingPin(KsPinDataFlow::In), BridgePin(KsPinDataFlow::Out)};
constexpr PcConnectionDescriptor kOutputConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

constexpr PcPinDescriptor kInputPins[] = {StreamingPin(KsPinDataFlow::Out), BridgePin(KsPinDataFlow::In)};
// Here the streaming pin is 0 and the bridge 1, so received data runs from 1 to 0.
constexpr PcConnectionDescriptor kInputConnections[] = {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}};

// Takes the arrays by reference so that their lengths become the counts: kBothFilter gets 4 pins
// and 2 connections, with no nodes or categories.
template <std::uint32_t Pins, std::uint32_t Connections>
constexpr PcFilterDescriptor Filter(const PcPinDescriptor (&pins)[Pins],
                                    const PcConnectionDescriptor (&connections)[Connections]) {
    return {0,       nullptr, sizeof(PcPinDescriptor), Pins, pins, sizeof(PcNodeDescriptor), 0, nullptr,
            Connections, connections, 0, nullptr};
}

constexpr PcFilterDescriptor kBothFilter = Filter(kBothPins, kBothConnections);
constexpr PcFilterDescriptor kOutputFilter = Filter(kOutputPins, kOutputConnections);
constexpr PcFilterDescriptor kInputFilter = Filter(kInputPins, kInputConnections);

}  // namespace

const PcFilterDescriptor* MidiFilterDescriptor(bool output, bool input) {
    if (output && input) return &kBothFilter;
    if (output) return &kOutputFilter;
    if (input) return &kInputFilter;
    return nullptr;
}

}  // namespace quill::driver::ports
