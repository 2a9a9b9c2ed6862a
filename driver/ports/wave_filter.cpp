/*
 * Builds the descriptor graph of a wave filter in one pool allocation and frees it as a unit.
 * Build writes the data ranges first, then adds pins, a converter node and two connections for
 * each direction the kind has, and last publishes the descriptor. Pin numbers follow from the
 * order of adding, and the connections depend on them. The descriptor also points at the property
 * and automation tables inside the WaveFilter object, so it is usable only while that object lives
 * and until the next Build or Free.
 */
#include "driver/ports/wave_filter.h"

#include <cstring>
#include <new>

#include "driver/ports/bridge_pin.h"
#include "driver/ports/wave_set.h"
#include "platform/kernel/pool.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

// Everything of one filter in a single block.
struct FilterBlock {
    // The filter points at the arrays below and the pins point at rangePointers, so the block
    // cannot be copied or moved once filled.
    PcFilterDescriptor filter;
    PcPinDescriptor pins[4];
    PcNodeDescriptor nodes[2];
    PcConnectionDescriptor connections[4];
    // Render ranges take the first kMaxRates slots and capture ranges the second, whatever number
    // of rates is in use.
    KsDataRangeAudio ranges[2 * kMaxRates];
    const KsDataRange* rangePointers[2][kMaxRates];
};

PcPinDescriptor StreamingPin(KsPinDataFlow flow, const KsDataRange* const* ranges, std::uint32_t count, bool named) {
    PcPinDescriptor p = {};
    // One stream at a time per pin, and the filter may also exist with no stream open.
    p.maxGlobalInstanceCount = 1;
    p.maxFilterInstanceCount = 1;
    p.minFilterInstanceCount = 0;
    p.ksPinDescriptor.dataRangesCount = count;
    p.ksPinDescriptor.dataRanges = ranges;
    p.ksPinDescriptor.dataFlow = flow;
    p.ksPinDescriptor.communication = KsPinCommunication::Sink;
    p.ksPinDescriptor.category = &KSCATEGORY_AUDIO;
    p.ksPinDescriptor.name = named ? &KSCATEGORY_AUDIO : nullptr;
    return p;
}

void FillRanges(FilterBlock& b, std::uint32_t set, std::uint32_t channels, const std::uint32_t* rates,
                std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // The stride is kMaxRates, not count: the third capture range is at kMaxRates + 2 even
        // when only three rates are supported.
        KsDataRangeAudio& r = b.ranges[set * kMaxRates + i];
        r = {};
        r.dataRange.formatSize = sizeof(KsDataRangeAudio);
        r.dataRange.majorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.dataRange.subFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.dataRange.specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.maximumChannels = channels;
        r.minimumBitsPerSample = 16;
        r.maximumBitsPerSample = 32;
        // Equal limits make each range stand for exactly one rate, so a client sees a list of
        // discrete rates, not a span.
        r.minimumSampleFrequency = rates[i];
        r.maximumSampleFrequency = rates[i];
        // A pin descriptor takes an array of pointers to ranges, not the ranges themselves, hence
        // this second table.
        b.rangePointers[set][i] = &r.dataRange;
    }
}

}  // namespace

NtStatus WaveFilter::Build(std::uint32_t kind, std::uint32_t renderChannels, std::uint32_t captureChannels,
                           const std::uint32_t* rates, std::uint32_t rateCount, PcPropertyHandler proposedFormat) {
    // Dropping the old block first lets Build be repeated without a leak; if the allocation below
    // then fails, descriptor() returns null.
    Free();
    if (rateCount > kMaxRates) rateCount = kMaxRates;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(FilterBlock), kUntagged);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(memory, 0, sizeof(FilterBlock));
    auto* b = new (memory) FilterBlock();
    FillRanges(*b, 0, renderChannels, rates, rateCount);
    FillRanges(*b, 1, captureChannels, rates, rateCount);

    const bool render = HasRender(kind);
    const bool capture = HasCapture(kind);
    std::uint32_t pins = 0, nodes = 0, connections = 0;
    if (render) {
        // Pin 0 bridge out, pin 1 streaming in, through the DAC.
        b->pins[pins++] = AnalogBridgePin(KsPinDataFlow::Out, &KSCATEGORY_AUDIO);
        b->pins[pins++] = StreamingPin(KsPinDataFlow::In, b->rangePointers[0], rateCount, false);
        b->nodes[nodes] = PcNodeDescriptor{0, nullptr, &KSNODETYPE_DAC, nullptr};
        // Filter pin 1, the stream, enters the DAC at node pin 1; the DAC's node pin 0 leads to
        // filter pin 0, the bridge.
        b->connections[connections++] = {PCFILTER_NODE, 1, nodes, 1};
        b->connections[connections++] = {nodes, 0, PCFILTER_NODE, 0};
        ++nodes;
    }
    if (capture) {
        // Streaming out, then bridge in, through the ADC.
        const std::uint32_t streaming = pins;
        // With render present, streaming is pin 2 and the bridge pin 3; capture alone has them at
        // 0 and 1. WaveMiniport::DataRangeIntersection relies on this numbering to choose the
        // channel count.
        b->pins[pins++] = StreamingPin(KsPinDataFlow::Out, b->rangePointers[1], rateCount, true);
        b->pins[pins++] = AnalogBridgePin(KsPinDataFlow::In, &KSCATEGORY_AUDIO);
        b->nodes[nodes] = PcNodeDescriptor{0, nullptr, &KSNODETYPE_ADC, nullptr};
        // The signal runs opposite to render: from the bridge through the ADC to the streaming
        // pin.
        b->connections[connections++] = {PCFILTER_NODE, streaming + 1, nodes, 1};
        b->connections[connections++] = {nodes, 0, PCFILTER_NODE, streaming};
        ++nodes;
    }
    property_ = PcPropertyItem{&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                               KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, proposedFormat};
    automation_ = PcAutomationTable{sizeof(PcPropertyItem), 1, &property_};
    PcFilterDescriptor& f = b->filter;
    f.automationTable = &automation_;
    f.pinSize = sizeof(PcPinDescriptor);
    f.pinCount = pins;
    f.pins = b->pins;
    f.nodeSize = sizeof(PcNodeDescriptor);
    f.nodeCount = nodes;
    f.nodes = b->nodes;
    f.connectionCount = connections;
    f.connections = b->connections;
    block_ = memory;
    descriptor_ = &b->filter;
    return STATUS_SUCCESS;
}

void WaveFilter::Free() {
    if (block_ != nullptr) {
        static_cast<FilterBlock*>(block_)->~FilterBlock();
        FreePool(block_);
    }
    // Clearing both pointers makes a second Free harmless, as when the destructor follows an
    // explicit call.
    block_ = nullptr;
    descriptor_ = nullptr;
}

}  // namespace quill::driver::ports
