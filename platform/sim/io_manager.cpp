// The I/O manager's drivers and device objects: loading and unloading drivers (with the
// verifier's account of what an unload left behind), creating, deleting, referencing and
// stacking device objects, and the system's shut-down notifications.
//
// Contract: lock_ guards drivers_, devices_ and every DeviceRecord, the device chains of
// driver objects and the attachments; a driver's routines and the delete observer run
// outside it.
#include "platform/sim/io_manager.h"

#include <algorithm>

#include "platform/sim/io_manager_internal.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"

namespace quill::sim {

using namespace kernel;

namespace {

// Keeps the machine's drivers and device objects in two lists of heap records, so the object
// pointers handed out stay put while the lists grow. A driver is listed before its entry routine
// runs; a device it creates is both recorded here and linked into the driver object's chain, which
// the unload check walks later. Deleting a device takes away its name and its chain link at once,
// but its record goes only with the last reference. lock_ is not recursive, so recordOf,
// driverInfo and driver code are called without holding it.
std::u16string ToView(const UnicodeString* s) {
    if (s == nullptr || s->buffer == nullptr) return {};
    return std::u16string(s->buffer, s->length / sizeof(char16_t));
}

}  // namespace

IoManager::IoManager(Machine& machine) : machine_(machine) {}
IoManager::~IoManager() = default;

// Builds the record first and then runs the entry routine against it, so the routine finds its
// service key and a full dispatch table in place. When the entry fails only the driver record is
// taken out again: the unload routine is not run and the service key stays in the registry.
DriverObject* IoManager::loadDriver(std::u16string_view serviceName, DriverEntryRoutine entry,
                                    NtStatus* status) {
    auto driver = std::make_unique<LoadedDriver>();
    driver->serviceName = std::u16string(serviceName);
    driver->registryPath =
        std::u16string(Registry::kMachineRoot) + u"\\SYSTEM\\CurrentControlSet\\Services\\" +
        driver->serviceName;
    machine_.registry().open(nullptr, driver->registryPath, true, nullptr);
    driver->registryPathString = MakeUnicodeString(driver->registryPath.c_str());
    // callDriver jumps through these slots without a null check, so each needs a routine before
    // the entry runs. A major function the driver leaves alone completes with
    // STATUS_INVALID_DEVICE_REQUEST.
    for (auto& dispatch : driver->object.majorFunction) dispatch = &InvalidDeviceRequest;
    // Taken before the move below empties the unique_ptr; the LoadedDriver itself does not move,
    // so the address stays good.
    DriverObject* object = &driver->object;
    {
        // Held for the insertion only: the entry routine may create devices, and createDevice
        // takes lock_ itself.
        std::lock_guard<std::mutex> guard(lock_);
        drivers_.push_back(std::move(driver));
    }
    const NtStatus result = entry(object, &drivers_.back()->registryPathString);
    if (status) *status = result;
    if (NtSuccess(result)) return object;
    std::lock_guard<std::mutex> guard(lock_);
    // Searched for by address, because lock_ was free while the entry ran and the list may have
    // changed.
    drivers_.erase(std::find_if(drivers_.begin(), drivers_.end(),
                                [object](auto& d) { return &d->object == object; }));
    return nullptr;
}

// Compares addresses and does not read through the argument. The result points into drivers_ and
// is good until that driver is unloaded.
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
    // deleteDevice unlinks a device from this chain, so whatever is still on it after the unload
    // routine was left behind. The loop runs without lock_ because recordOf takes it.
    for (DeviceObject* d = driver->deviceObject; d != nullptr; d = d->nextDevice) {
        DeviceRecord* record = recordOf(d);
        machine_.verifier().report("driver " + name + " unloaded with device " +
                                   (record && !record->name.empty() ? ToUtf8(record->name)
                                                                    : std::string("(unnamed)")) +
                                   " not deleted");
    }
    // Neither the pool nor the reference ledger is asked about one driver; the name in the text
    // tells at which unload a thing was found.
    const std::string when = "at unload of " + name;
    machine_.pool().reportLeaks(when);
    for (const std::string& item : machine_.references().outstanding())
        machine_.verifier().report("left open " + when + ": " + item);
    // The record is erased last, since the loop above still reads the driver object that lives in
    // it.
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

// The record stays in a local unique_ptr until the end, so an early return frees it and leaves
// *device null. An unnamed device skips the name table and can be reached only by pointer.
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
        // Rounds up to the next multiple of 16. With storage at 0x1008, 0x1008 + 15 = 0x1017 and
        // clearing the low four bits gives 0x1010: 8 of the spare bytes are skipped and the
        // extension still fits.
        auto base = reinterpret_cast<std::uintptr_t>(record->extensionStorage.data());
        object.deviceExtension = reinterpret_cast<void*>((base + 15) & ~std::uintptr_t{15});
    }
    object.driverObject = driver;
    object.extensionSize = extensionSize;
    object.deviceType = deviceType;
    object.characteristics = characteristics;
    object.flags = DO_DEVICE_INITIALIZING;
    if (!record->name.empty()) {
        // The name goes in before the record is listed. An open that resolves it in between finds
        // no record and answers STATUS_OBJECT_NAME_NOT_FOUND.
        const NtStatus status = machine_.names().insertDevice(record->name, &object);
        if (!NtSuccess(status)) return status;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // New devices go to the head, so the chain runs from the newest device to the oldest.
    object.nextDevice = driver->deviceObject;
    driver->deviceObject = &object;
    *device = &object;
    devices_.push_back(std::move(record));
    return STATUS_SUCCESS;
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
        // Copied so that the call runs without lock_; an observer may then ask the I/O manager
        // about its devices without a deadlock.
        observer = deleteObserver_;
    }
    if (observer) observer(device);
    // The name goes before the record is marked deleted, so no later open can resolve it.
    machine_.names().removeDevice(device);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // link points at the pointer that leads to the device, be it the driver's head or a
        // neighbour's nextDevice, so one assignment unlinks either case.
        DeviceObject** link = &device->driverObject->deviceObject;
        while (*link != nullptr && *link != device) link = &(*link)->nextDevice;
        if (*link == device) *link = device->nextDevice;
        record->deleted = true;
        record->shutdownRegistered = false;
    }
    // With no reference this frees the device now; with openCount at 1 the record stays until
    // dereferenceDevice brings the count to 0.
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
        // Balances one successful referenceDevice or the count that open took. The device pointer
        // may be dangling once releaseDevice returns.
        --record->openCount;
    }
    releaseDevice(record);
}

