// What the system asks of a subdevice's filter before and besides opening pins: the data
// intersection of a client's range with the pin's own, and properties of the filter's
// automation table.
//
// Contract: the port is found (with a reference) under gLock and asked outside it.
#include "platform/sim/audio/audio_stack.h"

#include <algorithm>

#include "platform/sim/audio/device_audio.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace stack;

NtStatus DataIntersection(DeviceObject* device, const std::string& subdevice, std::uint32_t pin,
                          const KsDataRange* clientRange, std::uint32_t outputLength, std::vector<std::uint8_t>* result,
                          std::uint32_t* resultLength) {
    SimPort* port = FindPort(device, subdevice);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    NtStatus status = STATUS_NO_MATCH;
    IMiniport* miniport = port->miniport();
    const PcFilterDescriptor* d = DescriptorOf(port);
    if (miniport == nullptr || d == nullptr || pin >= d->pinCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        result->assign(outputLength, 0);
        const KsPinDescriptor& p = d->pins[pin].ksPinDescriptor;
        for (std::uint32_t r = 0; r < p.dataRangesCount; ++r) {
            std::uint32_t length = 0;
            status = miniport->DataRangeIntersection(pin, clientRange, p.dataRanges[r], outputLength,
                                                     result->empty() ? nullptr : result->data(), &length);
            if (resultLength != nullptr) *resultLength = length;
            if (status != STATUS_NO_MATCH) break;
        }
        if (NtSuccess(status) && resultLength != nullptr) result->resize(std::min(*resultLength, outputLength));
    }
    port->Release();
    return status;
}

NtStatus FilterProperty(DeviceObject* device, const std::string& subdevice, const Guid& set, std::uint32_t id,
                        std::uint32_t verb, void* value, std::uint32_t* valueSize) {
    SimPort* port = FindPort(device, subdevice);
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    NtStatus status = STATUS_NOT_SUPPORTED;
    const PcFilterDescriptor* d = DescriptorOf(port);
    const PcAutomationTable* table = d != nullptr ? d->automationTable : nullptr;
    for (std::uint32_t i = 0; table != nullptr && i < table->propertyCount; ++i) {
        const PcPropertyItem& item = table->properties[i];
        if (*item.set != set || item.handler == nullptr) continue;
        // The handler sees every id of its set and judges it itself.
        if (item.id != id && (item.flags & 0x80000000u) == 0) continue;
        PcPropertyRequest request;
        request.majorTarget = port->miniport();
        request.propertyItem = &item;
        request.verb = verb;
        request.valueSize = *valueSize;
        request.value = value;
        request.instance = &id;
        request.instanceSize = sizeof(id);
        status = item.handler(&request);
        *valueSize = request.valueSize;
        break;
    }
    port->Release();
    return status;
}

}  // namespace quill::sim::audio
