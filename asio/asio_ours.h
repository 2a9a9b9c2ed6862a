// AsioOurs: the driver object a host creates — IASIO over the device link, the buffer-switch
// thread and the reset protocol towards the host. AsioOursBase holds what needs no device.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/asio_contract.h"
#include "asio/asio_thread.h"
#include "asio/build_variant.h"
#include "asio/com_object.h"
#include "platform/user/critical_section.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

class AsioOursBase : public IASIO, public CUnknown {
public:
    AsioOursBase(const char* name, com::IUnknown* outer) : CUnknown(name, outer) {}

    // IUnknown goes to the owning unknown.
    HRESULT QUILL_COM_CALL QueryInterface(const Guid& iid, void** object) override {
        return GetOwner()->QueryInterface(iid, object);
    }
    ULONG QUILL_COM_CALL AddRef() override { return GetOwner()->AddRef(); }
    ULONG QUILL_COM_CALL Release() override { return GetOwner()->Release(); }

    void QUILL_ASIO_CALL getDriverName(char* name) override;
    ASIOLong QUILL_ASIO_CALL getDriverVersion() override { return 1; }
    void QUILL_ASIO_CALL getErrorMessage(char* string) override;
    ASIOError QUILL_ASIO_CALL future(ASIOLong selector, void* option) override;
    ASIOError QUILL_ASIO_CALL outputReady() override { return ASE_OK; }

protected:
    static constexpr std::size_t kErrorTextChars = 124;
    char errorText_[kErrorTextChars] = {};
};

class AsioOurs final : public AsioOursBase {
public:
    explicit AsioOurs(com::IUnknown* outer);
    ~AsioOurs() override;

    HRESULT QUILL_COM_CALL NonDelegatingQueryInterface(const Guid& iid, void** object) override;

    ASIOBool QUILL_ASIO_CALL init(void* sysHandle) override;
    ASIOError QUILL_ASIO_CALL start() override;
    ASIOError QUILL_ASIO_CALL stop() override;
    ASIOError QUILL_ASIO_CALL getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
    ASIOError QUILL_ASIO_CALL getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
    ASIOError QUILL_ASIO_CALL getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                            ASIOLong* granularity) override;
    ASIOError QUILL_ASIO_CALL canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError QUILL_ASIO_CALL getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError QUILL_ASIO_CALL setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError QUILL_ASIO_CALL getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
    ASIOError QUILL_ASIO_CALL setClockSource(ASIOLong reference) override;
    ASIOError QUILL_ASIO_CALL getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError QUILL_ASIO_CALL getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError QUILL_ASIO_CALL createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                                            ASIOCallbacks* callbacks) override;
    ASIOError QUILL_ASIO_CALL disposeBuffers() override;
    ASIOError QUILL_ASIO_CALL controlPanel() override;

    // ---- Called by the buffer-switch thread ----
    // A period boundary passed: run the periods the driver is ahead by.
    void HandlePeriodEvent();
    // The kernel driver has notification flags waiting (bit 0: the host must reset).
    void HandleNotification();

    // For tests: the buffer-switch thread and device set.
    CAsioTh& Thread() { return thread_; }

private:
    bool DevicePresent() const { return thread_.DevicePresent(); }
    // ASE_NotPresent without a device, ASE_InvalidMode without buffers, else ASE_OK.
    ASIOError NeedsBuffers() const;
    ASIOError Store(ASIOError result) {
        lastError_.store(result, std::memory_order_relaxed);
        return result;
    }
    // Asks the host to reset; true when it accepted. Takes apiLock, then callbackLock.
    bool RequestReset();
    // Reads the reset block under resetLock.
    bool ResetPending();
    void MarkResetRequested();
    std::int32_t StoredLevel() const;
    // Start and stop sequences of the stream.
    ASIOError StartSequence();
    void StopSequence();
    void SendStopRequests();
    // One period: advance the position, copy the inputs, call the host (when asked), copy the
    // outputs, flip the buffer index.
    void RunPeriod(bool withCallback);
    // The primary slot's hostPeriod; 0 without a device or while the slot is inactive.
    std::uint32_t PrimaryHostPeriod();
    // Adds one to hostPeriod of every open active slot; false when none advanced.
    bool AdvanceHostPeriods();

    CAsioTh thread_;
    user::CriticalSection timeLock_;
    user::CriticalSection callbackLock_;
    user::CriticalSection apiLock_;
    std::atomic<std::int32_t> running_{0};
    ASIOCallbacks* hostCallbacks_ = nullptr;
    std::atomic<std::uint32_t> bufferFrames_{0};

    // Streaming position, written by the periods under timeLock.
    std::uint64_t samplePos_ = 0;
    std::uint64_t publishedPos_ = 0;
    std::atomic<std::uint32_t> driverMs_{0};  // the kernel's latest period boundary
    std::uint64_t systemTimeNs_ = 0;
    std::atomic<std::uint32_t> driverPeriod_{0};  // the kernel's period index then
    int bufferIndex_ = 0;

    // The buffer level of the kernel driver's settings as last read (the only setting the
    // driver uses); the query operations read it without a lock.
    std::atomic<std::int32_t> bufferLevel_{5};
    void KeepSettings(const SettingsRecord& settings);
    std::atomic<ASIOError> lastError_{0};

    // The reset-tracking block.
    user::CriticalSection resetLock_;
    bool rateChangedWithBuffers_ = false;
    bool sizeMismatch_ = false;
    bool buffersActive_ = false;
    bool resetRequested_ = false;
    AsioOurs* resetOwner_ = nullptr;
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
