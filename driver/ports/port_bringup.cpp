#include "driver/ports/port_bringup.h"

#include "driver/core/device_context.h"

namespace quill::driver {

using namespace kernel;

NtStatus BringUpPorts(DeviceContext& context, DeviceObject* device, Irp* irp, audio::IUnknown* adapter) {
    StreamEngine& engine = context.engine;
    ports::TopologyRecord& topology = context.topology;
    topology.instance = context.instance;
    std::uint32_t rates[ports::kMaxRates];
    topology.Rebuild(rates, engine.rates.SupportedRates(rates));
    NtStatus status =
        ports::RegisterSubdevice(topology, device, irp, u"Topology", audio::CLSID_PortTopology, adapter, true);
    if (!NtSuccess(status)) return status;
    context.waves.Initialize(&engine, &topology);
    return context.waves.Register(device, irp, adapter, context.instance, engine.format().clientRate);
}

void TearDownPorts(DeviceContext& context) {
    context.waves.TearDown();
    context.topology.ReleasePortUnknown();
}

}  // namespace quill::driver
