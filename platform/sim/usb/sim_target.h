// The USB target of a device on a simulated port: descriptor and selection requests,
// pipes, and the scheduling of isochronous and bulk transfers in virtual time.
//
// Isochronous transfers of one pipe run back to back: a transfer queued while the previous
// one is still running starts right after it; one queued after a gap starts at the next
// (micro)frame, and the device is told how many (micro)frames went without a transfer.
// Each transfer costs one scheduler event at its completion time, when the packets of all
// its (micro)frames are computed at once. OUT packets reach the device in bus-time order
// before any IN packet of the same (micro)frame is produced, so a loopback in the device
// sees what was played.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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

class HostController;

struct TargetStats {
    std::uint64_t isochronousSubmitted = 0;
    std::uint64_t bulkSubmitted = 0;
    std::uint64_t completed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t failed = 0;
};

class SimTarget final : public quill::usb::UsbTarget,
                        public std::enable_shared_from_this<SimTarget> {
public:
    SimTarget(Machine& machine, HostController& controller, std::shared_ptr<UsbFunction> device,
              quill::usb::Speed speed);
    ~SimTarget() override;

    kernel::NtStatus ReadDeviceDescriptor(void* buffer, std::uint32_t length,
                                          std::uint32_t* returned) override;
    kernel::NtStatus ReadConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                 std::uint32_t length,
                                                 std::uint32_t* returned) override;
    kernel::NtStatus SelectConfiguration(const std::uint8_t* configuration,
                                         std::uint32_t length) override;
    kernel::NtStatus SelectInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                     quill::usb::InterfaceInfo* info) override;
    kernel::NtStatus ResetPipe(quill::usb::PipeHandle pipe) override;
    kernel::NtStatus GetPortStatus(std::uint32_t* status) override;
    kernel::NtStatus GetControllerName(char16_t* name, std::uint32_t capacityBytes,
                                       std::uint32_t* nameBytes) override;
    kernel::NtStatus VendorRequest(const quill::usb::ControlSetup& setup, void* data,
                                   std::uint32_t* transferred) override;
    kernel::NtStatus AllocateRequest(std::uint32_t maximumPackets,
                                     quill::usb::TransferRequest** request) override;
    void FreeRequest(quill::usb::TransferRequest* request) override;
    kernel::NtStatus SubmitIsochronous(quill::usb::TransferRequest* request) override;
    kernel::NtStatus SubmitBulk(quill::usb::TransferRequest* request) override;
    bool Cancel(quill::usb::TransferRequest* request) override;
    bool IsDeviceHighSpeed() override;
    std::uint32_t QueryBusTime() override;

    // Bus side.
    void disconnect();
    bool connected() const;
    void failNextTransfers(std::uint8_t endpoint, std::uint32_t count);
    void refuseNextSubmissions(std::uint8_t endpoint, std::uint32_t count);
    void stallEndpoint(std::uint8_t endpoint);
    void bulkInReady(std::uint8_t endpoint);
    TargetStats stats() const;
    std::uint8_t configurationValue() const;

private:
    struct RequestState;
    struct EndpointState {
        std::uint32_t failNext = 0;
        std::uint32_t refuseNext = 0;
        bool halted = false;
    };

    bool passiveCheck(const char* what);
    RequestState* stateOfLocked(quill::usb::TransferRequest* request);
    quill::usb::PipeObject* pipeOfLocked(quill::usb::PipeHandle handle);
    quill::usb::PipeObject* pipeForLocked(std::uint8_t interfaceNumber, std::uint8_t alternate,
                                          std::uint8_t address);
    void closeInterfaceLocked(int interfaceNumber);  // -1: every interface
    std::uint64_t currentIntervalLocked() const;
    void finishLocked(quill::usb::TransferRequest* request, kernel::NtStatus status,
                      quill::usb::UsbdStatus usbdStatus);
    void removeFromPipeLocked(quill::usb::TransferRequest* request);
    kernel::NtStatus validateIsoLocked(quill::usb::TransferRequest* request,
                                       quill::usb::PipeObject* pipe);
    void deliverOutLocked(quill::usb::PipeObject* pipe, std::uint64_t untilInterval);
    void produceInLocked(quill::usb::TransferRequest* request, RequestState* state,
                         std::uint32_t packets);
    void scheduleLocked(std::uint64_t time, void (SimTarget::*handler)(void*), void* argument);
    void runCompletions(std::vector<quill::usb::TransferRequest*>& done);
    // A transfer's due time came: it fails as injected or `complete` finishes it, and its
    // completion runs outside the lock.
    void finishDue(void* request, void (SimTarget::*complete)(quill::usb::TransferRequest*, RequestState*));
    void completeIsoLocked(quill::usb::TransferRequest* request, RequestState* state);
    void completeBulkOutLocked(quill::usb::TransferRequest* request, RequestState* state);
    void onIsoDue(void* request) { finishDue(request, &SimTarget::completeIsoLocked); }
    void onBulkOutDue(void* request) { finishDue(request, &SimTarget::completeBulkOutLocked); }
    void onBulkInPoll(void* pipe);
    void onDeliver(void* request);

    Machine& machine_;
    HostController& controller_;
    std::shared_ptr<UsbFunction> device_;
    const quill::usb::Speed speed_;
    const std::uint64_t intervalUnits_;
    mutable std::mutex lock_;
    bool connected_ = true;
    std::uint8_t configuration_ = 0;
    std::map<int, std::uint8_t> selectedAlternate_;  // by interface number
    std::map<std::uint32_t, std::unique_ptr<quill::usb::PipeObject>> pipes_;
    std::set<const quill::usb::PipeObject*> pipeSet_;
    std::map<std::uint8_t, EndpointState> endpoints_;
    std::map<quill::usb::TransferRequest*, std::unique_ptr<RequestState>> requests_;
    // Requests completed outside a due event (cancel, disconnect), delivered by an event.
    std::vector<quill::usb::TransferRequest*> readyToDeliver_;
    TargetStats stats_;
};

}  // namespace quill::sim::usb
