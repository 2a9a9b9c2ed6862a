// The stream's rhythm: the start and stop sequences, and the periods the buffer-switch thread
// runs at each period event — catching up with the kernel driver's period index, time-stamping
// the published position and calling the host's bufferSwitch.
#include "asio/asio_ours.h"
#include "asio/latencies.h"
#include "platform/user/time.h"

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {

constexpr std::uint32_t kPeriodIndexModulus = kAsioPeriodsPerRing;  // indices run 0 to 63

bool Stopped(const SharedRingHeader& header) { return LoadWord(header.stopState) == 1; }

}  // namespace

ASIOError AsioOurs::StartSequence() {
    const std::uint32_t frames = bufferFrames_.load(std::memory_order_acquire);
    {
        user::CriticalSectionHold time(timeLock_);
        bufferIndex_ = 0;
        samplePos_ = 0;
        publishedPos_ = 0;
        driverMs_.store(user::timeGetTime(), std::memory_order_relaxed);
        systemTimeNs_ = std::uint64_t{driverMs_.load(std::memory_order_relaxed)} * 1'000'000;
        driverPeriod_.store(0, std::memory_order_relaxed);
    }
    const bool present = DevicePresent();
    if (present) {
        for (int index = 0; index < kSlotCount; ++index) {
            CDevOne& slot = thread_.Slot(index);
            if (!slot.IsOpen() || !slot.HasBuffers()) continue;
            slot.SilenceSampleBlock();
            slot.SilenceRings();
            slot.SetActive(true);
        }
    }
    const AsioOffsets offsets = RingOffsets(frames, thread_.SampleRate(), StoredLevel());
    {
        user::CriticalSectionHold callback(callbackLock_);
        running_.store(1, std::memory_order_release);
    }
    // The output starts the extra latency into its ring.
    const std::uint32_t lead = offsets.extraLatency * static_cast<std::uint32_t>(thread_.BytesPerSample());
    for (int index = 0; index < kSlotCount; ++index) {
        CDevOne& slot = thread_.Slot(index);
        if (!slot.IsOpen() || !slot.HasBuffers()) continue;
        SharedRingHeader& header = *slot.Header();
        StoreWord(header.outDriverWord, std::uint64_t{0});
        StoreWord(header.outWraps, 0u);
        StoreWord(header.outWriteOffset, lead < LoadWord(header.outRingLength) ? lead : 0u);
    }
    // The priming period runs here, on the caller's thread, before the kernel starts.
    RunPeriod(true);
    for (int index = 0; index < kSlotCount; ++index) {
        CDevOne& slot = thread_.Slot(index);
        if (!slot.IsOpen() || !slot.HasBuffers()) continue;
        SharedRingHeader& header = *slot.Header();
        StoreWord(header.inReadOffset, 0u);
        StoreWord(header.inWraps, 0u);
        StoreWord(header.inDriverWord, std::uint64_t{0});
    }
    if (present) {
        bool started = true;
        for (int index = 0; index < kSlotCount && started; ++index) {
            CDevOne& slot = thread_.Slot(index);
            if (!slot.IsOpen()) continue;
            RequestRecord<kAsioStartRecordBytes> record;
            started = slot.Send(IOCTL_QDRV_ASIO_START, record);
            if (!started) slot.SetActive(false);
        }
        if (started) {
            CDevOne* primary = thread_.Primary();
            RequestRecord<kAsioStartRecordBytes> record;
            record.Put32(8, 1);
            record.Put64(16, WideField(thread_.PeriodEvent()));
            // A primary whose device is gone counts as started: its removal is handled apart.
            if (primary == nullptr || !primary->IsOpen() || primary->Send(IOCTL_QDRV_ASIO_START, record))
                return ASE_OK;
            primary->SetActive(false);
        }
    }
    SendStopRequests();
    stop();
    return ASE_NotPresent;
}

void AsioOurs::StopSequence() {
    {
        user::CriticalSectionHold callback(callbackLock_);
        running_.store(0, std::memory_order_release);
    }
    SendStopRequests();
}

void AsioOurs::SendStopRequests() {
    if (!DevicePresent()) return;
    auto stopSlot = [this](CDevOne& slot, std::uint32_t whole) {
        slot.SetActive(false);
        RequestRecord<kAsioStopRecordBytes> record;
        record.Put32(4, whole);
        slot.Send(IOCTL_QDRV_ASIO_STOP, record);
        // stop() holds no apiLock: a disposeBuffers on another thread may free the block
        // meanwhile, under callbackLock. Under it the header is still there, or gone.
        user::CriticalSectionHold callback(callbackLock_);
        SharedRingHeader* header = slot.Header();
        if (header == nullptr) return;
        for (std::uint32_t* word : {&header->outWriteOffset, &header->outWraps, &header->inReadOffset,
                                    &header->inWraps, &header->stopState, &header->stopAck, &header->spareWord,
                                    &header->drvPeriod, &header->hostPeriod})
            StoreWord(*word, 0u);
        StoreWord(header->outDriverWord, std::uint64_t{0});
        StoreWord(header->inDriverWord, std::uint64_t{0});
    };
    for (int index = 0; index < kSlotCount; ++index) {
        CDevOne& slot = thread_.Slot(index);
        if (slot.IsOpen()) stopSlot(slot, 0);
    }
    if (CDevOne* primary = thread_.Primary()) stopSlot(*primary, 1);
}

