// DeviceContext: everything the driver keeps for one started interface, as one pool
// block owned by its reference count; and the driver's record in both kinds of device
// extension, which says which kind a device object is and finds the context.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/usb_device.h"
#include "driver/engine/asio/asio_client.h"
#include "driver/engine/engine_tick.h"
#include "driver/engine/stream_engine.h"
#include "driver/ports/midi_subdevice.h"
#include "driver/ports/topology.h"
#include "driver/ports/wave_set.h"
#include "platform/audio/portcls.h"
#include "platform/kernel/io.h"
#include "platform/kernel/strings.h"

namespace quill::driver {

struct DeviceContext;
class AdapterCommon;

inline constexpr const char16_t* kDriverBaseName = u"Quilldrv";
inline constexpr std::uint32_t kControlDeviceCount = 4;
inline constexpr std::size_t kNameChars = 260;

// Answers one question of a device object: is it the adapter's (port class) device?
class DeviceKind {
public:
    virtual bool IsAdapterDevice() const = 0;

protected:
    ~DeviceKind() = default;
};

const DeviceKind& AdapterDeviceKind();
const DeviceKind& ControlDeviceKind();

// The driver's record, right after the port class library's part of the extension, at the
// same place in the adapter device (544-byte extension) and the control device (528 bytes).
struct DeviceRecord {
    const DeviceKind* kind;
    DeviceContext* context;
    kernel::DriverObject* driver;         // adapter device only
    kernel::DeviceObject* physicalDevice;  // adapter device only
};
inline constexpr std::uint32_t kAdapterExtensionSize = 544;
inline constexpr std::uint32_t kControlExtensionSize = 528;
static_assert(audio::PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceRecord) == kAdapterExtensionSize);
static_assert(audio::PORT_CLASS_DEVICE_EXTENSION_SIZE + 2 * sizeof(void*) == kControlExtensionSize);

// The record of a device object, or nullptr when it has none (no extension, or too small).
DeviceRecord* RecordOf(kernel::DeviceObject* device);

// The device core's tick routine and when it last ran (interrupt time).
using TickRoutine = void (*)(DeviceContext* context, std::uint64_t elapsed);

struct ControlDeviceData {
    std::uint16_t productId = 0;
    kernel::DeviceObject* device = nullptr;
    char16_t deviceName[kNameChars] = {};
    char16_t linkName[kNameChars] = {};
    kernel::UnicodeString deviceNameString;
    kernel::UnicodeString linkNameString;
    bool linkCreated = false;
};

struct DeviceContext {
    TickRoutine tick = nullptr;
    std::uint64_t previousTickTime = 0;

    kernel::DriverObject* driver = nullptr;
    kernel::DeviceObject* physicalDevice = nullptr;
    kernel::DeviceObject* usbTargetDevice = nullptr;
    kernel::DeviceObject* adapterDevice = nullptr;  // whose extension points here until teardown
    std::uint16_t instance = 0;  // control device number - 1, the device slot

    UsbDevice usb;
    StreamEngine engine;  // high-speed devices only (engineReady)
    bool engineReady = false;
    engine::AsioClient asioClient;  // the engine's ASIO client
    // Extension points, filled by the subsystems as they arrive: the ASIO client.
    ports::WaveSet waves;          // the wave subdevices, the engine's system-audio side
    ports::TopologyRecord topology;
    ports::MidiSubdeviceRecord midiPort;  // registered once, at bring-up
    EngineTick engineTick;

    ControlDeviceData control;
    AdapterCommon* adapter = nullptr;  // no reference once start has finished
    std::atomic<std::int32_t> references{0};
    kernel::Event controlLock;  // admits one control request at a time
};

// Allocates and initialises a context (reference count 0); nullptr without memory.
DeviceContext* CreateDeviceContext();
// Takes a reference for whoever already holds one (start, an open handle).
void AcquireContext(DeviceContext* context);
// Takes a reference for a new open through a device record, only while the record still
// finds a context whose count has not dropped to zero (and, when `activeOnly`, whose device
// can be opened). The check and the increment happen under the lock the last release takes
// to unhook the context, so an open racing the last close never touches a freed context.
// Returns the context, or nullptr when the open must be refused.
DeviceContext* AcquireContextForOpen(DeviceRecord* record, bool activeOnly);
// Drops a reference; the last one unhooks the context from the control device, deletes the
// link and the control device and frees the context.
void ReleaseContext(DeviceContext* context);
// Teardown: the adapter device's extension stops finding the context.
void UnhookAdapterDevice(DeviceContext* context);

// Whether the device has any activity that forbids removal or counts as busy: an open
// MIDI stream or a streaming engine.
bool DeviceBusy(DeviceContext& context);

}  // namespace quill::driver
