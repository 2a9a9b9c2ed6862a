// The USB target of a device on a simulated port: the facade through which client drivers
// (the platform's UsbTarget interface) and the rest of the simulation reach the bus's parts.
//
// The parts share one lock and the state in TargetState: PipeSelection (descriptors,
// selection, pipe resets, vendor requests), IsoScheduler (isochronous transfers in virtual
// time), BulkEndpoints (bulk transfers), FaultInjector (injected failures, stalls,
// disconnection); every transfer they end reaches its completion routine through
// CompletionDelivery. The descriptor and selection requests are checked to come at
// PASSIVE_LEVEL; transfers may be submitted and cancelled at IRQL <= DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sim/usb/bulk_endpoints.h"
#include "platform/sim/usb/completion_delivery.h"
#include "platform/sim/usb/fault_injector.h"
#include "platform/sim/usb/iso_scheduler.h"
#include "platform/sim/usb/pipe_selection.h"
#include "platform/sim/usb/target_state.h"
#include "platform/sim/usb/usb_function.h"
#include "platform/usb/target.h"

namespace quill::sim {
class Machine;
}

namespace quill::sim::usb {

class HostController;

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
    void failNextPipeResets(std::uint8_t endpoint, std::uint32_t count);
    void stallEndpoint(std::uint8_t endpoint);
    void bulkInReady(std::uint8_t endpoint);
    TargetStats stats() const;
    std::uint8_t configurationValue() const;

private:
    bool passiveCheck(const char* what);

    HostController& controller_;
    const quill::usb::Speed speed_;
    TargetState state_;
    CompletionDelivery delivery_;
    FaultInjector faults_;
    PipeSelection selection_;
    IsoScheduler isochronous_;
    BulkEndpoints bulk_;
};

}  // namespace quill::sim::usb
