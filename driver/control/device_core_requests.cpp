// Requests the device core answers: device facts, the host controller's name and the
// driver-wide settings.
#include <cstring>

#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/core/usb_configuration.h"
#include "driver/engine/asio/asio_hub.h"
#include "driver/engine/device_profile.h"
#include "driver/settings/settings_store.h"
#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/trace.h"
#include "shared/control_codes.h"

namespace quill::driver {

using namespace kernel;

namespace {

// A partial-information answer of 255 bytes leaves 243 for the value: 121 characters and
// the terminator.
constexpr std::size_t kInfPathChars = 121;
constexpr std::uint32_t kControllerNameBufferBytes = 2052;
constexpr NtStatus kNoMemoryForName = MakeStatus(0xFFFFFFFF);

NtStatus GetInfPath(DeviceContext& context, ControlRecord& record) {
    RegistryKey* key = nullptr;
    if (context.physicalDevice == nullptr || !NtSuccess(RegistryOpenDeviceKey(context.physicalDevice, &key)))
        return STATUS_INVALID_HANDLE;
    char16_t text[kInfPathChars];
    std::size_t length = 0;
    const NtStatus status = RegistryQueryString(key, u"InfPath", text, kInfPathChars, &length);
    RegistryCloseKey(key);
    if (!NtSuccess(status)) return STATUS_INVALID_HANDLE;
    std::memcpy(record.data + 4, text, (length + 1) * sizeof(char16_t));
    return STATUS_SUCCESS;
}

NtStatus GetHostControllerName(DeviceContext& context, ControlRecord& record) {
    auto* buffer = static_cast<std::uint8_t*>(
        AllocatePool(PoolType::NonPagedNx, kControllerNameBufferBytes, kUntagged));
    if (buffer == nullptr) return kNoMemoryForName;
    std::memset(buffer, 0, kControllerNameBufferBytes);
    // The bus answers with a 32-bit length followed by the name, within 2046 bytes.
    constexpr std::uint32_t kNameRoom = kHostControllerNameBytes - 4;
    std::uint32_t length = 0;
    usb::UsbTarget* target = context.usb.target;
    const NtStatus status = target != nullptr
                                ? target->GetControllerName(reinterpret_cast<char16_t*>(buffer + 4), kNameRoom, &length)
                                : STATUS_NO_SUCH_DEVICE;
    if (NtSuccess(status)) {
        if (length > kNameRoom) length = kNameRoom;  // never copy more than the answer holds
        length &= ~1u;
        record.Write32(4, length);
        std::memcpy(record.data + 8, buffer + 4, length);
        record.data[8 + length] = 0;
        record.data[9 + length] = 0;
    } else {
        static constexpr char16_t kNoHostName[] = u"NoHostName";
        record.Write32(4, 20);
        std::memcpy(record.data + 8, kNoHostName, sizeof kNoHostName);
    }
    FreePool(buffer);
    return STATUS_SUCCESS;
}

NtStatus SetSettings(DeviceContext& context, ControlRecord& record) {
    DeviceProfile* profile = context.usb.format.profile;
    if (profile == nullptr) return STATUS_INVALID_HANDLE;
    ProfileSettings settings;
    std::memcpy(&settings, record.data, sizeof settings);
    const std::uint32_t change = StorePendingSettings(*profile, settings);
    record.Write32(kProfileSettingsBytes, change);
    QUILL_TRACE(Info, Control, "dev%u: settings stored, change code %u", context.instance, change);
    // A running ASIO driver learns of the change through the ASIO hub's reset request.
    if (context.usb.format.highSpeed != 0) {
        engine::AsioHub& hub = engine::TheAsioHub();
        SpinLockGuard guard(hub.lockA());
        hub.RaiseNotification(engine::kAsioNotifyReset);
    }
    SaveSettings(*profile);
    if (change == kChangeNone && context.usb.format.highSpeed != 0) {
        // The settings are stored either way, and a setting the device refused is tried again
        // at the next return to D0 or the last client's detach; the MIDI side keeps running
        // on the setting it had.
        const NtStatus changed = context.usb.midi.ApplyInputSetting(context.usb);
        if (!NtSuccess(changed))
            QUILL_TRACE(Error, Control, "dev%u: MIDI input setting not selected: 0x%08X", context.instance,
                        static_cast<unsigned>(changed));
    }
    return STATUS_SUCCESS;
}

}  // namespace

NtStatus HandleDeviceCoreRequest(DeviceContext& context, std::uint32_t code, ControlRecord& record) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    UsbDevice& usb = context.usb;
    DeviceProfile* profile = usb.format.profile;
    switch (code) {
        case IOCTL_QDRV_GET_INF_PATH: return GetInfPath(context, record);
        case IOCTL_QDRV_GET_BUSY:
            record.Write32(0, usb.format.highSpeed != 0 && DeviceBusy(context) ? 1 : 0);
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_HOST_CONTROLLER_NAME: return GetHostControllerName(context, record);
        case IOCTL_QDRV_GET_CHANNEL_COUNTS:
            record.Write32(0, 1);
            record.Write8(4, 2);  // playback channels
            record.Write8(5, 2);  // capture channels
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_DEVICE_READY:
            // A removed device can no longer stream, whatever its bus was.
            record.Write32(0, IsActiveState(usb.deviceState) ? usb.format.highSpeed : 0);
            return STATUS_SUCCESS;
        case IOCTL_QDRV_SET_DEVICE_PARAM: return STATUS_INVALID_PARAMETER;
        case IOCTL_QDRV_GET_RESERVED_FLAG: record.Write32(0, 0); return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_SETTINGS: {
            if (profile == nullptr) return STATUS_INVALID_HANDLE;
            const ProfileSettings pending = PendingSettings(*profile);
            std::memcpy(record.data, &pending, sizeof pending);
            record.Write32(kProfileSettingsBytes, 1);
            return STATUS_SUCCESS;
        }
        case IOCTL_QDRV_SET_SETTINGS: return SetSettings(context, record);
        case IOCTL_QDRV_GET_SETTINGS_STATE:
            record.Write32(0, profile != nullptr ? ProfileChangeCode(*profile) : 0);
            return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_DEVICE_RELEASE: record.Write32(0, DeviceRelease(usb)); return STATUS_SUCCESS;
        case IOCTL_QDRV_GET_FIRMWARE_VERSION: {
            const std::uint32_t b = DeviceRelease(usb);
            const std::uint32_t digits = (b / 4096) * 1000 + (b / 256 % 16) * 100 + (b / 16 % 16) * 10 + b % 16;
            record.Write32(0, digits & 0xFFFFu);
            return STATUS_SUCCESS;
        }
        default: return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace quill::driver
