// The channel, buffer and latency operations of the driver object.
#include "asio/asio_ours.h"
#include "asio/buffer_request.h"
#include "asio/channel_info.h"
#include "asio/latencies.h"
#include "asio/trace.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// Answers the host's questions about channels, buffer sizes and latencies, and creates the double
// buffers. The query methods gather device facts from thread_ and leave the working out to helpers
// such as ReportBufferSize and ComputeLatencies. createBuffers validates the whole request before
// allocating, then places the host's pointers, and only after that publishes bufferFrames_ and the
// callbacks that streaming and resets rely on. It shares the reset flags with start and
// setSampleRate.
ASIOError AsioOurs::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
    const ASIOError result =
        Store(numInputChannels == nullptr || numOutputChannels == nullptr
                  ? ASE_InvalidParameter
                  : ReportChannels(thread_.Devices(), numInputChannels, numOutputChannels));
    Trace("AsioOurs::getChannels()... %s\n", Outcome(result));
    return result;
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo* info) {
    ASIOError result;
    // A missing device takes precedence over a null pointer, so a host passing null without a
    // device gets ASE_NotPresent.
    if (!DevicePresent()) result = ASE_NotPresent;
    else if (info == nullptr) result = ASE_InvalidParameter;
    else result = FillChannelInfo(thread_.Devices(), thread_.Tables(), thread_.BytesPerSample(), info);
    Store(result);
    Trace("AsioOurs::getChannelInfo()... %s\n", Outcome(result));
    return result;
}

ASIOError AsioOurs::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                  ASIOLong* granularity) {
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
        return Store(ASE_InvalidParameter);
    // An empty answer tells ReportBufferSize that there is no device or that the query failed. The
    // trace then prints zeros rather than the contents of sizes.
    std::optional<BufferSizeAnswer> answer;
    BufferSizeAnswer sizes;
    if (DevicePresent() && thread_.QueryBufferSize(&sizes)) answer = sizes;
    const ASIOError result = Store(ReportBufferSize(answer, minSize, maxSize, preferredSize, granularity));
    Trace("AsioOurs::getBufferSize() : min=%d, max=%d, prefer=%d, granu=%d [%s]\n", answer ? sizes.minimum : 0,
          answer ? sizes.maximum : 0, answer ? sizes.preferred : 0, answer ? sizes.granularity : 0, Outcome(result));
    return result;
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                                  ASIOCallbacks* callbacks) {
    user::CriticalSectionHold api(apiLock_);
    ASIOError result = ASE_OK;
    bool resetRequested;
    {
        user::CriticalSectionHold reset(resetLock_);
        // Copied under the lock and tested after it is released, so resetLock_ is not held during
        // the device queries below.
        resetRequested = resetRequested_;
    }
    BufferSizeAnswer sizes;
    if (!DevicePresent()) {
        result = ASE_NotPresent;
    } else if (bufferFrames_.load(std::memory_order_acquire) != 0 || resetRequested) {
        result = ASE_InvalidMode;
    } else {
        {
            user::CriticalSectionHold reset(resetLock_);
            sizeMismatch_ = false;
            buffersActive_ = true;
        }
        CDevOne* primary = thread_.Primary();
        if (primary == nullptr || !primary->IsOpen() || !thread_.QueryBufferSize(&sizes)) result = ASE_NotPresent;
    }
    if (result == ASE_OK) {
        // A mismatch is not an error here: the flag is set, creation goes on and the host may
        // still get ASE_OK. The following start then finds ResetPending true, asks the host to
        // reset and returns ASE_InvalidMode.
        const SizeCheck check = CheckBufferSize(bufferSize, sizes);
        if (check == SizeCheck::Invalid) {
            result = ASE_InvalidParameter;
        } else if (check == SizeCheck::Mismatch) {
            user::CriticalSectionHold reset(resetLock_);
            sizeMismatch_ = true;
        }
    }
    // The host's list is checked whole before anything is made: counts and channel numbers.
    if (result == ASE_OK && (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr)))
        result = ASE_InvalidParameter;
    // Runs before CreateBuffers, so a bad entry in the list is refused without anything to undo.
    if (result == ASE_OK) result = CheckBufferRequest(bufferInfos, numChannels, thread_.Devices());
    // Any failure to create the blocks reaches the host as ASE_NoMemory.
    if (result == ASE_OK && !thread_.CreateBuffers(bufferSize)) result = ASE_NoMemory;
    if (result == ASE_OK) {
        SampleBlockStarts starts{};
        // The block starts are collected only after CreateBuffers has succeeded, and
        // PlaceHostBuffers uses them with the period size in bytes to fill in the host's list.
        for (int index = 0; index < kSlotCount; ++index)
            starts[static_cast<std::size_t>(index)] = thread_.Slot(index).SampleStart();
        PlaceHostBuffers(bufferInfos, numChannels, thread_.Devices(), starts,
                         static_cast<std::size_t>(thread_.PeriodBytes()), thread_.Tables());
        // From here on NeedsBuffers lets start and stop through, so the store comes after the
        // buffers are placed.
        bufferFrames_.store(static_cast<std::uint32_t>(bufferSize), std::memory_order_release);
        SettingsRecord settings;
        // Refreshes the buffer level that getLatencies uses. If the read fails, the previous level
        // stays.
        if (thread_.ReadSettings(&settings)) KeepSettings(settings);
        user::CriticalSectionHold callback(callbackLock_);
        // Only the pointer is kept, so the host's callback structure must stay valid until
        // disposeBuffers clears it.
        hostCallbacks_ = callbacks;
    } else {
        user::CriticalSectionHold reset(resetLock_);
        buffersActive_ = false;
        rateChangedWithBuffers_ = false;
    }
    Store(result);
    Trace("AsioOurs::createBuffers() : ch=%d, size=%d... %s\n", static_cast<int>(numChannels),
          static_cast<int>(bufferSize), Outcome(result));
    return result;
}

ASIOError AsioOurs::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
    ASIOError result = ASE_NotPresent;
    if (!DevicePresent()) {
        // Without a device, whichever outputs were supplied are set to zero and the call still
        // returns ASE_NotPresent.
        if (inputLatency != nullptr) *inputLatency = 0;
        if (outputLatency != nullptr) *outputLatency = 0;
    } else if (inputLatency == nullptr || outputLatency == nullptr) {
        result = ASE_InvalidParameter;
    } else {
        // Neither request's success decides anything: a failed one leaves its record's zeros.
        CDevOne* primary = thread_.Primary();
        RequestRecord<kAsioLatenciesRecordBytes> latencies;
        RequestRecord<kAsioBufferSizeRecordBytes> sizes;
        if (primary != nullptr) {
            primary->Send(IOCTL_QDRV_ASIO_GET_LATENCIES, latencies);
            primary->Send(IOCTL_QDRV_ASIO_GET_BUFFER_SIZE, sizes);
        }
        const KernelLatencies kernel{static_cast<std::int32_t>(latencies.Get32(4)),
                                     static_cast<std::int32_t>(latencies.Get32(8))};
        // Buffers are not required: before createBuffers the frame count passed on is 0, and the
        // size from the kernel's record goes along with it.
        const LatencyInputs in{bufferFrames_.load(std::memory_order_acquire), static_cast<std::int32_t>(sizes.Get32(8)),
                               thread_.SampleRate(), StoredLevel()};
        ComputeLatencies(kernel, in, inputLatency, outputLatency);
        result = ASE_OK;
    }
    Store(result);
    Trace("AsioOurs::getLatencies()... %s\n", Outcome(result));
    return result;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
