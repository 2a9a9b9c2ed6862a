/*
 * Looks up and creates the shared records of a target and schedules its events. Lookups go by
 * pointer value alone, so a stale or foreign pointer can be tested without being read.
 */
#include "platform/sim/usb/target_state.h"

#include "platform/sim/machine.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/sim/usb/sim_target.h"

namespace quill::sim::usb {

using quill::usb::PipeObject;

TargetState::TargetState(Machine& simulation, std::enable_shared_from_this<SimTarget>& owner,
                         std::shared_ptr<UsbFunction> function, quill::usb::Speed speed)
    : machine(simulation),
      device(std::move(function)),
      intervalUnits(IntervalUnits(speed)),
      owner_(owner) {}

RequestState* TargetState::stateOfLocked(quill::usb::TransferRequest* request) {
    auto it = requests.find(request);
    return it == requests.end() ? nullptr : it->second.get();
}

PipeObject* TargetState::pipeOfLocked(quill::usb::PipeHandle handle) {
    // Only handles this target gave out are dereferenced.
    if (handle == nullptr || pipeSet.count(handle) == 0) return nullptr;
    return handle;
}

PipeObject* TargetState::pipeForLocked(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                       std::uint8_t address) {
    // Each field has its own 8 bits, so keys can't collide: interface 1, alternate setting 2,
    // address 0x81 gives 0x010281.
    const std::uint32_t key =
        (std::uint32_t{interfaceNumber} << 16) | (std::uint32_t{alternate} << 8) | address;
    auto& slot = pipes[key];
    if (!slot) {
        slot = std::make_unique<PipeObject>();
        slot->interfaceNumber = interfaceNumber;
        slot->alternateSetting = alternate;
        slot->address = address;
        // Makes the handle acceptable to pipeOfLocked(). The new pipe is still closed, with
        // default type and packet size.
        pipeSet.insert(slot.get());
    }
    return slot.get();
}

std::uint64_t TargetState::now() const { return machine.scheduler().now(); }

std::uint64_t TargetState::currentIntervalLocked() const { return now() / intervalUnits; }

EventKey TargetState::scheduleLocked(std::uint64_t time, std::function<void()> handler) {
    // Empty unless a shared_ptr already owns the target, in which case the handler would silently
    // never run.
    std::weak_ptr<SimTarget> alive = owner_.weak_from_this();
    return machine.scheduler().scheduleAt(time, [alive, handler = std::move(handler)] {
        // Holding self keeps the target alive until the handler returns.
        if (auto self = alive.lock()) handler();
    });
}

}  // namespace quill::sim::usb
