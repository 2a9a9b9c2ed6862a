// The device link: discovery and opening, buffer creation and release, the rate change and
// closing, all through the control requests of the kernel driver's control devices.
#include "asio/asio_thread.h"
#include "asio/shared_blocks.h"
#include "platform/user/time.h"

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {

constexpr std::uint32_t kDefaultRate = 44100;
// With the pause below, 30 tries bound the wait in ChangeRate to about 3 seconds for each open
// slot, plus the time the queries take.
constexpr int kRateSettleTries = 30;
constexpr std::uint32_t kRateSettlePauseMs = 100;

// A rate query record (IOCTL_QDRV_GET_CURRENT_RATE, GET_SELECTED_RATE, ASIO_GET_SAMPLE_RATE):
// the answer at offset 4, 44100 when the request fails or there is no slot.
std::uint32_t AskRate(const CDevOne* slot, std::uint32_t code) {
    RequestRecord<kRateRecordBytes> record;
    // Filled in beforehand, so a request that succeeds without writing this field still reads as
    // 44100.
    record.Put32(4, kDefaultRate);
    if (slot == nullptr || !slot->Send(code, record)) return kDefaultRate;
    return record.Get32(4);
}

bool SetAsioRate(const CDevOne& slot, std::uint32_t rate, std::uint32_t mode) {
    RequestRecord<kAsioRateRecordBytes> record;
    record.Put32(4, rate);
    record.Put32(8, mode);
    return slot.Send(IOCTL_QDRV_ASIO_SET_SAMPLE_RATE, record);
}

// A temporary handle on a slot's path for one word-sized question; 0 when it does not open
// or the request fails.
std::uint32_t AskWordOnTemporaryHandle(const CDevOne& slot, std::uint32_t code) {
    // The probe is separate from the slot's own handle, so it works before the slot is open
    // (Discover) as well as while it is open (ChangeRate). A result of 0 does not tell a failure
    // from an answer of 0: Discover then skips the slot, and ChangeRate treats it as not active.
    const user::Handle probe = user::CreateFileA(slot.DevicePath(), user::GENERIC_READ | user::GENERIC_WRITE,
                                                 user::OPEN_EXISTING, user::FILE_FLAG_OVERLAPPED);
    if (probe == user::kInvalidHandle) return 0;
    RequestRecord<kWordRecordBytes> record;
    const bool answered = SendRequest(probe, code, record);
    user::CloseHandle(probe);
    return answered ? record.Get32(0) : 0;
}

}  // namespace

// Starting values for a settings request. OpenLink and ReadSettings send a record prepared this
// way, so a field the answer leaves untouched keeps its default.
SettingsRecord DefaultSettings() {
    SettingsRecord settings;
    settings.Put32(kSettingsBufferLevelOffset, 5);
    for (std::size_t offset : {292, 300, 308, 320}) settings.Put32(offset, 1);
    return settings;
}

// The acquire load pairs with the release store in Discover: a thread that sees the index also
// sees the slot's opened handle. The index is -1 while there is no primary slot, which gives null
// here.
CDevOne* CAsioTh::Primary() const {
    const int index = primary_.load(std::memory_order_acquire);
    return index < 0 ? nullptr : const_cast<CDevOne*>(&slots_[static_cast<std::size_t>(index)]);
}

