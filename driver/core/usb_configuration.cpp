/*
 * Takes a USB device from a bare target to a selected configuration with filled pipe records, and
 * back again. ReadDescriptorsAndSelectConfiguration must succeed first, because
 * SelectAlternateSetting searches the descriptor set it leaves behind. ChooseInterfaces acts on
 * the speed flag stored by QueryBusInterface and builds the stream formats that SetUpPipeRecords
 * consults. Each accepted selection stores the bus's description in the interface table, from
 * which the pipe records copy their handles. Unconfigure releases the descriptors and the table's
 * descriptions.
 */
#include "driver/core/usb_configuration.h"

#include <cstring>
#include <new>

#include "platform/kernel/contracts.h"
#include "platform/kernel/pool.h"
#include "platform/usb/descriptors.h"

namespace quill::driver {

using namespace kernel;

namespace {

constexpr std::uint32_t kFirstConfigurationRead = 136;

// Nulls the caller's pointer as well, so a second call finds nothing to free. Unconfigure can
// therefore run twice, or after a start that failed halfway.
template <typename T>
void FreeAndClear(T*& memory) {
    if (memory != nullptr) FreePool(memory);
    memory = nullptr;
}

// Whether the configuration set describes the given interface and alternate setting.
bool HasInterface(const UsbDevice& usb, std::uint8_t interfaceNumber, std::uint8_t alternate) {
    usb::DescriptorWalker walk(usb.selectedConfiguration, usb.selectedLength);
    usb::DescriptorView d;
    while (walk.Next(&d)) {
        usb::InterfaceDescriptor in;
        // Each alternate setting has an interface descriptor of its own, so both numbers must
        // match.
        if (usb::ParseInterfaceDescriptor(d, &in) && in.interfaceNumber == interfaceNumber &&
            in.alternateSetting == alternate)
            return true;
    }
    return false;
}

}  // namespace

void InitializeUsbDevice(UsbDevice& usb, DeviceObject* physicalDevice) {
    usb.format.lock.Initialize();
    usb.lock.Initialize();
    // Starts signalled, so the first waiter passes and later ones block until the holder sets it
    // again.
    usb.configurationLock.Initialize(Event::Type::Synchronization, true);
    usb.targetDevice = physicalDevice;
    usb.target = usb::TargetOf(physicalDevice);
    const struct {
        PipeRecord* record;
        std::uint8_t interfaceNumber;
        std::uint8_t pipeIndex;
    } pipes[] = {{&usb.midiPipeA, kMidiInterface, 0},
                 {&usb.midiPipeB, kMidiInterface, 1},
                 {&usb.playbackPipe, kPlaybackInterface, 0},
                 {&usb.capturePipe, kCaptureInterface, 0}};
    // The two MIDI pipes share an interface and differ only in pipeIndex, which SetUpPipeRecord
    // later uses to pick an entry from that interface's pipe list.
    for (const auto& p : pipes) {
        *p.record = PipeRecord{};
        p.record->interfaceNumber = p.interfaceNumber;
        p.record->pipeIndex = p.pipeIndex;
        p.record->owner = &usb;
    }
}

NtStatus ReadDescriptorsAndSelectConfiguration(UsbDevice& usb) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (usb.target == nullptr) return STATUS_NO_SUCH_DEVICE;
    auto* device = static_cast<std::uint8_t*>(
        AllocatePool(PoolType::NonPagedNx, usb::kDeviceDescriptorLength, kUntagged));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::uint32_t got = 0;
    NtStatus status = usb.target->ReadDeviceDescriptor(device, usb::kDeviceDescriptorLength, &got);
    // A short answer would leave part of the descriptor unread; treat it as a failure.
    if (NtSuccess(status) && got < usb::kDeviceDescriptorLength) status = STATUS_UNSUCCESSFUL;
    if (!NtSuccess(status)) {
        FreePool(device);
        return status;
    }
    // From here the device record owns the buffer. The failure returns below do not free it;
    // Unconfigure does.
    usb.deviceDescriptor = device;
    usb.deviceDescriptorSize = usb::kDeviceDescriptorLength;

