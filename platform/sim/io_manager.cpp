#include "platform/sim/io_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sim/irql_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"

namespace quill::sim {

using namespace kernel;

struct IoManager::DeviceRecord {
    DeviceObject object;
    std::vector<std::uint8_t> extensionStorage;
    std::u16string name;
    int openCount = 0;
    bool deleted = false;
    bool shutdownRegistered = false;
    std::uint64_t shutdownOrder = 0;
};

namespace {

std::u16string ToView(const UnicodeString* s) {
    if (s == nullptr || s->buffer == nullptr) return {};
    return std::u16string(s->buffer, s->length / sizeof(char16_t));
}

// Four poison bytes in a row in what a request returned are memory the driver never wrote.
bool ReturnsPoison(const std::uint8_t* data, std::size_t length) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        run = data[i] == kSystemBufferPoison ? run + 1 : 0;
        if (run == 4) return true;
    }
    return false;
}

std::string StatusText(NtStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace

NtStatus InvalidDeviceRequest(DeviceObject*, Irp* irp) {
    irp->ioStatus.status = STATUS_INVALID_DEVICE_REQUEST;
    irp->ioStatus.information = 0;
    CompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

IoManager::IoManager(Machine& machine) : machine_(machine) {}
IoManager::~IoManager() = default;

DriverObject* IoManager::loadDriver(std::u16string_view serviceName, DriverEntryRoutine entry,
                                    NtStatus* status) {
    auto driver = std::make_unique<LoadedDriver>();
    driver->serviceName = std::u16string(serviceName);
    driver->registryPath =
        std::u16string(Registry::kMachineRoot) + u"\\SYSTEM\\CurrentControlSet\\Services\\" +
        driver->serviceName;
    machine_.registry().open(nullptr, driver->registryPath, true, nullptr);
    driver->registryPathString = MakeUnicodeString(driver->registryPath.c_str());
    for (auto& dispatch : driver->object.majorFunction) dispatch = &InvalidDeviceRequest;
    DriverObject* object = &driver->object;
    {
        std::lock_guard<std::mutex> guard(lock_);
        drivers_.push_back(std::move(driver));
    }
    const NtStatus result = entry(object, &drivers_.back()->registryPathString);
    if (status) *status = result;
    if (NtSuccess(result)) return object;
    std::lock_guard<std::mutex> guard(lock_);
    drivers_.erase(std::find_if(drivers_.begin(), drivers_.end(),
                                [object](auto& d) { return &d->object == object; }));
    return nullptr;
}

const LoadedDriver* IoManager::driverInfo(const DriverObject* driver) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& d : drivers_)
        if (&d->object == driver) return d.get();
    return nullptr;
}

void IoManager::unloadDriver(DriverObject* driver) {
    const LoadedDriver* info = driverInfo(driver);
    if (info == nullptr) {
        machine_.verifier().report("unload of a driver that is not loaded");
        return;
    }
    const std::string name = ToUtf8(info->serviceName);
    if (driver->driverUnload != nullptr) driver->driverUnload(driver);
    for (DeviceObject* d = driver->deviceObject; d != nullptr; d = d->nextDevice) {
        DeviceRecord* record = recordOf(d);
        machine_.verifier().report("driver " + name + " unloaded with device " +
                                   (record && !record->name.empty() ? ToUtf8(record->name)
                                                                    : std::string("(unnamed)")) +
                                   " not deleted");
    }
    const std::string when = "at unload of " + name;
    machine_.pool().reportLeaks(when);
    for (const std::string& item : machine_.references().outstanding())
        machine_.verifier().report("left open " + when + ": " + item);
    std::lock_guard<std::mutex> guard(lock_);
    drivers_.erase(std::find_if(drivers_.begin(), drivers_.end(),
                                [driver](auto& d) { return &d->object == driver; }));
}

IoManager::DeviceRecord* IoManager::recordOf(const DeviceObject* device) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& r : devices_)
        if (&r->object == device) return r.get();
    return nullptr;
}

