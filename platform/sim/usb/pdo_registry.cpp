/*
 * Ties physical device objects to simulated targets in one process-wide table under one mutex. The
 * table shares ownership of a target while it is registered, but TargetOf() returns a plain
 * pointer that does not extend its life.
 */
#include "platform/sim/usb/pdo_registry.h"

#include <map>
#include <mutex>

#include "platform/sim/usb/sim_target.h"

namespace quill::sim::usb {
namespace {
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::map<kernel::DeviceObject*, std::shared_ptr<SimTarget>>& Registry() {
    static std::map<kernel::DeviceObject*, std::shared_ptr<SimTarget>> registry;
    return registry;
}
}  // namespace

void RegisterPdo(kernel::DeviceObject* pdo, std::shared_ptr<SimTarget> target) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry()[pdo] = std::move(target);
}

void UnregisterPdo(kernel::DeviceObject* pdo) {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the mutex is
    // unlocked before this reference is dropped.
    std::shared_ptr<SimTarget> released;  // destroyed outside the lock
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(pdo);
    if (it == Registry().end()) return;
    released = std::move(it->second);
    Registry().erase(it);
}

}  // namespace quill::sim::usb

namespace quill::usb {

UsbTarget* TargetOf(kernel::DeviceObject* physicalDevice) {
    std::lock_guard<std::mutex> guard(sim::usb::RegistryLock());
    auto it = sim::usb::Registry().find(physicalDevice);
    return it == sim::usb::Registry().end() ? nullptr : it->second.get();
}

}  // namespace quill::usb
