#include "driver/core/device_context.h"

#include <new>

#include "driver/core/control_device.h"
#include "driver/core/usb_configuration.h"
#include "platform/kernel/pool.h"

namespace quill::driver {

using namespace kernel;

namespace {

class AdapterKind final : public DeviceKind {
public:
    bool IsAdapterDevice() const override { return true; }
};
class ControlKind final : public DeviceKind {
public:
    bool IsAdapterDevice() const override { return false; }
};
constexpr AdapterKind kAdapterKind;
constexpr ControlKind kControlKind;

}  // namespace

const DeviceKind& AdapterDeviceKind() { return kAdapterKind; }
const DeviceKind& ControlDeviceKind() { return kControlKind; }

DeviceRecord* RecordOf(DeviceObject* device) {
    if (device == nullptr || device->deviceExtension == nullptr ||
        device->extensionSize < kControlExtensionSize)
        return nullptr;
    return reinterpret_cast<DeviceRecord*>(static_cast<std::uint8_t*>(device->deviceExtension) +
                                           audio::PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

DeviceContext* CreateDeviceContext() {
    void* memory = AllocatePool(PoolType::NonPagedNx, sizeof(DeviceContext), kUntagged);
    if (memory == nullptr) return nullptr;
    auto* context = new (memory) DeviceContext();
    context->controlLock.Initialize(Event::Type::Synchronization, true);
    InitializeEngineTick(context->engineTick, context);
    return context;
}

void AcquireContext(DeviceContext* context) { context->references.fetch_add(1); }

void ReleaseContext(DeviceContext* context) {
    if (context->references.fetch_sub(1) > 1) return;
    DeleteControlDevice(*context);
    context->~DeviceContext();
    FreePool(context);
}

bool DeviceBusy(const DeviceContext& context) {
    // Open MIDI streams count here once the MIDI transport exists.
    return context.engineReady && context.engine.streamingMode != 0;
}

}  // namespace quill::driver