NtStatus IoManager::registerShutdown(DeviceObject* device) {
    DeviceRecord* record = recordOf(device);
    if (record == nullptr || record->deleted) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    record->shutdownRegistered = true;
    // Registering again takes a new number, so the device moves to the front of the shut-down
    // order.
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
    // Sorting through reverse iterators gives descending order: registrations 1, 2, 3 are sent as
    // 3, 2, 1. The list is a copy because sendSynchronous runs driver code, which must not happen
    // under lock_.
    std::sort(registered.rbegin(), registered.rend());
    for (auto& [order, device] : registered) {
        Irp irp;
        irp.majorFunction = IRP_MJ_SHUTDOWN;
        sendSynchronous(device, &irp);
    }
    // Counts the requests sent, whatever status the drivers gave them.
    return registered.size();
}

void IoManager::releaseDevice(DeviceRecord* record) {
    std::lock_guard<std::mutex> guard(lock_);
    // Both conditions are needed: a live device with no opens stays, and so does a deleted one
    // that a file still holds.
    if (!record->deleted || record->openCount > 0) return;
    devices_.erase(std::find_if(devices_.begin(), devices_.end(),
                                [record](auto& r) { return r.get() == record; }));
}

std::size_t IoManager::deviceCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(std::count_if(devices_.begin(), devices_.end(),
                                                  [](auto& r) { return !r->deleted; }));
}

// Climbs to the top first, so target may be any device of the stack. With B on A, attaching C to A
// links C above B and returns B, which is the device to pass requests down to and to hand to
// detach.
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

}  // namespace quill::sim
