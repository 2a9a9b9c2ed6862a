/*
 * Carries out the control side of a simulated USB device: descriptor reads, configuration and
 * interface selection, pipe resets and vendor requests. The public calls that reach the device
 * hold the target's lock throughout and stop early if it is disconnected. A selection looks up the
 * endpoints in the device's own descriptors, lets the device accept or refuse, then closes the old
 * pipes and opens the new ones. An interface can be selected only while a nonzero configuration is
 * set.
 */
#include "platform/sim/usb/pipe_selection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/usb/descriptors.h"

namespace quill::sim::usb {

using namespace quill::kernel;
using quill::usb::PipeObject;
using quill::usb::PipeType;

namespace {
// The interface descriptor of (number, alternate) in a descriptor set and its endpoints.
bool FindAlternate(const std::vector<std::uint8_t>& set, std::uint8_t number,
                   std::uint8_t alternate, quill::usb::InterfaceDescriptor* found,
                   std::vector<quill::usb::EndpointDescriptor>* endpoints) {
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView view;
    bool inside = false;
    while (walker.Next(&view)) {
        quill::usb::InterfaceDescriptor iface;
        if (quill::usb::ParseInterfaceDescriptor(view, &iface)) {
            // The next interface descriptor marks the end of the matching one's endpoints. Leaving
            // here keeps inside true, as does running off the end of the set when the match comes
            // last.
            if (inside) break;
            inside = iface.interfaceNumber == number && iface.alternateSetting == alternate;
            if (inside) *found = iface;
            continue;
        }
        quill::usb::EndpointDescriptor endpoint;
        // No more endpoints are taken than the interface descriptor announces, even if further
        // ones follow it.
        if (inside && endpoints->size() < found->numEndpoints &&
            quill::usb::ParseEndpointDescriptor(view, &endpoint))
            endpoints->push_back(endpoint);
    }
    return inside;
}

// Interface numbers of a descriptor set, each once.
std::vector<std::uint8_t> InterfaceNumbers(const std::vector<std::uint8_t>& set) {
    std::vector<std::uint8_t> numbers;
    quill::usb::DescriptorWalker walker(set.data(), set.size());
    quill::usb::DescriptorView view;
    while (walker.Next(&view)) {
        quill::usb::InterfaceDescriptor iface;
        // Each alternate setting has an interface descriptor with the same number, so without this
        // check an interface with three settings would be listed three times.
        if (quill::usb::ParseInterfaceDescriptor(view, &iface) &&
            std::find(numbers.begin(), numbers.end(), iface.interfaceNumber) == numbers.end())
            numbers.push_back(iface.interfaceNumber);
    }
    return numbers;
}

// Copies up to `length` bytes of a descriptor out.
void CopyOut(const std::vector<std::uint8_t>& descriptor, void* buffer, std::uint32_t length,
             std::uint32_t* returned) {
    // A short buffer gets the front of the descriptor: asking for 9 bytes of a 200-byte set copies
    // 9 and reports 9, not the full size. With a length of 0 the buffer may be null, so nothing is
    // copied.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, descriptor.size()));
    if (n != 0) std::memcpy(buffer, descriptor.data(), n);
    *returned = n;
}
}  // namespace

NtStatus PipeSelection::readDeviceDescriptor(void* buffer, std::uint32_t length,
                                             std::uint32_t* returned) {
    if (returned == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(target_.lock);
    *returned = 0;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    CopyOut(target_.device->deviceDescriptor(), buffer, length, returned);
    return STATUS_SUCCESS;
}

NtStatus PipeSelection::readConfigurationDescriptor(std::uint8_t index, void* buffer,
                                                    std::uint32_t length,
                                                    std::uint32_t* returned) {
    if (returned == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(target_.lock);
    *returned = 0;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    const std::vector<std::uint8_t> set = target_.device->configurationDescriptor(index);
    // An empty set is reported as a failure, not as a successful read of zero bytes.
    if (set.empty()) return STATUS_UNSUCCESSFUL;
    CopyOut(set, buffer, length, returned);
    return STATUS_SUCCESS;
}

// Closes the open pipes of one interface in whatever alternate setting they belong to, or of all
// interfaces when the number is negative. Their queued transfers are cancelled and handed over
// together after the loop.
void PipeSelection::closeInterfaceLocked(int interfaceNumber) {
    FinishedRequests finished;
    for (auto& [key, pipe] : target_.pipes) {
        if (!pipe->open || (interfaceNumber >= 0 && pipe->interfaceNumber != interfaceNumber))
            continue;
        pipe->open = false;
        // With streaming cleared, the next isochronous transfer on the pipe starts at the earliest
        // frame and the pause is not reported to the device as a gap.
        pipe->streaming = false;
        delivery_.finishQueueLocked(*pipe, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED,
                                    finished);
    }
    delivery_.deliverLaterLocked(finished);
}

NtStatus PipeSelection::selectConfiguration(const std::uint8_t* configuration,
                                            std::uint32_t length) {
    std::lock_guard<std::mutex> guard(target_.lock);
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    // A null descriptor means unconfigure: all pipes close and the value returns to 0, whatever
    // the device answers.
    if (configuration == nullptr) {
        closeInterfaceLocked(-1);
        configuration_ = 0;
        target_.device->setConfiguration(0);
        return STATUS_SUCCESS;
    }
    // The length is tested first so that bytes 1 and 5 are known to exist before they are read.
    if (length < quill::usb::kConfigurationDescriptorLength ||
        configuration[1] != quill::usb::kConfigurationDescriptorType)
        return STATUS_INVALID_PARAMETER;
    const std::uint8_t value = configuration[5];
    const std::vector<std::uint8_t> own = target_.device->configurationDescriptor(0);
    // The caller's value must match the device's own first configuration. Zero is refused because
    // configuration_ uses it for the unconfigured state.
    if (own.size() < quill::usb::kConfigurationDescriptorLength || own[5] != value || value == 0)
        return STATUS_INVALID_PARAMETER;
    // The device is asked before anything is closed, so a refusal leaves the current configuration
    // and its pipes running.
    if (!target_.device->setConfiguration(value)) return STATUS_UNSUCCESSFUL;
    closeInterfaceLocked(-1);
    configuration_ = value;
    // Every interface starts in alternate setting 0 with its pipes open.
    for (std::uint8_t number : InterfaceNumbers(own)) {
        quill::usb::InterfaceDescriptor iface;
        std::vector<quill::usb::EndpointDescriptor> endpoints;
        if (!FindAlternate(own, number, 0, &iface, &endpoints)) continue;
        for (const auto& e : endpoints) {
            PipeObject* pipe = target_.pipeForLocked(number, 0, e.endpointAddress);
            // The low two bits of the attributes hold the transfer type: 0x05 gives 1,
            // isochronous, and the synchronisation bits above are dropped.
            pipe->type = static_cast<PipeType>(e.attributes & 3u);
            pipe->maximumPacketSize = e.maxPacketSize;
            pipe->open = true;
        }
    }
    return STATUS_SUCCESS;
}

NtStatus PipeSelection::selectInterface(std::uint8_t interfaceNumber,
                                        std::uint8_t alternateSetting,
                                        quill::usb::InterfaceInfo* info) {
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(target_.lock);
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    if (configuration_ == 0) return STATUS_INVALID_DEVICE_STATE;
    const std::vector<std::uint8_t> own = target_.device->configurationDescriptor(0);
    quill::usb::InterfaceDescriptor iface;
    std::vector<quill::usb::EndpointDescriptor> endpoints;
    if (!FindAlternate(own, interfaceNumber, alternateSetting, &iface, &endpoints))
        return STATUS_INVALID_PARAMETER;
    // Checked before the device hears of the change, since the pipe list in info has limited room.
    if (endpoints.size() > quill::usb::kMaximumPipesPerInterface) return STATUS_NOT_SUPPORTED;
    if (!target_.device->setInterface(interfaceNumber, alternateSetting))
        return STATUS_UNSUCCESSFUL;
    // Selecting the setting that is already active also passes through here, so its queued
    // transfers are cancelled too. Other interfaces keep running.
    closeInterfaceLocked(interfaceNumber);
    *info = quill::usb::InterfaceInfo{};
    info->interfaceNumber = interfaceNumber;
    info->alternateSetting = alternateSetting;
    info->interfaceClass = iface.interfaceClass;
    info->interfaceSubClass = iface.interfaceSubClass;
    info->interfaceProtocol = iface.interfaceProtocol;
    info->numberOfPipes = static_cast<std::uint8_t>(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& e = endpoints[i];
        PipeObject* pipe = target_.pipeForLocked(interfaceNumber, alternateSetting,
                                                 e.endpointAddress);
        pipe->type = static_cast<PipeType>(e.attributes & 3u);
        pipe->maximumPacketSize = e.maxPacketSize;
        pipe->open = true;
        pipe->streaming = false;
        // SetInterface clears an endpoint's Halt feature (USB 2.0, 9.4.5).
        faults_.clearHaltLocked(e.endpointAddress);
        // The pipe object's pointer goes out as the handle, which resetPipe() looks up again
        // before using it.
        info->pipes[i] = {e.maxPacketSize, e.endpointAddress, e.interval, pipe->type, pipe};
    }
    return STATUS_SUCCESS;
}

NtStatus PipeSelection::resetPipe(quill::usb::PipeHandle handle) {
    std::lock_guard<std::mutex> guard(target_.lock);
    PipeObject* pipe = target_.pipeOfLocked(handle);
    if (pipe == nullptr || !pipe->open) return STATUS_INVALID_PARAMETER;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    // An injected failure returns before any change, so queued transfers stay queued and a halt
    // stays set.
    if (faults_.failPipeResetLocked(pipe->address)) return STATUS_UNSUCCESSFUL;
    FinishedRequests finished;
    delivery_.finishQueueLocked(*pipe, STATUS_CANCELLED, quill::usb::USBD_STATUS_CANCELED,
                                finished);
    delivery_.deliverLaterLocked(finished);
    faults_.clearHaltLocked(pipe->address);
    pipe->streaming = false;
    return STATUS_SUCCESS;
}

NtStatus PipeSelection::vendorRequest(const quill::usb::ControlSetup& setup, void* data,
                                      std::uint32_t* transferred) {
    // Only vendor requests addressed to the device pass, in either direction. A null data pointer
    // is accepted when the setup length is 0.
    if (transferred == nullptr || (setup.length != 0 && data == nullptr) ||
        (setup.requestType != quill::usb::kRequestTypeVendorDeviceOut &&
         setup.requestType != quill::usb::kRequestTypeVendorDeviceIn))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(target_.lock);
    *transferred = 0;
    if (!target_.connected) return STATUS_DEVICE_NOT_CONNECTED;
    // The device runs with the target's lock held, so it must not call back into these methods,
    // which would lock the same mutex again. The count it reports is then capped at the setup
    // length: 80 reported for a length of 64 becomes 64.
    if (!target_.device->vendorRequest(setup, static_cast<std::uint8_t*>(data), transferred))
        return STATUS_UNSUCCESSFUL;
    *transferred = std::min<std::uint32_t>(*transferred, setup.length);
    return STATUS_SUCCESS;
}

std::uint8_t PipeSelection::configurationValue() const {
    std::lock_guard<std::mutex> guard(target_.lock);
    return configuration_;
}

}  // namespace quill::sim::usb
