// Drivers, device objects, symbolic links and I/O requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/status.h"
#include "platform/kernel/strings.h"

namespace quill::kernel {

struct DeviceObject;
struct DriverObject;
struct Irp;

enum MajorFunction : std::uint8_t {
    IRP_MJ_CREATE = 0x00,
    IRP_MJ_CLOSE = 0x02,
    IRP_MJ_READ = 0x03,
    IRP_MJ_WRITE = 0x04,
    IRP_MJ_DEVICE_CONTROL = 0x0e,
    IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f,
    IRP_MJ_SHUTDOWN = 0x10,
    IRP_MJ_CLEANUP = 0x12,
    IRP_MJ_POWER = 0x16,
    IRP_MJ_SYSTEM_CONTROL = 0x17,
    IRP_MJ_PNP = 0x1b,
};
inline constexpr std::size_t kMajorFunctionCount = 0x1c;

enum class AccessMode : std::uint8_t { KernelMode, UserMode };

// Control codes: device type, function, method and access packed as the system does.
enum TransferMethod : std::uint32_t {
    METHOD_BUFFERED = 0,
    METHOD_IN_DIRECT = 1,
    METHOD_OUT_DIRECT = 2,
    METHOD_NEITHER = 3,
};
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 0x22;

constexpr std::uint32_t ControlCode(std::uint32_t deviceType, std::uint32_t function,
                                    std::uint32_t method, std::uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr std::uint32_t ControlCodeMethod(std::uint32_t code) { return code & 3u; }

// Device object flags.
inline constexpr std::uint32_t DO_BUFFERED_IO = 0x00000004;
inline constexpr std::uint32_t DO_DIRECT_IO = 0x00000010;
inline constexpr std::uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr std::uint32_t DO_POWER_PAGABLE = 0x00002000;

using DispatchRoutine = NtStatus (*)(DeviceObject* device, Irp* irp);
using DriverUnloadRoutine = void (*)(DriverObject* driver);
using AddDeviceRoutine = NtStatus (*)(DriverObject* driver, DeviceObject* physicalDevice);
using DriverEntryRoutine = NtStatus (*)(DriverObject* driver, const UnicodeString* registryPath);

struct DriverObject {
    DispatchRoutine majorFunction[kMajorFunctionCount] = {};
    DriverUnloadRoutine driverUnload = nullptr;
    AddDeviceRoutine addDevice = nullptr;
    DeviceObject* deviceObject = nullptr;  // first of the driver's devices
    void* driverExtension = nullptr;       // free for the driver's own use
};

struct DeviceObject {
    DriverObject* driverObject = nullptr;
    DeviceObject* nextDevice = nullptr;    // next device of the same driver
    DeviceObject* attachedDevice = nullptr;  // the device stacked on top of this one
    void* deviceExtension = nullptr;       // zero-filled, extensionSize bytes, 16-byte aligned
    std::uint32_t extensionSize = 0;
    std::uint32_t deviceType = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t flags = 0;
};

// The open instance of a device that a handle refers to.
struct FileObject {
    DeviceObject* deviceObject = nullptr;
    void* fsContext = nullptr;  // free for the driver's own use
};

struct IoStatus {
    NtStatus status = STATUS_SUCCESS;
    std::size_t information = 0;
};

// Minor functions of IRP_MJ_PNP and IRP_MJ_POWER.
enum MinorFunction : std::uint8_t {
    IRP_MN_START_DEVICE = 0x00,
    IRP_MN_QUERY_REMOVE_DEVICE = 0x01,
    IRP_MN_REMOVE_DEVICE = 0x02,
    IRP_MN_CANCEL_REMOVE_DEVICE = 0x03,
    IRP_MN_STOP_DEVICE = 0x04,
    IRP_MN_QUERY_INTERFACE = 0x08,
    IRP_MN_SURPRISE_REMOVAL = 0x17,
    IRP_MN_WAIT_WAKE = 0x00,
    IRP_MN_POWER_SEQUENCE = 0x01,
    IRP_MN_SET_POWER = 0x02,
    IRP_MN_QUERY_POWER = 0x03,
};

enum class PowerStateType : std::uint8_t { SystemPowerState, DevicePowerState };
// System states: 1 working, 2 to 5 sleeping or hibernating, 6 shutdown.
inline constexpr std::uint32_t PowerSystemWorking = 1;
inline constexpr std::uint32_t PowerSystemSleeping1 = 2;
inline constexpr std::uint32_t PowerSystemHibernate = 5;
inline constexpr std::uint32_t PowerSystemShutdown = 6;
// Device states: 1 is D0 (on) to 4 is D3 (off).
inline constexpr std::uint32_t PowerDeviceD0 = 1;
inline constexpr std::uint32_t PowerDeviceD3 = 4;

struct Irp {
    std::uint8_t majorFunction = 0;
    std::uint8_t minorFunction = 0;
    AccessMode requestorMode = AccessMode::KernelMode;
    bool requestorIs32Bit = false;  // the requesting process runs 32-bit code
    IoStatus ioStatus;
    FileObject* fileObject = nullptr;
    void* systemBuffer = nullptr;   // buffered I/O: input in, output out
    void* userBuffer = nullptr;     // direct and neither I/O: the caller's output buffer
    union Parameters {
        struct {
            std::uint32_t outputBufferLength;
            std::uint32_t inputBufferLength;
            std::uint32_t ioControlCode;
            void* type3InputBuffer;  // neither I/O: the caller's input buffer
        } deviceIoControl;
        struct {
            PowerStateType type;
            std::uint32_t state;
        } power;
        struct {
            const void* interfaceType;  // identifies the interface asked for
            std::uint16_t size;
            std::uint16_t version;
            void* interface;
        } queryInterface;
        void* others[4];
    } parameters = {};
    // Owned by the platform backend.
    bool pendingReturned = false;
    bool completed = false;
    void* backend = nullptr;
};

// Creates a device object of the driver, with a zeroed extension of extensionSize bytes.
// A name that is already in use gives STATUS_OBJECT_NAME_COLLISION.
[[nodiscard]] NtStatus CreateDevice(DriverObject* driver, std::uint32_t extensionSize, const UnicodeString* name,
                                    std::uint32_t deviceType, std::uint32_t characteristics, bool exclusive,
                                    DeviceObject** device);
// Removes the device's name at once; the object goes when its last open handle closes.
void DeleteDevice(DeviceObject* device);

// The device gets IRP_MJ_SHUTDOWN when the system shuts down; deleting the device ends
// the registration.
[[nodiscard]] NtStatus RegisterShutdownNotification(DeviceObject* device);

[[nodiscard]] NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target);
[[nodiscard]] NtStatus DeleteSymbolicLink(const UnicodeString* link);

// The top of the stack of devices above (and including) device.
DeviceObject* AttachedDevice(DeviceObject* device);
// Stacks source on top of target's stack; returns the device it now sits on.
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
// Removes whatever is stacked on lower.
void DetachDevice(DeviceObject* lower);

// Sends an I/O request to a device's driver and returns its dispatch status.
[[nodiscard]] NtStatus CallDriver(DeviceObject* device, Irp* irp);

// Sends a request down the stack and waits until the lower driver completes it; the
// request then belongs to the caller again, to finish and complete.
[[nodiscard]] NtStatus ForwardIrpSynchronously(DeviceObject* lower, Irp* irp);

void MarkIrpPending(Irp* irp);
// Completes the request; the request's owner sees ioStatus.
void CompleteRequest(Irp* irp);

inline bool Is32BitProcess(const Irp* irp) { return irp->requestorIs32Bit; }

}  // namespace quill::kernel