NtStatus IoManager::createDevice(DriverObject* driver, std::uint32_t extensionSize,
                                 const UnicodeString* name, std::uint32_t deviceType,
                                 std::uint32_t characteristics, DeviceObject** device) {
    *device = nullptr;
    if (driver == nullptr) return STATUS_INVALID_PARAMETER;
    auto record = std::make_unique<DeviceRecord>();
    record->name = ToView(name);
    // 16 spare bytes keep the extension 16-byte aligned whatever the vector's alignment.
    record->extensionStorage.assign(extensionSize + 16, 0);
    DeviceObject& object = record->object;
    if (extensionSize != 0) {
        auto base = reinterpret_cast<std::uintptr_t>(record->extensionStorage.data());
        object.deviceExtension = reinterpret_cast<void*>((base + 15) & ~std::uintptr_t{15});
    }
    object.driverObject = driver;
    object.extensionSize = extensionSize;
    object.deviceType = deviceType;
    object.characteristics = characteristics;
    object.flags = DO_DEVICE_INITIALIZING;
    if (!record->name.empty()) {
        const NtStatus status = machine_.names().insertDevice(record->name, &object);
        if (!NtSuccess(status)) return status;
    }
    std::lock_guard<std::mutex> guard(lock_);
    object.nextDevice = driver->deviceObject;
    driver->deviceObject = &object;
    *device = &object;
    devices_.push_back(std::move(record));
    return STATUS_SUCCESS;
}

std::uint64_t IoManager::requestsSent(std::uint32_t code) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = requestsSent_.find(code);
    return found == requestsSent_.end() ? 0 : found->second;
}

void IoManager::onDeleteDevice(std::function<void(DeviceObject*)> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    deleteObserver_ = std::move(observer);
}

void IoManager::deleteDevice(DeviceObject* device) {
    DeviceRecord* record = recordOf(device);
    if (record == nullptr || record->deleted) {
        machine_.verifier().report("DeleteDevice of a device object that does not exist");
        return;
    }
    std::function<void(DeviceObject*)> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observer = deleteObserver_;
    }
    if (observer) observer(device);
    machine_.names().removeDevice(device);
    {
        std::lock_guard<std::mutex> guard(lock_);
        DeviceObject** link = &device->driverObject->deviceObject;
        while (*link != nullptr && *link != device) link = &(*link)->nextDevice;
        if (*link == device) *link = device->nextDevice;
        record->deleted = true;
        record->shutdownRegistered = false;
    }
    releaseDevice(record);
}

bool IoManager::referenceDevice(DeviceObject* device) {
    DeviceRecord* record = recordOf(device);
    std::lock_guard<std::mutex> guard(lock_);
    if (record == nullptr || record->deleted) return false;
    ++record->openCount;
    return true;
}

void IoManager::dereferenceDevice(DeviceObject* device) {
    DeviceRecord* record = recordOf(device);
    if (record == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        --record->openCount;
    }
    releaseDevice(record);
}

NtStatus IoManager::registerShutdown(DeviceObject* device) {
    DeviceRecord* record = recordOf(device);
    if (record == nullptr || record->deleted) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    record->shutdownRegistered = true;
    record->shutdownOrder = ++shutdownRegistrations_;
    return STATUS_SUCCESS;
}

std::size_t IoManager::shutdownSystem() {
    std::vector<std::pair<std::uint64_t, DeviceObject*>> registered;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& r : devices_)
            if (r->shutdownRegistered && !r->deleted) registered.emplace_back(r->shutdownOrder, &r->object);
    }
    std::sort(registered.rbegin(), registered.rend());
    for (auto& [order, device] : registered) {
        Irp irp;
        irp.majorFunction = IRP_MJ_SHUTDOWN;
        sendSynchronous(device, &irp);
    }
    return registered.size();
}

void IoManager::releaseDevice(DeviceRecord* record) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!record->deleted || record->openCount > 0) return;
    devices_.erase(std::find_if(devices_.begin(), devices_.end(),
                                [record](auto& r) { return r.get() == record; }));
}

std::size_t IoManager::deviceCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(std::count_if(devices_.begin(), devices_.end(),
                                                  [](auto& r) { return !r->deleted; }));
}

