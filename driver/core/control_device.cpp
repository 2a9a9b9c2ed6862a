/*
 * Gives a context a numbered control device and, in a separate step, a symbolic link to it.
 * Creation leaves the chosen names in the context, and the link's creation and deletion reuse
 * them, so those buffers must stay in place and unchanged meanwhile. Deletion runs in the order
 * link, record, device.
 */
#include "driver/core/control_device.h"

#include "platform/kernel/contracts.h"
#include "platform/kernel/io.h"

namespace quill::driver {

using namespace kernel;

void FormatControlName(char16_t* out, const char16_t* prefix, std::uint32_t number) {
    std::size_t n = 0;
    // The bound n + 4 keeps space for three digits and the terminator; a longer name is cut short,
    // not overrun.
    for (const char16_t* part : {prefix, kDriverBaseName})
        for (std::size_t i = 0; part[i] != u'\0' && n + 4 < kNameChars; ++i) out[n++] = part[i];
    // Number 7 becomes "007"; only the last three digits are kept, so 1234 would become "234".
    out[n++] = static_cast<char16_t>(u'0' + number / 100 % 10);
    out[n++] = static_cast<char16_t>(u'0' + number / 10 % 10);
    out[n++] = static_cast<char16_t>(u'0' + number % 10);
    out[n] = u'\0';
}

NtStatus CreateControlDevice(DeviceContext& context) {
    QUILL_PAGED_CODE();
    ControlDeviceData& control = context.control;
    for (std::uint32_t number = 1; number <= kControlDeviceCount; ++number) {
        FormatControlName(control.deviceName, u"\\Device\\", number);
        FormatControlName(control.linkName, u"\\DosDevices\\", number);
        control.deviceNameString = MakeUnicodeString(control.deviceName);
        control.linkNameString = MakeUnicodeString(control.linkName);
        DeviceObject* device = nullptr;
        // Any failure moves on to the next number, and if none works the caller gets
        // STATUS_OBJECT_NAME_COLLISION whatever the cause was.
        if (!NtSuccess(CreateDevice(context.driver, kControlExtensionSize, &control.deviceNameString,
                                    FILE_DEVICE_UNKNOWN, 0, false, &device)))
            continue;
        device->flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
        // The system clears this flag itself only for devices made during driver entry; while it
        // is set, opens are refused.
        device->flags &= ~DO_DEVICE_INITIALIZING;
        DeviceRecord* record = RecordOf(device);
        record->kind = &ControlDeviceKind();
        record->context = &context;
        control.device = device;
        // Zero-based: the device whose name ends in 001 is instance 0.
        context.instance = static_cast<std::uint16_t>(number - 1);
        context.usb.instance = context.instance;
        return STATUS_SUCCESS;
    }
    // Leaves no trace of the last name tried, which belongs to no device of this context.
    control.deviceName[0] = control.linkName[0] = u'\0';
    control.deviceNameString = control.linkNameString = UnicodeString{};
    return STATUS_OBJECT_NAME_COLLISION;
}

NtStatus CreateControlLink(DeviceContext& context) {
    QUILL_PAGED_CODE();
    ControlDeviceData& control = context.control;
    if (control.device == nullptr) return STATUS_UNSUCCESSFUL;
    const NtStatus status = CreateSymbolicLink(&control.linkNameString, &control.deviceNameString);
    // Remembered so that DeleteControlDevice removes only a link made here.
    control.linkCreated = NtSuccess(status);
    return status;
}

void DeleteControlDevice(DeviceContext& context) {
    QUILL_PAGED_CODE();
    ControlDeviceData& control = context.control;
    if (control.linkCreated) (void)DeleteSymbolicLink(&control.linkNameString);  // ours: only gone already fails
    control.linkCreated = false;
    if (control.device != nullptr) {
        // Requests that still arrive on open handles find no context.
        RecordOf(control.device)->context = nullptr;
        DeleteDevice(control.device);
    }
    // With this and linkCreated reset, a second call does nothing.
    control.device = nullptr;
}

}  // namespace quill::driver
