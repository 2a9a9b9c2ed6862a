/*
 * Manages the lifetime of a device's context and the path to it from a device object. A record in
 * the device extension points to the context, and opens follow that pointer under one global spin
 * lock. The last release clears the pointer under the same lock before freeing, so an open gets
 * either a counted reference or nothing.
 */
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

// Guards the step from a device record to a context reference against the last release.
SpinLock g_referenceLock;

// The caller holds g_referenceLock. A record that already points to another context is left alone.
void UnhookLocked(DeviceObject* device, const DeviceContext* context) {
    DeviceRecord* record = RecordOf(device);
    if (record != nullptr && record->context == context) record->context = nullptr;
}

}  // namespace

const DeviceKind& AdapterDeviceKind() { return kAdapterKind; }
const DeviceKind& ControlDeviceKind() { return kControlKind; }

// The record lies behind the port class library's part of the extension; the size test turns away
// devices whose extension is too small to hold it.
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
    // A synchronization event that starts signalled works as a free lock: each wait that succeeds
    // resets it for the next waiter.
    context->controlLock.Initialize(Event::Type::Synchronization, true);
    InitializeEngineTick(context->engineTick, context);
    return context;
}

// Takes no lock, so the caller must already hold a reference that keeps the count above zero.
void AcquireContext(DeviceContext* context) { context->references.fetch_add(1); }

DeviceContext* AcquireContextForOpen(DeviceRecord* record, bool activeOnly) {
    SpinLockGuard guard(g_referenceLock);
    DeviceContext* context = record != nullptr ? record->context : nullptr;
    if (context == nullptr || context->references.load() <= 0) return nullptr;
    if (activeOnly && !IsActiveState(context->usb.deviceState)) return nullptr;
    context->references.fetch_add(1);
    return context;
}

void ReleaseContext(DeviceContext* context) {
    {
        SpinLockGuard guard(g_referenceLock);
        // fetch_sub returns the old count: 2 leaves one holder and returns, 1 goes on to the
        // cleanup.
        if (context->references.fetch_sub(1) > 1) return;
        // From here no open finds the context.
        if (context->control.device != nullptr) UnhookLocked(context->control.device, context);
        if (context->adapterDevice != nullptr) UnhookLocked(context->adapterDevice, context);
    }
    // Runs after the spin lock is dropped, because deleting the device and its link is pageable
    // work that can't be done at raised IRQL.
    DeleteControlDevice(*context);
    context->~DeviceContext();
    FreePool(context);
}

void UnhookAdapterDevice(DeviceContext* context) {
    SpinLockGuard guard(g_referenceLock);
    if (context->adapterDevice != nullptr) UnhookLocked(context->adapterDevice, context);
    // Cleared so that the final ReleaseContext doesn't reach for an adapter device that may be
    // gone by then.
    context->adapterDevice = nullptr;
}

// engineReady is tested first so that streamingMode is read only from a ready engine.
bool DeviceBusy(DeviceContext& context) {
    return context.usb.midi.StreamsOpen() ||
           (context.engineReady && context.engine.streamingMode != 0);
}

}  // namespace quill::driver
