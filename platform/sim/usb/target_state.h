// What the parts of a simulated USB target share: its pipes, the requests it allocated and
// their transfer state, the connection and the counters.
//
// One lock, `lock`, guards every member (and every device call, which the bus makes with it
// held); functions named ...Locked expect it held. Client drivers come at IRQL <=
// DISPATCH_LEVEL, the bus side from tests, tools and scheduler events; none of them holds
// the lock when it comes, and completion routines run without it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/sim/scheduler.h"
#include "platform/sim/usb/usb_function.h"
#include "platform/usb/target.h"

namespace quill::usb {
// A pipe of the simulated bus.
struct PipeObject {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t address = 0;
    PipeType type = PipeType::Control;
    std::uint16_t maximumPacketSize = 0;
    bool open = false;
    // Isochronous schedule.
    bool streaming = false;              // a transfer ran since the pipe was opened or reset
    std::uint64_t nextFreeInterval = 0;  // first (micro)frame after the last queued transfer
    std::deque<TransferRequest*> queue;  // pending transfers, oldest first
    // Realtime attribution of gaps: the (micro)frames queued ahead of the bus at the last
    // submission the host kept up with, and after a gap the host caused, the lead it took away
    // (0 once the stream has half of it back).
    std::uint64_t steadyLead = 0;
    std::uint64_t leadToRegain = 0;
    bool pollQueued = false;             // bulk IN: a service event is queued
};
}  // namespace quill::usb

namespace quill::sim {
class Machine;
}

namespace quill::sim::usb {

class SimTarget;

struct TargetStats {
    std::uint64_t isochronousSubmitted = 0;
    std::uint64_t bulkSubmitted = 0;
    std::uint64_t completed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t failed = 0;
};

// The target's bookkeeping of one request it allocated.
struct RequestState {
    // Idle -> Pending (submitted) -> Completing (finished, completion not yet run) -> Idle.
    enum class Phase { Idle, Pending, Completing } phase = Phase::Idle;
    quill::usb::PipeObject* pipe = nullptr;
    std::uint64_t firstInterval = 0;
    std::uint32_t delivered = 0;  // OUT packets already handed to the device
    EventKey dueKey = 0;
    bool failing = false;  // completes with failStatus when due
    quill::usb::UsbdStatus failStatus = quill::usb::USBD_STATUS_SUCCESS;
};

struct TargetState {
    // `owner` is the target these parts make up; events die with it.
    TargetState(Machine& machine, std::enable_shared_from_this<SimTarget>& owner,
                std::shared_ptr<UsbFunction> device, quill::usb::Speed speed);

    // nullptr for a request this target did not allocate.
    RequestState* stateOfLocked(quill::usb::TransferRequest* request);
    // nullptr for a handle this target did not give out.
    quill::usb::PipeObject* pipeOfLocked(quill::usb::PipeHandle handle);
    // The pipe of an endpoint in an alternate setting, made on first use.
    quill::usb::PipeObject* pipeForLocked(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                          std::uint8_t address);
    std::uint64_t now() const;
    std::uint64_t currentIntervalLocked() const;
    // Runs `handler` at `time` unless the target is gone by then; the key cancels it.
    EventKey scheduleLocked(std::uint64_t time, std::function<void()> handler);

    Machine& machine;
    const std::shared_ptr<UsbFunction> device;
    const std::uint64_t intervalUnits;  // 100-ns units per (micro)frame
    mutable std::mutex lock;
    bool connected = true;
    // By (interface, alternate setting, address); a pipe lives as long as the target.
    std::map<std::uint32_t, std::unique_ptr<quill::usb::PipeObject>> pipes;
    std::set<const quill::usb::PipeObject*> pipeSet;
    std::map<quill::usb::TransferRequest*, std::unique_ptr<RequestState>> requests;
    TargetStats stats;

private:
    std::enable_shared_from_this<SimTarget>& owner_;
};

}  // namespace quill::sim::usb