DeviceObject* IoManager::attach(DeviceObject* source, DeviceObject* target) {
    std::lock_guard<std::mutex> guard(lock_);
    DeviceObject* top = target;
    while (top->attachedDevice != nullptr) top = top->attachedDevice;
    top->attachedDevice = source;
    return top;
}

void IoManager::detach(DeviceObject* lower) {
    std::lock_guard<std::mutex> guard(lock_);
    lower->attachedDevice = nullptr;
}

NtStatus IoManager::callDriver(DeviceObject* device, Irp* irp) {
    if (device == nullptr || irp->majorFunction >= kMajorFunctionCount) return STATUS_INVALID_PARAMETER;
    DispatchRoutine dispatch = device->driverObject->majorFunction[irp->majorFunction];
    return dispatch(device, irp);
}

void IoManager::markPending(Irp* irp) { irp->pendingReturned = true; }

void IoManager::completeRequest(Irp* irp) {
    if (irp->completed) {
        machine_.verifier().report("request completed twice");
        return;
    }
    irp->completed = true;
    if (irp->backend != nullptr) static_cast<Event*>(irp->backend)->Set();
}

NtStatus IoManager::sendSynchronous(DeviceObject* device, Irp* irp) {
    Event done;
    done.Initialize(Event::Type::Notification, false);
    irp->backend = &done;
    irp->completed = false;
    const NtStatus returned = callDriver(device, irp);
    if (returned == STATUS_PENDING) {
        if (!irp->pendingReturned)
            machine_.verifier().report("dispatch returned STATUS_PENDING without marking the request pending");
        const NtStatus waited = WaitForSingleObject(&done);
        if (waited != STATUS_WAIT_0) {
            // The machine ended the wait; the request cannot be finished any more.
            irp->backend = nullptr;
            return waited;
        }
    } else if (!irp->completed) {
        machine_.verifier().report("dispatch of major function " + std::to_string(irp->majorFunction) +
                                   " returned " + StatusText(returned) + " without completing the request");
        irp->backend = nullptr;
        return returned;
    } else if (returned != irp->ioStatus.status) {
        machine_.verifier().report("dispatch returned " + StatusText(returned) +
                                   " but completed the request with " +
                                   StatusText(irp->ioStatus.status));
    }
    irp->backend = nullptr;
    return irp->ioStatus.status;
}

NtStatus IoManager::forwardSynchronously(DeviceObject* lower, Irp* irp) {
    void* const sender = irp->backend;
    const bool senderPending = irp->pendingReturned;
    irp->pendingReturned = false;
    const NtStatus status = sendSynchronous(lower, irp);
    irp->backend = sender;
    irp->completed = false;
    irp->pendingReturned = senderPending;
    return status;
}

