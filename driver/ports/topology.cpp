/*
 * Gives each supported sample rate its own render path and capture path through the topology
 * filter, and tells which pin belongs to a rate. Rebuild fills the record's rate entries and pin
 * maps; Link copies the two counts into a miniport, and Build lays out pins, sum nodes and
 * connections from them. The maps and Build state the same pin order separately, so a change to
 * one has to be made in the other. Rebuild comes before LinkMiniport, and LinkMiniport before
 * GetDescription, or the filter describes outdated pins or none.
 */
#include "driver/ports/topology.h"

#include <new>

#include "driver/core/adapter_common.h"
#include "driver/ports/bridge_pin.h"
#include "platform/kernel/contracts.h"

namespace quill::driver::ports {

using namespace kernel;
using namespace audio;

namespace {

}  // namespace

// --- Record ---

NtStatus TopologyRecord::CreateMiniport(PoolType, IUnknown** created) { return TopologyMiniport::Create(created, nullptr); }

void TopologyRecord::LinkMiniport(IUnknown* unknown) {
    // The casts undo the upcast made in Create and check nothing, so the pointer has to come from
    // CreateMiniport.
    static_cast<TopologyMiniport*>(static_cast<IMiniportTopology*>(unknown))->Link(this);
}

void TopologyRecord::Rebuild(const std::uint32_t* rates, std::uint32_t count) {
    if (count > kMaxRates) count = kMaxRates;
    renderCount = captureCount = count;
    for (std::uint32_t i = 0; i < kMaxRates; ++i) {
        // Slots past count are reset, so a shorter list leaves no rates behind from a longer one.
        // The base is the list position because a rate owns one pin per direction.
        const TopologyRateEntry entry = i < count ? TopologyRateEntry{rates[i], 1, i} : TopologyRateEntry{};
        renderEntries[i] = captureEntries[i] = entry;
    }
    for (std::uint32_t k = 0; k < kPinMapSize; ++k) {
        renderMap[k] = k;
        // Capture outputs come last in Build's order, after B render inputs, A line inputs and B
        // line outputs. With three rates the offset is 3 + 2 * 3 = 9, so the second rate's capture
        // pin is 10.
        captureMap[k] = k + captureCount + 2 * renderCount;
    }
}

namespace {

// The map entry for the subdevice index within a rate's entry; map[0] without an entry.
std::uint32_t PinFor(const TopologyRateEntry* entries, const std::uint32_t* map, std::uint32_t count,
                     std::uint32_t rate, std::uint32_t index) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (entries[i].rate == rate) {
            // Rebuild sets pinCount to 1, so subdevices of any index share the rate's single pin.
            const std::uint32_t offset = index < entries[i].pinCount ? index : 0;
            const std::uint32_t k = entries[i].base + offset;
            return map[k < kPinMapSize ? k : 0];
        }
    return map[0];
}

}  // namespace

std::uint32_t TopologyRecord::RenderPinFor(std::uint32_t rate, std::uint32_t index) const {
    return PinFor(renderEntries, renderMap, renderCount, rate, index);
}

std::uint32_t TopologyRecord::CapturePinFor(std::uint32_t rate, std::uint32_t index) const {
    return PinFor(captureEntries, captureMap, captureCount, rate, index);
}

// --- Miniport ---

NtStatus TopologyMiniport::Create(IUnknown** out, IUnknown* outer) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(TopologyMiniport), PoolTag("PcCr"));
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* miniport = new (memory) TopologyMiniport(outer);
    *out = static_cast<IMiniportTopology*>(miniport);
    return STATUS_SUCCESS;
}

TopologyMiniport::~TopologyMiniport() {
    if (adapterCommon_ != nullptr) adapterCommon_->Release();
}

NtStatus TopologyMiniport::NonDelegatingQueryInterface(const Guid& iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
        *object = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void TopologyMiniport::Link(const TopologyRecord* record) {
    // The record pointer is not kept: a later Rebuild reaches this miniport only through another
    // Link.
    renderCount_ = record->renderCount;
    captureCount_ = record->captureCount;
    Build();
}

NtStatus TopologyMiniport::Init(IUnknown* adapter, ResourceList*, IPortTopology*) {
    QUILL_PAGED_CODE();
    if (adapter == nullptr) return STATUS_SUCCESS;
    void* common = nullptr;
    const NtStatus status = adapter->QueryInterface(IID_IAdapterCommon, &common);
    if (!NtSuccess(status)) {
        if (common != nullptr) static_cast<IUnknown*>(common)->Release();
        return status;
    }
    // The reference from QueryInterface is held until the destructor releases it; without an
    // adapter the member stays null.
    adapterCommon_ = static_cast<IUnknown*>(common);
    return STATUS_SUCCESS;
}

NtStatus TopologyMiniport::GetDescription(const PcFilterDescriptor** description) {
    QUILL_PAGED_CODE();
    // The descriptor and its arrays are members, so the pointer handed out lasts as long as the
    // miniport, and another Link rewrites what it points to.
    if (description == nullptr) return STATUS_INVALID_PARAMETER;
    *description = &filter_;
    return STATUS_SUCCESS;
}

// Pins: render inputs from the wave filter (B), line inputs (A), line outputs (B), capture
// outputs to the wave filter (A); one sum node per path.
void TopologyMiniport::Build() {
    const std::uint32_t b = renderCount_;
    const std::uint32_t a = captureCount_;
    std::uint32_t pin = 0;
    for (std::uint32_t i = 0; i < b; ++i) pins_[pin++] = AnalogBridgePin(KsPinDataFlow::In, &KSCATEGORY_AUDIO);
    for (std::uint32_t i = 0; i < a; ++i)
        pins_[pin++] = AnalogBridgePin(KsPinDataFlow::In, &KSNODETYPE_LINE_CONNECTOR, &kLineInputName);
    for (std::uint32_t i = 0; i < b; ++i)
        pins_[pin++] = AnalogBridgePin(KsPinDataFlow::Out, &KSNODETYPE_LINE_CONNECTOR, &kLineOutputName);
    for (std::uint32_t i = 0; i < a; ++i) pins_[pin++] = AnalogBridgePin(KsPinDataFlow::Out, &KSCATEGORY_AUDIO);
    std::uint32_t connection = 0;
    for (std::uint32_t k = 0; k < a + b; ++k) {
        nodes_[k] = PcNodeDescriptor{0, nullptr, &KSNODETYPE_SUM, nullptr};
        // The first B nodes serve render, the rest capture. With A = B = 3, node 1 joins pin 1 to
        // line output 3 + 3 + 1 = 7, and node 4 joins line input 4 to pin 3 + 6 + 1 = 10, the one
        // CapturePinFor gives for the second rate.
        const std::uint32_t in = k < b ? k : b + (k - b);
        const std::uint32_t out = k < b ? a + b + k : a + 2 * b + (k - b);
        // A node takes its signal on node pin 1 and gives it out on node pin 0, so this entry
        // leads into the node and the next out of it.
        connections_[connection++] = {PCFILTER_NODE, in, k, 1};
        connections_[connection++] = {k, 0, PCFILTER_NODE, out};
    }
    filter_ = {};
    filter_.pinSize = sizeof(PcPinDescriptor);
    filter_.pinCount = pin;
    filter_.pins = pins_;
    filter_.nodeSize = sizeof(PcNodeDescriptor);
    filter_.nodeCount = a + b;
    filter_.nodes = nodes_;
    filter_.connectionCount = connection;
    filter_.connections = connections_;
}

}  // namespace quill::driver::ports
