// Filter descriptors a miniport hands to its port: pins with their data ranges, nodes,
// connections, and automation tables of property handlers.
#pragma once

#include <cstdint>

#include "platform/audio/ks.h"
#include "platform/kernel/status.h"

namespace quill::audio {

// The filter itself in a connection (instead of a node).
inline constexpr std::uint32_t PCFILTER_NODE = 0xFFFFFFFFu;

struct PcPropertyItem;

// One property request routed to a handler.
struct PcPropertyRequest {
    IUnknown* majorTarget = nullptr;  // the miniport
    IUnknown* minorTarget = nullptr;  // the stream, for pin properties of an open pin
    std::uint32_t node = PCFILTER_NODE;
    const PcPropertyItem* propertyItem = nullptr;
    std::uint32_t verb = 0;           // KSPROPERTY_TYPE_*
    std::uint32_t instanceSize = 0;
    void* instance = nullptr;
    std::uint32_t valueSize = 0;      // in: the caller's buffer; out: bytes returned or needed
    void* value = nullptr;
};
using PcPropertyHandler = kernel::NtStatus (*)(PcPropertyRequest* request);

struct PcPropertyItem {
    const Guid* set;
    std::uint32_t id;
    std::uint32_t flags;  // the verbs the handler supports
    PcPropertyHandler handler;
};

struct PcAutomationTable {
    std::uint32_t propertyItemSize;
    std::uint32_t propertyCount;
    const PcPropertyItem* properties;
};

struct KsPinDescriptor {
    std::uint32_t dataRangesCount;
    const KsDataRange* const* dataRanges;
    KsPinDataFlow dataFlow;
    KsPinCommunication communication;
    const Guid* category;
    const Guid* name;
};

struct PcPinDescriptor {
    std::uint32_t maxGlobalInstanceCount;
    std::uint32_t maxFilterInstanceCount;
    std::uint32_t minFilterInstanceCount;
    const PcAutomationTable* automationTable;
    KsPinDescriptor ksPinDescriptor;
};

struct PcNodeDescriptor {
    std::uint32_t flags;
    const PcAutomationTable* automationTable;
    const Guid* type;
    const Guid* name;
};

struct PcConnectionDescriptor {
    std::uint32_t fromNode;
    std::uint32_t fromNodePin;
    std::uint32_t toNode;
    std::uint32_t toNodePin;
};

struct PcFilterDescriptor {
    std::uint32_t version;
    const PcAutomationTable* automationTable;
    std::uint32_t pinSize;
    std::uint32_t pinCount;
    const PcPinDescriptor* pins;
    std::uint32_t nodeSize;
    std::uint32_t nodeCount;
    const PcNodeDescriptor* nodes;
    std::uint32_t connectionCount;
    const PcConnectionDescriptor* connections;
    std::uint32_t categoryCount;
    const Guid* categories;
};

}  // namespace quill::audio