NtStatus IoManager::open(Process& process, std::u16string_view path, Handle* handle) {
    *handle = 0;
    if (process.terminated()) return STATUS_PROCESS_IS_TERMINATING;
    constexpr std::u16string_view kWin32Prefix = u"\\\\.\\";
    if (path.substr(0, kWin32Prefix.size()) != kWin32Prefix || path.size() == kWin32Prefix.size())
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string name = u"\\DosDevices\\" + std::u16string(path.substr(kWin32Prefix.size()));
    DeviceObject* device = machine_.names().resolve(name);
    DeviceRecord* record = device ? recordOf(device) : nullptr;
    if (record == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    auto file = std::make_shared<OpenFile>();
    file->file.deviceObject = device;
    file->is32Bit = process.is32Bit();
    Irp irp;
    irp.majorFunction = IRP_MJ_CREATE;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file->file;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++record->openCount;  // the create request itself holds the device
    }
    NtStatus status;
    {
        ProcessScope scope(process);
        status = sendSynchronous(device, &irp);
    }
    if (!NtSuccess(status)) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            --record->openCount;
        }
        releaseDevice(record);
        return status;
    }
    *handle = process.insertFile(file);
    if (*handle == 0) {
        // Killed while the driver opened it: nobody can close it, so close it now.
        sendClose(process, *file);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

NtStatus IoManager::deviceControl(Process& process, Handle handle, std::uint32_t code,
                                  const void* input, std::uint32_t inputLength, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
    if (returned) *returned = 0;
    if (process.terminated()) return STATUS_PROCESS_IS_TERMINATING;
    std::shared_ptr<OpenFile> file = process.lookupFile(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))
        return STATUS_ACCESS_VIOLATION;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (file->handleClosed) return STATUS_INVALID_HANDLE;  // closed since the lookup
        ++requestsSent_[code];
        ++file->requestsInFlight;
    }
    // A handle closed by another thread meanwhile closes the file once this request is back.
    struct InFlight {
        IoManager& io;
        Process& process;
        OpenFile& file;
        ~InFlight() { io.endRequest(process, file); }
    } inFlight{*this, process, *file};

    // Buffered: one system buffer of the larger length, input copied in, output copied back.
    // Direct: the input in a system buffer, the output reached in place. Neither: both in place.
    // Like pool on the real system, the part of a buffered system buffer beyond the input
    // holds old contents; the poison marks it, so that returning it is seen.
    const std::uint32_t method = ControlCodeMethod(code);
    std::vector<std::uint8_t> system;
    if (method == METHOD_BUFFERED)
        system.resize(std::max(inputLength, outputLength), kSystemBufferPoison);
    else if (method != METHOD_NEITHER)
        system.resize(inputLength);
    if (inputLength != 0 && !system.empty()) std::memcpy(system.data(), input, inputLength);
    Irp irp;
    irp.majorFunction = IRP_MJ_DEVICE_CONTROL;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file->file;
    irp.systemBuffer = system.empty() ? nullptr : system.data();
    if (method != METHOD_BUFFERED) irp.userBuffer = output;
    irp.parameters.deviceIoControl.inputBufferLength = inputLength;
    irp.parameters.deviceIoControl.outputBufferLength = outputLength;
    irp.parameters.deviceIoControl.ioControlCode = code;
    if (method == METHOD_NEITHER) irp.parameters.deviceIoControl.type3InputBuffer = const_cast<void*>(input);
    NtStatus status;
    {
        ProcessScope scope(process);
        status = sendSynchronous(file->file.deviceObject, &irp);
    }
    if (!irp.completed) return status;
    std::size_t information = irp.ioStatus.information;
    if (information > outputLength) {
        machine_.verifier().report("device control " + StatusText(static_cast<NtStatus>(code)) +
                                   " returned " + std::to_string(information) +
                                   " bytes for an output buffer of " + std::to_string(outputLength));
        information = outputLength;
    }
    // Errors return no data; success and warnings return the information bytes.
    if (status < 0 && static_cast<std::uint32_t>(status) >= 0xC0000000u) information = 0;
    if (information > inputLength && method == METHOD_BUFFERED &&
        ReturnsPoison(system.data() + inputLength, information - inputLength))
        machine_.verifier().report("device control " + StatusText(static_cast<NtStatus>(code)) + " returned " +
                                   std::to_string(information) + " bytes, beyond the " + std::to_string(inputLength) +
                                   " input bytes some the driver never wrote");
    if (information != 0 && method == METHOD_BUFFERED) std::memcpy(output, system.data(), information);
    if (returned) *returned = static_cast<std::uint32_t>(information);
    return status;
}

NtStatus IoManager::close(Process& process, Handle handle) {
    std::shared_ptr<OpenFile> file = process.removeFile(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(lock_);
        file->handleClosed = true;
        // The last request in flight sends the close; it holds the file until then.
        if (file->requestsInFlight > 0) return STATUS_SUCCESS;
    }
    sendClose(process, *file);
    return STATUS_SUCCESS;
}

void IoManager::endRequest(Process& process, OpenFile& file) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--file.requestsInFlight > 0 || !file.handleClosed) return;
    }
    sendClose(process, file);
}

void IoManager::sendClose(Process& process, OpenFile& file) {
    DeviceObject* device = file.file.deviceObject;
    Irp irp;
    irp.majorFunction = IRP_MJ_CLOSE;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file.file;
    {
        ProcessScope scope(process);
        sendSynchronous(device, &irp);
    }
    DeviceRecord* record = recordOf(device);
    if (record != nullptr) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            --record->openCount;
        }
        releaseDevice(record);
    }
}

}  // namespace quill::sim
