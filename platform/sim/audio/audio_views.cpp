// The simulated audio stack's views for tests and quillsim: each subdevice's filter as its
// miniport describes it (pins, ranges, nodes, connections), with the pins open on it, and
// the physical connections between subdevices by name.
//
// Contract: gLock guards gDevices (see device_audio.h); a miniport is asked for its
// description only outside it, with a reference to its port.
#include "platform/sim/audio/audio_stack.h"

#include "platform/sim/audio/device_audio.h"
#include "platform/sim/text.h"

namespace quill::sim::audio {

using namespace kernel;
using namespace stack;

namespace {

// Only compares the pointer and never calls the port, so it may run under gLock, which the caller
// must hold. A port that is not among the device's subdevices reads as "?".
std::string NameOfLocked(const DeviceAudio& audio, const SimPort* port) {
    for (const Subdevice& s : audio.subdevices)
        if (s.port == port) return ToUtf8(s.name);
    return "?";
}

// Serves both pin categories and node types, so one list of names covers the two. A null pointer
// gives "none", an unlisted value "other".
std::string GuidName(const Guid* g) {
    if (g == nullptr) return "none";
    if (*g == KSCATEGORY_AUDIO) return "audio";
    if (*g == KSNODETYPE_LINE_CONNECTOR) return "line-connector";
    if (*g == KSNODETYPE_DAC) return "dac";
    if (*g == KSNODETYPE_ADC) return "adc";
    if (*g == KSNODETYPE_SUM) return "sum";
    return "other";
}

// Copies everything into strings and numbers, so the view does not depend on the miniport's
// descriptor afterwards.
RangeView ViewOf(const KsDataRange& r) {
    RangeView v;
    v.majorFormat = r.majorFormat == KSDATAFORMAT_TYPE_AUDIO ? "audio"
                    : r.majorFormat == KSDATAFORMAT_TYPE_MUSIC ? "music"
                                                               : "other";
    if (r.subFormat == KSDATAFORMAT_SUBTYPE_PCM) v.subFormat = "pcm";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_ANALOG) v.subFormat = "analog";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_MIDI) v.subFormat = "midi";
    else if (r.subFormat == KSDATAFORMAT_SUBTYPE_MIDI_BUS) v.subFormat = "midi-bus";
    else v.subFormat = "other";
    // The cast below is valid only when the range really is the longer audio structure, so type,
    // specifier and size must all agree. Any other range, such as a MIDI one, keeps zeros for
    // channels, bits and rates.
    if (r.majorFormat == KSDATAFORMAT_TYPE_AUDIO && r.specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
        r.formatSize >= sizeof(KsDataRangeAudio)) {
        const auto& a = reinterpret_cast<const KsDataRangeAudio&>(r);
        v.maximumChannels = a.maximumChannels;
        v.minimumBits = a.minimumBitsPerSample;
        v.maximumBits = a.maximumBitsPerSample;
        v.minimumRate = a.minimumSampleFrequency;
        v.maximumRate = a.maximumSampleFrequency;
    }
    return v;
}

const char* FlowName(KsPinDataFlow f) { return f == KsPinDataFlow::In ? "in" : "out"; }
const char* CommunicationName(KsPinCommunication c) {
    switch (c) {
        case KsPinCommunication::None: return "none";
        case KsPinCommunication::Sink: return "sink";
        case KsPinCommunication::Source: return "source";
        case KsPinCommunication::Both: return "both";
        case KsPinCommunication::Bridge: return "bridge";
    }
    // Reached only by a value outside the enumeration, which a miniport's descriptor could still
    // carry.
    return "?";
}

// Appends to the view's lists, so it expects them empty. The order is kept because positions serve
// as ids: pin i of the view is the pin DataIntersection takes as i.
void FillFilter(SubdeviceView& view, const PcFilterDescriptor& d) {
    for (std::uint32_t i = 0; i < d.pinCount; ++i) {
        const PcPinDescriptor& p = d.pins[i];
        PinView pin;
        pin.id = i;
        pin.dataFlow = FlowName(p.ksPinDescriptor.dataFlow);
        pin.communication = CommunicationName(p.ksPinDescriptor.communication);
        pin.category = GuidName(p.ksPinDescriptor.category);
        // Only the presence of a name is reported, not the name itself.
        pin.named = p.ksPinDescriptor.name != nullptr;
        pin.maxInstances = p.maxFilterInstanceCount;
        for (std::uint32_t r = 0; r < p.ksPinDescriptor.dataRangesCount; ++r)
            pin.ranges.push_back(ViewOf(*p.ksPinDescriptor.dataRanges[r]));
        view.pins.push_back(std::move(pin));
    }
    // Connections refer to nodes by their index here, so each node needs an entry, even one whose
    // type reads "other".
    for (std::uint32_t i = 0; i < d.nodeCount; ++i) view.nodes.push_back(GuidName(d.nodes[i].type));
    for (std::uint32_t i = 0; i < d.connectionCount; ++i) {
        const PcConnectionDescriptor& c = d.connections[i];
        view.connections.push_back({c.fromNode, c.fromNodePin, c.toNode, c.toNodePin});
    }
}

}  // namespace

// Works in two passes: the ports are collected with references under gLock, then each is described
// outside it, since that calls into its miniport. A subdevice unregistered in between still
// appears in the result.
std::vector<SubdeviceView> Subdevices(const DeviceObject* device) {
    std::vector<std::pair<std::string, SimPort*>> ports;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices.find(device);
        if (it == gDevices.end()) return {};
        for (const Subdevice& s : it->second.subdevices) {
            // Keeps the port alive through the second pass; the Release at the end of that pass's
            // loop body matches it.
            s.port->AddRef();
            ports.emplace_back(ToUtf8(s.name), s.port);
        }
    }
    std::vector<SubdeviceView> views;
    for (auto& [name, port] : ports) {
        SubdeviceView view;
        view.name = name;
        view.portClass = port->kind() == PortKind::WaveCyclic ? "wave-cyclic"
                         : port->kind() == PortKind::Topology ? "topology"
                                                              : "midi";
        // Without a description the subdevice is still listed, with its pins, nodes and
        // connections empty.
        if (const PcFilterDescriptor* d = DescriptorOf(port)) FillFilter(view, *d);
        {
            std::lock_guard<std::mutex> guard(gLock);
            // Handles are listed per device, so each is matched to this port: with two handles
            // open on A and one on B, A counts 2 and B counts 1. A handle whose pin has just been
            // taken for closing returns nullptr and is not counted.
            for (PinHandle* h : gDevices[device].pins)
                if (h->openPort() == port) ++view.openPins;
        }
        views.push_back(std::move(view));
        // The last use of the port, after the lock's scope has ended, because this may be the
        // final reference.
        port->Release();
    }
    return views;
}

bool HasSubdevice(const DeviceObject* device, const std::string& name) {
    SimPort* port = FindPort(device, name);
    if (port == nullptr) return false;
    // FindPort returned a reference although only the answer matters; skipping this would leak the
    // port.
    port->Release();
    return true;
}

// The lock is held throughout, which keeps names and connections consistent with each other; only
// stored data is read and no port is called. The result follows registration order, duplicates
// included.
std::vector<PhysicalConnectionView> PhysicalConnections(const DeviceObject* device) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices.find(device);
    if (it == gDevices.end()) return {};
    std::vector<PhysicalConnectionView> views;
    for (const Connection& c : it->second.connections)
        views.push_back({NameOfLocked(it->second, c.from), c.fromPin, NameOfLocked(it->second, c.to), c.toPin});
    return views;
}

}  // namespace quill::sim::audio