// Takes the first main slot that reports ready and opens, and tries no later one, so a successful
// search leaves one device in the main group. If slot 0 is not ready and slot 1 is, slot 1 becomes
// primary. A failed registration ends the search instead of moving on to the next slot.
bool CAsioTh::Discover() {
    for (int index = 0; index < kMainSlotCount; ++index) {
        CDevOne& slot = Slot(index);
        if (AskWordOnTemporaryHandle(slot, IOCTL_QDRV_GET_DEVICE_READY) == 0) continue;
        if (!slot.Open()) continue;
        primary_.store(index, std::memory_order_release);
        const std::uint32_t rate = AskRate(&slot, IOCTL_QDRV_GET_CURRENT_RATE);
        sampleRate_.store(static_cast<std::int32_t>(rate), std::memory_order_release);
        SetAsioRate(slot, rate, 1);

        RequestRecord<kAsioSampleBytesRecordBytes> sampleBytes;
        sampleBytes.Put32(4, 2);
        bytesPerSample_ = slot.Send(IOCTL_QDRV_ASIO_GET_SAMPLE_BYTES, sampleBytes)
                              ? static_cast<std::int32_t>(sampleBytes.Get32(4))
                              : 2;

        RequestRecord<kChannelCountsRecordBytes> counts;
        const bool counted = slot.Send(IOCTL_QDRV_GET_CHANNEL_COUNTS, counts);
        // Each count is a single byte, outputs before inputs. A failed request gives 0 for both
        // without ending discovery; CreateBuffers then allocates no slot blocks.
        devices_.mainOutputs = counted ? counts.bytes[4] : 0;
        devices_.mainInputs = counted ? counts.bytes[5] : 0;

        if (slot.RegisterClient(notifyEvent_, slotEvents_[static_cast<std::size_t>(index)], ThreadHandle())) {
            devices_.mainDevCount = 1;
            return true;
        }
        // Resetting the primary index makes CloseLink see no registration, so it does not send a
        // second close request. The slot's handle stays open until CloseLink closes it.
        slot.UnregisterClient();
        primary_.store(-1, std::memory_order_release);
        return false;
    }
    return false;
}

bool CAsioTh::OpenLink() {
    devices_.mainDevCount = devices_.extDevCount = 0;
    primary_.store(-1, std::memory_order_release);
    // The order matters: Discover registers the events and the thread's handle with the kernel
    // driver, so both must exist first. The chain stops at the first failure, and CloseLink below
    // undoes whatever was set up.
    bool opened = CreateEvents() && StartThread() && Discover();
    if (opened) {
        CDevOne& primary = *Primary();
        RequestRecord<kHostControllerNameRecordBytes> controller;
        SettingsRecord settings = DefaultSettings();
        // Only the success of these two requests counts here; the name and the settings they
        // return are dropped.
        opened = primary.Send(IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, controller) &&
                 primary.Send(IOCTL_QDRV_GET_SETTINGS, settings);
    }
    if (!opened) {
        CloseLink();
        return false;
    }
    for (int index = 0; index < kSlotCount; ++index) {
        CDevOne& slot = Slot(index);
        // A snapshot taken at set-up. CreateBuffers goes by this flag, not by IsOpen(), so a
        // device removed later still counts as enabled there.
        devices_.openFlags[static_cast<std::size_t>(index)] = slot.IsOpen();
        if (!slot.IsOpen()) continue;
        slot.SetSyncValue(0);
        SetControl(slot);
    }
    return true;
}

// Tells the slot the total device count and the current rate, for example 1 and 44100. Both values
// must be up to date before the call, which is why ChangeRate stores the new rate first. A failed
// request is ignored.
void CAsioTh::SetControl(CDevOne& slot) {
    RequestRecord<kAsioControlRecordBytes> control;
    control.Put32(4, static_cast<std::uint32_t>(devices_.mainDevCount + devices_.extDevCount));
    control.Put32(8, static_cast<std::uint32_t>(SampleRate()));
    slot.Send(IOCTL_QDRV_ASIO_SET_CONTROL, control);
}

void CAsioTh::CloseLink() {
    // Read before the primary index is cleared below, because it decides whether Close sends the
    // unregister request. The unmap argument is false, so no unmap request goes out from here;
    // ReleaseBuffers sends that while the slot is open.
    const bool registered = Primary() != nullptr;
    for (CDevOne& slot : slots_) {
        // A failed open sequence leaves no handle behind either.
        if (slot.IsOpen()) slot.Close(false, registered);
    }
    primary_.store(-1, std::memory_order_release);
    devices_.mainDevCount = devices_.extDevCount = 0;
    // The kernel driver was given the events and the thread handle at registration, so the slots
    // are closed first and these go last.
    StopThread();
    CloseEvents();
    devices_.openFlags = {};
}

bool CAsioTh::QueryBufferSize(BufferSizeAnswer* answer) {
    CDevOne* primary = Primary();
    if (primary == nullptr) return false;
    RequestRecord<kAsioBufferSizeRecordBytes> record;
    if (!primary->Send(IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, record)) return false;
    answer->minimum = static_cast<std::int32_t>(record.Get32(0));
    answer->maximum = static_cast<std::int32_t>(record.Get32(4));
    answer->preferred = static_cast<std::int32_t>(record.Get32(8));
    answer->granularity = static_cast<std::int32_t>(record.Get32(12));
    return true;
}