    // The first read learns wTotalLength, the second reads the whole set.
    auto* head = static_cast<std::uint8_t*>(
        AllocatePool(PoolType::NonPagedNx, kFirstConfigurationRead, kUntagged));
    if (head == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = usb.target->ReadConfigurationDescriptor(0, head, kFirstConfigurationRead, &got);
    // The total length is the little-endian word at bytes 2 and 3, hence the minimum of four. A
    // shorter answer yields 0, which the length check below turns into a failure.
    const std::uint16_t total = NtSuccess(status) && got >= 4 ? usb::ReadLe16(head + 2) : 0;
    FreePool(head);
    if (!NtSuccess(status)) return status;
    if (total < usb::kConfigurationDescriptorLength) return STATUS_UNSUCCESSFUL;
    auto* set = static_cast<std::uint8_t*>(AllocatePool(PoolType::NonPagedNx, total, kUntagged));
    if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    usb.configurationDescriptor = set;
    usb.configurationSize = total;
    // Keeps the announced length even when the bus returns less: with 200 bytes announced and 180
    // returned, this stays 200 while configurationSize drops to 180.
    usb.configurationRequested = total;
    status = usb.target->ReadConfigurationDescriptor(0, set, total, &got);
    if (!NtSuccess(status)) return status;
    // Only what the bus returned is walked later.
    if (got < total) usb.configurationSize = got;

    status = usb.target->SelectConfiguration(set, usb.configurationSize);
    if (!NtSuccess(status)) return status;
    // An alias of configurationDescriptor, not a second allocation. It is set only after the bus
    // accepts the selection, so a non-null value means the device is configured.
    usb.selectedConfiguration = set;
    usb.selectedLength = usb.configurationSize;
    return STATUS_SUCCESS;
}

void QueryBusInterface(UsbDevice& usb) {
    // A missing target counts as not high speed, and ChooseInterfaces then succeeds without
    // selecting anything.
    usb.format.highSpeed = usb.target != nullptr && usb.target->IsDeviceHighSpeed() ? 1 : 0;
}

NtStatus SelectAlternateSetting(UsbDevice& usb, std::uint8_t interfaceNumber, std::uint8_t alternateSetting) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (interfaceNumber >= kInterfaceTableEntries || usb.target == nullptr) return STATUS_INVALID_PARAMETER;
    if (!HasInterface(usb, interfaceNumber, alternateSetting)) return STATUS_UNSUCCESSFUL;
    // The copy before the selection: a selection closes the old setting's pipes, so once it
    // is made the entry must describe the new ones.
    void* copy = AllocatePool(PoolType::NonPagedNx, sizeof(usb::InterfaceInfo), kUntagged);
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    usb::InterfaceInfo info;
    const NtStatus status = usb.target->SelectInterface(interfaceNumber, alternateSetting, &info);
    // A refused selection leaves the interface where it was, and so its entry.
    if (!NtSuccess(status)) {
        FreePool(copy);
        return status;
    }
    // Never trust a pipe count beyond what the description can hold.
    if (info.numberOfPipes > usb::kMaximumPipesPerInterface) info.numberOfPipes = usb::kMaximumPipesPerInterface;
    // Only the table entry changes here. Pipe records hold copies of the handles, so
    // SetUpPipeRecord has to run again before they show the new setting's pipes.
    InterfaceEntry& entry = usb.interfaces[interfaceNumber];
    FreeAndClear(entry.info);
    entry.info = new (copy) usb::InterfaceInfo(info);
    entry.size = sizeof(usb::InterfaceInfo);
    return STATUS_SUCCESS;
}

NtStatus SetUpPipeRecord(UsbDevice& usb, PipeRecord& record, std::uint8_t interfaceNumber,
                         std::uint8_t alternateSetting) {
    if (interfaceNumber >= kInterfaceTableEntries) return STATUS_INVALID_PARAMETER;
    record.interfaceNumber = interfaceNumber;
    // An existing entry wins and alternateSetting is then ignored. SetUpPipeRecords passes 0 for
    // one MIDI pipe and 1 for the other, yet the second call finds an entry and reads the same
    // setting as the first.
    if (usb.interfaces[interfaceNumber].info == nullptr) {
        const NtStatus status = SelectAlternateSetting(usb, interfaceNumber, alternateSetting);
        if (!NtSuccess(status)) return status;
    }
    const usb::InterfaceInfo& info = *usb.interfaces[interfaceNumber].info;
    // Cleared before the lookup so that no handle of an earlier setting survives. With pipeIndex 1
    // and a setting of one pipe, the record stays empty and the call still succeeds, so users must
    // check the handle.
    record.handle = nullptr;
    record.maximumPacketSize = 0;
    record.endpointAddress = 0;
    record.interval = 0;
    record.type = usb::PipeType::Control;
    if (record.pipeIndex < info.numberOfPipes) {
        const usb::PipeInfo& pipe = info.pipes[record.pipeIndex];
        record.handle = pipe.handle;
        record.maximumPacketSize = pipe.maximumPacketSize;
        record.endpointAddress = pipe.endpointAddress;
        record.interval = pipe.interval;
        record.type = pipe.type;
    }
    return STATUS_SUCCESS;
}

