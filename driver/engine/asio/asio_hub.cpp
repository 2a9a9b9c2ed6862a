/*
 * Holds the state that ASIO clients of different devices share: a table of client records indexed
 * by device number, the start and all-ready flags, the two events, the control block and the last
 * common position. Command maps numeric codes onto the methods and passes object pointers back
 * through its out parameter. The records are pointers into live clients, so scans of the table see
 * each client's current state. Lock B covers only the common position, and each client's position
 * is read under that client's own lock; lock A is initialised here but not taken.
 */
#include "driver/engine/asio/asio_hub.h"

namespace quill::engine {
namespace {

constinit AsioHub theHub;

// Milliseconds fill the high 32 bits and the period the low 32, so 5 ms at period 3 packs to
// 0x0000000500000003. Widening comes before the shift, which would otherwise lose the high half.
std::uint64_t PackPosition(const AsioPosition& position) {
    return static_cast<std::uint64_t>(position.milliseconds) << 32 | position.period;
}

// Copying under the client's position lock keeps the period and milliseconds from the same update.
AsioPosition ReadPublished(const AsioClientRecord& record) {
    kernel::SpinLockGuard guard(*record.positionLock);
    return *record.published;
}

}  // namespace

AsioHub& TheAsioHub() { return theHub; }

void AsioHub::Initialize() {
    lockA_.Initialize();
    lockB_.Initialize();
    for (const AsioClientRecord*& registration : registrations_) registration = nullptr;
    start_ = false;
    allReady_ = false;
    referenceFrame_ = 0;
    periodEvent_ = nullptr;
    notificationEvent_ = nullptr;
    notificationToken_ = 0;
    published_ = {};
    control_ = {};
    notificationFlags_ = 0;
    clientRate_.store(kAsioDefaultClientRate, std::memory_order_relaxed);
}

// An empty table is not ready. Success also latches allReady_, and a later false result does not
// clear it; command 13 or Initialize does.
bool AsioHub::AllClientsReady() {
    bool any = false;
    for (const AsioClientRecord* r : registrations_) {
        if (r == nullptr) continue;
        if (*r->state < kAsioWaiting) return false;
        any = true;
    }
    if (any) allReady_ = true;
    return any;
}

bool AsioHub::SetClientRate(std::uint32_t rate) {
    if (rate == clientRate()) return false;
    clientRate_.store(rate, std::memory_order_relaxed);
    return true;
}

// Reading consumes the flags: bits raised since the last call come back together, and a second
// call returns 0 until another is raised.
std::uint32_t AsioHub::TakeNotificationFlags() {
    const std::uint32_t flags = notificationFlags_;
    notificationFlags_ = 0;
    return flags;
}

const AsioClientRecord* AsioHub::FirstRunningClient(const AsioClientRecord* except) {
    for (const AsioClientRecord* r : registrations_)
        if (r != nullptr && r != except && *r->state == kAsioRunning) return r;
    return nullptr;
}

void AsioHub::PublishClientPosition(const AsioPosition& position) {
    // Devices in step publish the same index; while one is out of step the hub keeps the
    // last common position rather than jump between them.
    bool inStep = true;
    // The publishing client is compared too if it is registered and running, so it must store its
    // own position before calling. With two devices at period 7, the first to reach 8 leaves the
    // hub at 7; the second then moves it to 8.
    for (const AsioClientRecord* r : registrations_)
        if (r != nullptr && *r->state == kAsioRunning && ReadPublished(*r).period != position.period) inStep = false;
    if (inStep) {
        kernel::SpinLockGuard guard(lockB_);
        // The first device to publish a period sets its milliseconds; later ones with the same
        // index change nothing.
        if (published_.period != position.period) published_ = position;
    }
    // The event is set even when the common position stayed put.
    if (periodEvent_ != nullptr) periodEvent_->Set();
}

void AsioHub::ClearMappedBuffer() {
    control_.bufferFrames = 0;
    control_.minimumSize = 0;
    control_.maximumSize = 0;
    control_.preferredSize = 0;
    control_.granularity = 0;
}

void AsioHub::ClearControlBlock() { control_ = {}; }

void AsioHub::RaiseNotification(std::uint32_t bit) {
    // The bit goes in before the event is set, so a woken waiter finds it. Without an event it
    // stays pending for the next take.
    notificationFlags_ |= bit;
    if (notificationEvent_ != nullptr) notificationEvent_->Set();
}

void AsioHub::SetPublishedPosition(const AsioPosition& position) {
    kernel::SpinLockGuard guard(lockB_);
    published_ = position;
}

AsioPosition AsioHub::publishedPosition() {
    kernel::SpinLockGuard guard(lockB_);
    return published_;
}

// A null record frees the slot. The pointer is kept, not copied, so the record must outlive its
// registration.
bool AsioHub::Register(std::uint32_t deviceNumber, const AsioClientRecord* record) {
    if (deviceNumber >= kAsioRegistrations) return false;
    registrations_[deviceNumber] = record;
    return true;
}

void AsioHub::SetControl(std::uint32_t deviceCount, std::uint32_t rate) {
    control_.deviceCount = deviceCount;
    control_.asioRate = rate;
}

// Equal minimum, maximum and preferred sizes leave the host a single choice.
void AsioHub::SetBufferSizes(std::uint32_t bufferFrames, std::uint32_t size) {
    control_.bufferFrames = bufferFrames;
    control_.minimumSize = size;
    control_.maximumSize = size;
    control_.preferredSize = size;
    control_.granularity = 0;
}

bool AsioHub::AnyRegistered() const {
    for (const AsioClientRecord* r : registrations_)
        if (r != nullptr) return true;
    return false;
}

std::int64_t AsioHub::Command(std::uint32_t code, std::uintptr_t argument, std::uintptr_t argument2, void** out) {
    const auto found = [out](void* object) -> std::int64_t {
        if (out != nullptr) *out = object;
        return object != nullptr ? 1 : 0;
    };
    switch (code) {
    case 0:
        return AllClientsReady() ? 1 : 0;
    case 1:
        return start_ ? 1 : 0;
    case 2:
        return allReady_ ? 1 : 0;
    case 3:
        return notificationEvent_ != nullptr ? 1 : 0;
    case 4:
        return SetClientRate(static_cast<std::uint32_t>(argument)) ? 1 : 0;
    case 5:
        return referenceFrame_;
    case 6:
        return clientRate();
    case 7:
        return TakeNotificationFlags();
    case 8:
        return static_cast<std::int64_t>(PackPosition(publishedPosition()));
    case 9:
        return found(const_cast<AsioClientRecord*>(
            FirstRunningClient(reinterpret_cast<const AsioClientRecord*>(argument))));
    case 10:
        return found(notificationEvent_);
    case 11:
        return found(this);
    case 12:
        start_ = argument != 0;
        return 0;
    case 13:
        allReady_ = argument != 0;
        return 0;
    case 14:
        // The narrowing cast restores the sign: a frame of -5 passed as an unsigned argument is
        // stored as -5.
        referenceFrame_ = static_cast<std::int32_t>(argument);
        return 0;
    case 15:
        if (argument == 0) return -1;
        PublishClientPosition(*reinterpret_cast<const AsioPosition*>(argument));
        return 0;
    case 16:
        periodEvent_ = reinterpret_cast<kernel::Event*>(argument);
        return 0;
    case 17:
        SetNotificationEvent(reinterpret_cast<kernel::Event*>(argument), argument2);
        return 0;
    case 18: {
        // The period event is handed over only once no client is registered. The hub has forgotten
        // it by the time this returns, so the caller needs a non-null out to receive the pointer.
        if (AnyRegistered() || periodEvent_ == nullptr) return 0;
        kernel::Event* event = periodEvent_;
        periodEvent_ = nullptr;
        return found(event);
    }
    case 19:
        ClearMappedBuffer();
        return 0;
    case 20:
        ClearControlBlock();
        return 0;
    case 21:
        RaiseNotification(kAsioNotifyReset);
        return 0;
    case 22:
        RaiseNotification(kAsioNotifyRateChanged);
        return 0;
    case 23:
        SetPublishedPosition({static_cast<std::uint32_t>(argument), 0});
        return 0;
    case 24:
        return Register(static_cast<std::uint32_t>(argument), reinterpret_cast<const AsioClientRecord*>(argument2))
                   ? 1
                   : 0;
    case 25:
        SetControl(static_cast<std::uint32_t>(argument), static_cast<std::uint32_t>(argument2));
        return 0;
    case 26:
        if (out != nullptr) *out = &control_;
        return 0;
    case 27:
        SetBufferSizes(static_cast<std::uint32_t>(argument), static_cast<std::uint32_t>(argument2));
        return 0;
    default:
        return -1;
    }
}

}  // namespace quill::engine
