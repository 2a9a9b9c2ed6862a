// The I/O manager: loads and unloads drivers, owns device objects, and turns user-mode
// opens and device-control calls into requests to a driver's dispatch routines with
// buffered-I/O semantics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/objects.h"

namespace quill::sim {

class Machine;
class Process;
struct OpenFile;

struct LoadedDriver {
    std::u16string serviceName;
    std::u16string registryPath;
    kernel::UnicodeString registryPathString;
    kernel::DriverObject object;
};

// What a buffered system buffer holds beyond the caller's input until the driver writes it.
inline constexpr std::uint8_t kSystemBufferPoison = 0xA5;

class IoManager {
public:
    explicit IoManager(Machine& machine);
    ~IoManager();

    // Creates the driver object and its service key and runs the entry point. A failed
    // entry leaves no driver behind (nullptr, *status tells why).
    kernel::DriverObject* loadDriver(std::u16string_view serviceName,
                                     kernel::DriverEntryRoutine entry, kernel::NtStatus* status);
    // Runs the unload routine, then reports to the verifier what the driver left behind:
    // devices, pool, open registry keys, kernel references, locked buffers.
    void unloadDriver(kernel::DriverObject* driver);
    const LoadedDriver* driverInfo(const kernel::DriverObject* driver) const;

    // Kernel side.
    kernel::NtStatus createDevice(kernel::DriverObject* driver, std::uint32_t extensionSize,
                                  const kernel::UnicodeString* name, std::uint32_t deviceType,
                                  std::uint32_t characteristics, kernel::DeviceObject** device);
    void deleteDevice(kernel::DeviceObject* device);
    // Tests look at a device object just before it goes (nullptr: nobody looks).
    void onDeleteDevice(std::function<void(kernel::DeviceObject*)> observer);
    // A kernel-mode file object (the audio stack's pins) holds its device object as a handle
    // does: a deleted device stays until the last reference goes. False (no reference) for a
    // device already deleted.
    bool referenceDevice(kernel::DeviceObject* device);
    void dereferenceDevice(kernel::DeviceObject* device);
    kernel::NtStatus registerShutdown(kernel::DeviceObject* device);
    // The system shuts down: every registered device gets IRP_MJ_SHUTDOWN, last registered
    // first. Returns how many were sent.
    std::size_t shutdownSystem();
    // Stacks source on top of the stack that target belongs to; returns the device below.
    kernel::DeviceObject* attach(kernel::DeviceObject* source, kernel::DeviceObject* target);
    void detach(kernel::DeviceObject* lower);
    kernel::NtStatus callDriver(kernel::DeviceObject* device, kernel::Irp* irp);
    void completeRequest(kernel::Irp* irp);
    void markPending(kernel::Irp* irp);
    // Sends a request from the system and waits for it to complete; returns its status.
    kernel::NtStatus sendSynchronous(kernel::DeviceObject* device, kernel::Irp* irp);
    // A driver passes its request down and waits for the lower driver to complete it; the
    // original sender's completion stays pending.
    kernel::NtStatus forwardSynchronously(kernel::DeviceObject* lower, kernel::Irp* irp);

    // User side, on behalf of a process. Paths are Win32 device paths ("\\.\Name").
    kernel::NtStatus open(Process& process, std::u16string_view path, kernel::Handle* handle);
    kernel::NtStatus deviceControl(Process& process, kernel::Handle handle, std::uint32_t code,
                                   const void* input, std::uint32_t inputLength, void* output,
                                   std::uint32_t outputLength, std::uint32_t* returned);
    kernel::NtStatus close(Process& process, kernel::Handle handle);
    // Device-control requests with this code that user mode sent on an open handle, for tests
    // that check what a program asked (or did not ask) of a driver.
    std::uint64_t requestsSent(std::uint32_t code) const;

    std::size_t deviceCount() const;

private:
    struct DeviceRecord;
    DeviceRecord* recordOf(const kernel::DeviceObject* device) const;
    void releaseDevice(DeviceRecord* record);
    void sendClose(Process& process, OpenFile& file);
    // A request on the file came back; sends the close its handle's closing left waiting.
    void endRequest(Process& process, OpenFile& file);

    Machine& machine_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<LoadedDriver>> drivers_;
    std::vector<std::unique_ptr<DeviceRecord>> devices_;
    std::uint64_t shutdownRegistrations_ = 0;
    std::function<void(kernel::DeviceObject*)> deleteObserver_;
    std::map<std::uint32_t, std::uint64_t> requestsSent_;  // by control code
};

// The answer of a major function a driver does not handle.
kernel::NtStatus InvalidDeviceRequest(kernel::DeviceObject* device, kernel::Irp* irp);

}  // namespace quill::sim