bool CAsioTh::ReadSettings(SettingsRecord* settings) {
    CDevOne* primary = Primary();
    SettingsRecord record = DefaultSettings();
    if (primary == nullptr || !primary->Send(IOCTL_QDRV_GET_SETTINGS, record)) return false;
    *settings = record;
    return true;
}

bool CAsioTh::CreateBuffers(std::int32_t frames) {
    // Cleared before anything can fail, so the caller finds empty tables after a failure and has
    // to fill them anew after a success.
    tables_.Clear();
    BufferSizeAnswer sizes;
    CDevOne* primary = Primary();
    bool created = DevicePresent() && primary != nullptr && primary->IsOpen() && QueryBufferSize(&sizes) &&
                   SlotCanHold(frames);
    if (created) {
        // Bytes of one channel in one period: 2 bytes per sample and 512 frames give 1024.
        periodBytes_ = bytesPerSample_ * frames;
        // Without this test a device with no channels would fail, since CreateBuffer refuses a
        // channel count of 0 for an enabled slot.
        if (devices_.mainInputs + devices_.mainOutputs > 0) {
            for (int index = 0; index < kMainSlotCount && created; ++index)
                created = Slot(index).CreateBuffer(devices_.openFlags[static_cast<std::size_t>(index)], frames,
                                                   bytesPerSample_, devices_.SlotChannels(index));
        }
        SettingsRecord unused;
        // Neither the answer nor a failure of this request affects the result.
        ReadSettings(&unused);
    }
    // The loop stops at the first slot that fails; this also frees the blocks of the slots that
    // succeeded before it.
    if (!created) ReleaseBuffers();
    return created;
}

void CAsioTh::ReleaseBuffers() {
    tables_.Clear();
    if (!DevicePresent()) return;
    for (CDevOne& slot : slots_) slot.ReleaseBuffers();
}

bool CAsioTh::CanSampleRate(std::uint32_t rate) {
    bool possible = false;
    for (CDevOne& slot : slots_) {
        if (!slot.IsOpen()) continue;
        RequestRecord<kCanSampleRateRecordBytes> record;
        record.Put32(4, rate);
        // The request carries the rate in the same field that holds the answer, so "yes" means the
        // value came back unchanged. One agreeing slot is enough, but every open slot is asked.
        if (slot.Send(IOCTL_QDRV_ASIO_CAN_SAMPLE_RATE, record) && record.Get32(4) == rate) possible = true;
    }
    return possible;
}

std::uint32_t CAsioTh::SelectedRate() {
    return AskRate(Primary(), IOCTL_QDRV_GET_SELECTED_RATE);
}

// Nothing is changed until the rate is known to be possible and no open slot reports wave
// activity. After that, one slot accepting the rate in mode 0 is enough to go on.
bool CAsioTh::ChangeRate(std::uint32_t rate) {
    if (!CanSampleRate(rate)) return false;
    for (CDevOne& slot : slots_)
        if (slot.IsOpen() && AskWordOnTemporaryHandle(slot, IOCTL_QDRV_GET_WAVE_ACTIVE) != 0) return false;
    bool accepted = false;
    for (CDevOne& slot : slots_)
        if (slot.IsOpen() && SetAsioRate(slot, rate, 0)) accepted = true;
    if (!accepted) return false;
    CDevOne* primary = Primary();
    if (primary != nullptr) SetAsioRate(*primary, rate, 1);
    for (CDevOne& slot : slots_) {
        // Polls until the slot reports the new rate. A slot that closes meanwhile ends its wait,
        // and one that never settles does not make the change fail.
        for (int tries = 0; slot.IsOpen() && tries < kRateSettleTries; ++tries) {
            if (AskRate(&slot, IOCTL_QDRV_GET_SELECTED_RATE) == rate) break;
            user::Sleep(kRateSettlePauseMs);
        }
    }
    // The rate is read back, not assumed, so SampleRate() may differ from the requested one; it
    // becomes 44100 if the query fails.
    sampleRate_.store(static_cast<std::int32_t>(AskRate(primary, IOCTL_QDRV_ASIO_GET_SAMPLE_RATE)),
                      std::memory_order_release);
    if (primary != nullptr) SetControl(*primary);
    return true;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