std::uint32_t AsioOurs::PrimaryHostPeriod() {
    CDevOne* primary = thread_.Primary();
    if (!DevicePresent() || primary == nullptr || !primary->Active() || primary->Header() == nullptr) return 0;
    return LoadWord(primary->Header()->hostPeriod);
}

bool AsioOurs::AdvanceHostPeriods() {
    bool advanced = false;
    for (int index = 0; index < kSlotCount; ++index) {
        CDevOne& slot = thread_.Slot(index);
        if (!slot.IsOpen() || !slot.Active() || slot.Header() == nullptr) continue;
        std::uint32_t& hostPeriod = slot.Header()->hostPeriod;
        StoreWord(hostPeriod, (LoadWord(hostPeriod) + 1) % kPeriodIndexModulus);
        advanced = true;
    }
    return advanced;
}

void AsioOurs::HandlePeriodEvent() {
    // Blocks are freed only under callbackLock, so the survey holds it too: a period event that
    // races disposeBuffers sees either the blocks or none.
    user::CriticalSectionHold callback(callbackLock_);
    for (;;) {
        int closed = 0, open = 0, stopped = 0;
        for (int index = 0; index < kSlotCount; ++index) {
            CDevOne& slot = thread_.Slot(index);
            SharedRingHeader* header = slot.Header();
            if (!slot.IsOpen() || header == nullptr) {
                ++closed;
                continue;
            }
            ++open;
            if (Stopped(*header)) {
                slot.SilenceSampleBlock();
                StoreWord(header->stopAck, 1u);
                slot.SetActive(false);
                ++stopped;
            } else if (LoadWord(header->hostPeriod) == LoadWord(header->drvPeriod)) {
                return;  // no new period
            } else {
                slot.SetActive(true);
            }
        }
        CDevOne* primary = thread_.Primary();
        if (closed == kSlotCount || stopped == open || primary == nullptr || !primary->IsOpen()) return;

        RequestRecord<kAsioSamplePositionRecordBytes> position;
        position.Put32(4, user::timeGetTime());
        if (!primary->Send(IOCTL_QDRV_ASIO_GET_SAMPLE_POSITION, position)) return;
        driverMs_.store(position.Get32(8), std::memory_order_relaxed);
        driverPeriod_.store(position.Get32(12), std::memory_order_relaxed);

        if (!AdvanceHostPeriods()) return;
        // Catch up: periods the host is more than one behind run without its callback.
        for (;;) {
            const std::uint32_t host = PrimaryHostPeriod();
            const std::uint32_t driver = driverPeriod_.load(std::memory_order_relaxed);
            if (host == driver || (host + 1) % kPeriodIndexModulus == driver) {
                RunPeriod(true);
                break;
            }
            RunPeriod(false);
            if (!AdvanceHostPeriods()) return;
        }
    }
}

void AsioOurs::RunPeriod(bool withCallback) {
    user::CriticalSectionHold callback(callbackLock_);
    if (running_.load(std::memory_order_acquire) == 0 || hostCallbacks_ == nullptr) return;
    const std::uint32_t frames = bufferFrames_.load(std::memory_order_acquire);
    samplePos_ += frames;
    const std::uint64_t now = std::uint64_t{driverMs_.load(std::memory_order_relaxed)} * 1'000'000;
    {
        user::CriticalSectionHold time(timeLock_);
        publishedPos_ = samplePos_;
        const std::uint32_t host = PrimaryHostPeriod();
        const auto rate = static_cast<std::uint64_t>(static_cast<std::uint32_t>(thread_.SampleRate()));
        // Behind the driver, the stamp moves on by whole periods up to the driver's time; a
        // rate of 0 (never answered) has no period length, so the stamp is the driver's time.
        if (host < driverPeriod_.load(std::memory_order_relaxed) && rate != 0) {
            systemTimeNs_ += std::uint64_t{frames} * 1'000'000'000 / rate;
            if (systemTimeNs_ > now) systemTimeNs_ = now;
        } else {
            systemTimeNs_ = now;
        }
    }
    const auto periodBytes = static_cast<std::size_t>(thread_.PeriodBytes());
    const DeviceChannels& devices = thread_.Devices();
    // Slots whose stream runs: open, active, and not stopped by the kernel driver.
    auto copyAll = [&](void (*copy)(const SlotRings&, int)) {
        for (int index = 0; index < kSlotCount; ++index) {
            const CDevOne& slot = thread_.Slot(index);
            const SharedRingHeader* header = slot.Header();
            if (!slot.IsOpen() || !slot.Active() || header == nullptr || Stopped(*header) ||
                LoadWord(header->stopAck) == 1)
                continue;
            copy(slot.Rings(devices.GroupCount(index, Direction::Input), devices.GroupCount(index, Direction::Output),
                            periodBytes),
                 bufferIndex_);
        }
    };
    copyAll(&CopyInputPeriod);
    if (withCallback) hostCallbacks_->bufferSwitch(bufferIndex_, ASIOTrue);
    copyAll(&CopyOutputPeriod);
    bufferIndex_ = 1 - bufferIndex_;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
