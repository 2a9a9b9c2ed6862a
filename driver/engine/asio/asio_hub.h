// AsioHub: what the ASIO clients of all devices share. One instance for the driver, set up
// at driver entry: the registrations of the clients, the start and all-ready flags and the
// common reference frame that bring several devices onto one clock, the period and
// notification events of the ASIO driver, the published position, and the control block
// the panel reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"

namespace quill::engine {

class SharedHeaderAccessor;

inline constexpr std::uint32_t kAsioRegistrations = 8;
inline constexpr std::uint32_t kAsioDefaultClientRate = 44100;

// A period index (modulo 64) and the millisecond time of its boundary.
struct AsioPosition {
    std::uint32_t period = 0;
    std::uint32_t milliseconds = 0;
};

enum AsioClientState : std::int32_t {
    kAsioIdle = 0,
    kAsioStarted = 1,
    kAsioFallenBack = 2,
    kAsioWaiting = 3,
    kAsioRunning = 4,
};

// What other clients and the hub may read of a client, all under lock A (the published
// position under the client's own position lock).
struct AsioClientRecord {
    const std::int32_t* state = nullptr;
    const AsioPosition* published = nullptr;
    kernel::SpinLock* positionLock = nullptr;
    const std::int32_t* snapshot = nullptr;    // the client position at its last frame notification
    const std::int32_t* frameClock = nullptr;  // its last capture start frame minus its sync offset
    SharedHeaderAccessor* header = nullptr;    // its stop flags are read through it
};

// Notification bits.
inline constexpr std::uint32_t kAsioNotifyReset = 1u << 0;
inline constexpr std::uint32_t kAsioNotifyRateChanged = 1u << 1;

// The control block: device count and ASIO rate from the ASIO driver, the buffer sizes of
// the last mapped buffer.
struct AsioControlBlock {
    std::uint32_t deviceCount = 0;
    std::uint32_t asioRate = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t minimumSize = 0;
    std::uint32_t maximumSize = 0;
    std::uint32_t preferredSize = 0;
    std::uint32_t granularity = 0;
};

class AsioHub {
public:
    // Driver entry: locks initialised, nothing registered, rate 44100.
    void Initialize();

    // Lock A: client state changes, registrations, flags, events and the control block.
    // Every AsioClient uses it as its client lock. Lock B guards the published position.
    kernel::SpinLock& lockA() { return lockA_; }

    // The command entry: code 0..27 with up to two arguments; -1 for any other code.
    // Codes that hand back an object return it through `out`. Lock A is the caller's.
    // Arguments and results where the code alone does not say:
    //   0: 1 when there is at least one registered client and every one is in state 3 or
    //      4 (all-ready is then set); a hub without clients has nobody to start, so 0.
    //   3: 1 when the hub holds a notification event.
    //   8: the published position taken under lock B: period in the low 32 bits,
    //      milliseconds in the high 32 bits (the position itself stays behind lock B).
    //   9: argument a record to skip (0: none); *out the record, result 1 when found.
    //   10, 11: *out the notification event or the hub; result 1 when there is one.
    //   15: argument points at the client's published position (a copy, not under its
    //       position lock).
    //   16: argument the event; 17: argument the event, argument2 its token.
    //   18: result 1 when the event was forgotten, *out then the event, whose reference
    //       the caller releases.
    //   23: argument the period index. 24: argument the device number, argument2 the
    //       record (0: unregister); result 1, 0 for a device number of 8 or more.
    //   25: device count, rate. 26: *out the control block (lock A). 27: buffer frames, size.
    std::int64_t Command(std::uint32_t code, std::uintptr_t argument = 0, std::uintptr_t argument2 = 0,
                         void** out = nullptr);

    // Typed forms of the commands (same locking as the commands).
    bool AllClientsReady();                           // 0: sets all-ready when true
    bool startFlag() const { return start_; }         // 1
    bool allReady() const { return allReady_; }       // 2
    std::int32_t commonReferenceFrame() const { return referenceFrame_; }  // 5
    // 6; requests of every device read it without lock A.
    std::uint32_t clientRate() const { return clientRate_.load(std::memory_order_relaxed); }
    bool SetClientRate(std::uint32_t rate);          // 4: true when it changed
    std::uint32_t TakeNotificationFlags();           // 7
    const AsioClientRecord* FirstRunningClient(const AsioClientRecord* except = nullptr);  // 9
    void PublishClientPosition(const AsioPosition& position);  // 15: and signal the period event
    void SetStartFlag(bool on) { start_ = on; }       // 12
    void SetAllReady(bool on) { allReady_ = on; }     // 13
    void SetCommonReferenceFrame(std::int32_t frame) { referenceFrame_ = frame; }  // 14
    void SetPeriodEvent(kernel::Event* event) { periodEvent_ = event; }  // 16
    kernel::Event* periodEvent() const { return periodEvent_; }
    // 17; the token names the registration to user mode (never a kernel address).
    void SetNotificationEvent(kernel::Event* event, std::uint64_t token) {
        notificationEvent_ = event;
        notificationToken_ = token;
    }
    kernel::Event* notificationEvent() const { return notificationEvent_; }  // 10
    std::uint64_t notificationToken() const { return notificationToken_; }
    void ClearMappedBuffer();                          // 19
    void ClearControlBlock();                          // 20
    void RaiseNotification(std::uint32_t bit);         // 21, 22: and signal the notification event
    void SetPublishedPosition(const AsioPosition& position);  // 23 (takes lock B)
    AsioPosition publishedPosition();                  // 8 (takes lock B)
    bool Register(std::uint32_t deviceNumber, const AsioClientRecord* record);  // 24 (null: unregister)
    void SetControl(std::uint32_t deviceCount, std::uint32_t rate);            // 25
    AsioControlBlock controlBlock() const { return control_; }                 // 26
    void SetBufferSizes(std::uint32_t bufferFrames, std::uint32_t size);       // 27
    bool AnyRegistered() const;

private:
    kernel::SpinLock lockA_;
    kernel::SpinLock lockB_;
    const AsioClientRecord* registrations_[kAsioRegistrations] = {};
    bool start_ = false;
    bool allReady_ = false;
    std::int32_t referenceFrame_ = 0;
    kernel::Event* periodEvent_ = nullptr;        // referenced by the arming request
    kernel::Event* notificationEvent_ = nullptr;  // referenced by the open request
    std::uint64_t notificationToken_ = 0;
    AsioPosition published_;                      // lock B
    AsioControlBlock control_;
    std::uint32_t notificationFlags_ = 0;
    std::atomic<std::uint32_t> clientRate_{kAsioDefaultClientRate};  // written under lock A
};

// The driver's hub.
AsioHub& TheAsioHub();

}  // namespace quill::engine