NtStatus SetUpPipeRecords(UsbDevice& usb) {
    NtStatus status = SetUpPipeRecord(usb, usb.midiPipeA, kMidiInterface, 0);
    if (NtSuccess(status)) status = SetUpPipeRecord(usb, usb.midiPipeB, kMidiInterface, 1);
    // The present flags come from the record ChooseInterfaces builds; a direction without formats
    // keeps its empty pipe record. The first failure skips the remaining pipes.
    if (NtSuccess(status) && usb.streamFormats.playback.present != 0)
        status = SetUpPipeRecord(usb, usb.playbackPipe, kPlaybackInterface, 0);
    if (NtSuccess(status) && usb.streamFormats.capture.present != 0)
        status = SetUpPipeRecord(usb, usb.capturePipe, kCaptureInterface, 0);
    return status;
}

NtStatus ChooseInterfaces(UsbDevice& usb, std::uint32_t midiInputMode) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    // Not being at high speed is no error: the rates, stream formats and MIDI setting simply stay
    // as they are.
    if (usb.format.highSpeed == 0) return STATUS_SUCCESS;
    usb.format.deviceRate = kClientRateDefault;
    usb.format.clientRate = kClientRateDefault;
    usb.format.pendingRate = kClientRateDefault;
    BuildStreamFormats(usb.selectedConfiguration, usb.selectedLength, &usb.streamFormats);
    usb.midiInputMode = midiInputMode;
    return SelectAlternateSetting(usb, kMidiInterface, static_cast<std::uint8_t>(midiInputMode));
}

NtStatus ChangeMidiInputMode(UsbDevice& usb, std::uint32_t mode) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (usb.format.highSpeed == 0 || mode == usb.midiInputMode) return STATUS_SUCCESS;
    const NtStatus status = SelectAlternateSetting(usb, kMidiInterface, static_cast<std::uint8_t>(mode));
    // Stored only once the bus has accepted it. Otherwise a retry after a failure would match the
    // equality test above and report success without selecting anything.
    if (NtSuccess(status)) usb.midiInputMode = mode;
    return status;
}

void Unconfigure(UsbDevice& usb) {
    QUILL_IRQL_MAX(kernel::PASSIVE_LEVEL);
    if (usb.configurationDescriptor != nullptr && usb.target != nullptr && usb.selectedConfiguration != nullptr)
        (void)usb.target->SelectConfiguration(nullptr, 0);  // a device that is gone refuses; nothing to undo
    // Dropped before configurationDescriptor is freed below, since both point to the same memory.
    usb.selectedConfiguration = nullptr;
    usb.selectedLength = 0;
    for (InterfaceEntry& entry : usb.interfaces) {
        FreeAndClear(entry.info);
        entry.size = 0;
    }
    FreeAndClear(usb.deviceDescriptor);
    usb.deviceDescriptorSize = 0;
    FreeAndClear(usb.configurationDescriptor);
    usb.configurationSize = 0;
    usb.configurationRequested = 0;
    // The handles belonged to the configuration just closed. pipeIndex and owner stay, so the
    // records can be filled again without another InitializeUsbDevice.
    for (PipeRecord* p : {&usb.midiPipeA, &usb.midiPipeB, &usb.playbackPipe, &usb.capturePipe}) p->handle = nullptr;
}

bool DeviceConnected(UsbDevice& usb) {
    std::uint32_t status = 0;
    // A port query that fails counts as disconnected, as does a missing target.
    return usb.target != nullptr && NtSuccess(usb.target->GetPortStatus(&status)) &&
           (status & usb::USBD_PORT_CONNECTED) != 0;
}

std::uint16_t DeviceRelease(const UsbDevice& usb) {
    usb::DeviceDescriptor d;
    return usb::ParseDeviceDescriptor(usb.deviceDescriptor, usb.deviceDescriptorSize, &d) ? d.bcdDevice : 0;
}

std::uint16_t ProductId(const UsbDevice& usb) {
    usb::DeviceDescriptor d;
    return usb::ParseDeviceDescriptor(usb.deviceDescriptor, usb.deviceDescriptorSize, &d) ? d.idProduct : 0;
}

}  // namespace quill::driver
