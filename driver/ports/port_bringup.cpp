/*
 * Registers the topology first and the wave ports second, and lets go of them in the reverse
 * order. The waves are given the topology record, so it has to be registered, with its port
 * reference kept, before they connect to it.
 */
#include "driver/ports/port_bringup.h"

#include "driver/core/device_context.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/trace.h"

namespace quill::driver {

using namespace kernel;

NtStatus BringUpPorts(DeviceContext& context, DeviceObject* device, Irp* irp, audio::IUnknown* adapter) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    StreamEngine& engine = context.engine;
    ports::TopologyRecord& topology = context.topology;
    topology.instance = context.instance;
    std::uint32_t rates[ports::kMaxRates];
    // SupportedRates fills the array and its result goes along to Rebuild. This happens before
    // registration makes the topology visible to the system.
    topology.Rebuild(rates, engine.rates.SupportedRates(rates));
    // The final true keeps a port reference in the record for the physical connections.
    NtStatus status =
        ports::RegisterSubdevice(topology, device, irp, u"Topology", audio::CLSID_PortTopology, adapter, true);
    if (!NtSuccess(status)) {
        QUILL_TRACE(Error, Ports, "dev%u: topology registration failed: 0x%08X", context.instance,
                    static_cast<unsigned>(status));
        return status;
    }
    context.waves.Initialize(&engine, &topology);
    status = context.waves.Register(device, irp, adapter, context.instance, engine.format().clientRate);
    if (NtSuccess(status))
        QUILL_TRACE(Info, Ports, "dev%u: ports registered at %u Hz", context.instance, engine.format().clientRate);
    return status;
}

void TearDownPorts(DeviceContext& context) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    context.waves.TearDown();
    context.topology.ReleasePortUnknown();
}

}  // namespace quill::driver
