/*
 * Manages what is plugged into a simulated USB controller's ports and forwards requests to the
 * target behind each port. Connecting pairs a device with a new target, disconnecting ends the
 * target's traffic but leaves both in place, and releasing empties the port. Forwarding calls copy
 * the shared target pointer under the port's lock and use it after unlocking, so a concurrent
 * release cannot destroy the target in mid-call. On an empty port they do nothing.
 */
#include "platform/sim/usb/host_controller.h"

#include "platform/sim/machine.h"
#include "platform/sim/usb/sim_target.h"

namespace quill::sim::usb {

bool Port::connect(std::shared_ptr<UsbFunction> device) {
    if (!device) return false;
    std::shared_ptr<SimTarget> target;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A device that was disconnected but not released still holds the port, so connecting
        // another fails until release().
        if (device_) return false;
        // A high-speed device on a full-speed controller runs at full speed, and the reverse.
        const quill::usb::Speed speed = device->maximumSpeed() == quill::usb::Speed::High &&
                                                controller_.speed() == quill::usb::Speed::High
                                            ? quill::usb::Speed::High
                                            : quill::usb::Speed::Full;
        device_ = device;
        target_ = std::make_shared<SimTarget>(controller_.machine(), controller_, device, speed);
    }
    // The port's lock is free again here, because a device that calls back into the port would
    // otherwise lock the same mutex twice.
    device->attached(this);
    return true;
}

void Port::disconnect() {
    std::shared_ptr<SimTarget> target = this->target();
    if (target) target->disconnect();
}

void Port::release() {
    std::shared_ptr<UsbFunction> device;
    std::shared_ptr<SimTarget> target;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Both pointers leave under one lock, so no other thread sees a device without its target.
        device = std::move(device_);
        target = std::move(target_);
    }
    if (target) target->disconnect();
    if (device) device->attached(nullptr);
}

bool Port::occupied() const {
    std::lock_guard<std::mutex> guard(lock_);
    return device_ != nullptr;
}

bool Port::connected() const {
    std::shared_ptr<SimTarget> target = this->target();
    return target && target->connected();
}

quill::usb::Speed Port::speed() const {
    std::shared_ptr<SimTarget> target = this->target();
    // An empty port also reports full speed.
    return target && target->IsDeviceHighSpeed() ? quill::usb::Speed::High
                                                 : quill::usb::Speed::Full;
}

std::shared_ptr<UsbFunction> Port::device() const {
    std::lock_guard<std::mutex> guard(lock_);
    return device_;
}

std::shared_ptr<SimTarget> Port::target() const {
    std::lock_guard<std::mutex> guard(lock_);
    return target_;
}

void Port::failNextTransfers(std::uint8_t endpoint, std::uint32_t count) {
    if (auto target = this->target()) target->failNextTransfers(endpoint, count);
}

void Port::refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count) {
    if (auto target = this->target()) target->refuseNextSubmissions(endpoint, count);
}

void Port::failNextPipeResets(std::uint8_t endpoint, std::uint32_t count) {
    if (auto target = this->target()) target->failNextPipeResets(endpoint, count);
}

void Port::stallEndpoint(std::uint8_t endpoint) {
    if (auto target = this->target()) target->stallEndpoint(endpoint);
}

void Port::bulkInReady(std::uint8_t endpoint) {
    // Devices call this from inside the bus's own calls, so it only queues an event.
    std::weak_ptr<SimTarget> weak = target();
    Scheduler& scheduler = controller_.machine().scheduler();
    // The event holds a weak pointer, so it does not keep a released target alive and does nothing
    // if the target is gone when it runs.
    scheduler.scheduleAt(scheduler.now(), [weak, endpoint] {
        if (auto target = weak.lock()) target->bulkInReady(endpoint);
    });
}

HostController::HostController(Machine& machine, HostControllerOptions options)
    : machine_(machine), options_(std::move(options)) {
    for (int i = 0; i < kPortCount; ++i) ports_[static_cast<std::size_t>(i)] = std::make_unique<Port>(*this, i);
}

HostController::~HostController() {
    // Releasing here takes the port pointer back from each device before the ports themselves are
    // destroyed.
    for (auto& port : ports_) port->release();
}

Port* HostController::port(int index) {
    if (index < 0 || index >= kPortCount) return nullptr;
    return ports_[static_cast<std::size_t>(index)].get();
}

std::u16string HostController::name() const { return options_.name; }

void HostController::refuseControllerName(bool refuse) {
    std::lock_guard<std::mutex> guard(lock_);
    refuseName_ = refuse;
}

bool HostController::controllerNameRefused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return refuseName_;
}

std::uint32_t HostController::frameNumber() const {
    // Division rounds down: at 25,000 units the frame is 2. The cast keeps the low 32 bits, so the
    // number wraps.
    return static_cast<std::uint32_t>(machine_.scheduler().now() / kFrameUnits);
}

}  // namespace quill::sim::usb
