// ProfileCommand: the one entry point through which a device's engine reaches the
// driver-wide DeviceProfile, an operation code and up to four arguments.
#pragma once

#include <cstdint>

#include "driver/engine/device_profile.h"
#include "platform/kernel/locks.h"

namespace quill::driver {

// Operation codes. d is a device number: slot operations with d >= 8 (read as unsigned)
// change nothing and read as an idle slot {inactive, state -1, marks 0}.
enum ProfileCode : std::int32_t {
    kProfileInputShare = 0,         // a = rate -> ceil(v/2), 0 if the rate is not in the table
    kProfileQueueLatency = 1,       // a = rate -> (a T_ms T_n + 500)/1000 + floor(v/2)
    kProfileAsioOffsets = 2,        // a = frames, b = rate, p -> int32 offset, q -> int32 latency; 1 or 0
    kProfileQueuedMs = 3,           // T_ms x T_n
    kProfileTransferMs = 4,         // T_ms
    kProfileTransfersQueued = 5,    // T_n
    kProfileAddClient = 6,          // client count += 1
    kProfileRemoveClient = 7,       // client count -= 1, wake a waiting settings changer, apply
    kProfileAddSettingsChanger = 8, // a = kernel::Event* (see ProfileEventArgument); count += 1
    kProfileRemoveSettingsChanger = 9,  // count -= 1, forget the event, apply when idle
    kProfileResetSlots = 10,        // a = d: reset capture and playback slot
    kProfileFindAlignPartner = 11,  // a = d: another active capture slot to align to, or -1
    kProfileCaptureActive = 12,
    kProfileMarkCaptureActive = 13,
    kProfileResetCaptureSlot = 14,
    kProfileSetCaptureState = 15,   // b = state, stored as min(state, 6)
    kProfileCaptureState = 16,
    kProfileSetCaptureLastStart = 17,
    kProfileCaptureLastStart = 18,
    kProfileSetCaptureFirstStart = 19,
    kProfileCaptureFirstStart = 20,
    kProfilePlaybackActive = 21,
    kProfileMarkPlaybackActive = 22,
    kProfileResetPlaybackSlot = 23,
    kProfileSetPlaybackLastStart = 24,
    kProfilePlaybackLastStart = 25,
    kProfileSetPlaybackFirstStart = 26,
    kProfilePlaybackFirstStart = 27,
    kProfileStreamActive = 28,      // nothing; 0
};
inline constexpr std::int32_t kProfileCodeCount = 29;
inline constexpr std::int64_t kProfileUnknownCode = -1;

// Codes 6-9 take the profile lock and codes 10-27 the slot lock; the caller holds its
// device's command lock around every call (ProfileLink does). Codes outside 0..28 answer -1.
std::int64_t ProfileCommand(DeviceProfile& profile, std::int32_t code, std::int64_t a = 0, std::int64_t b = 0,
                            void* p = nullptr, void* q = nullptr);

// Code 8 carries the event in its integer argument.
inline std::int64_t ProfileEventArgument(kernel::Event* event) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(event));
}

using ProfileCommandEntry = std::int64_t (*)(DeviceProfile&, std::int32_t, std::int64_t, std::int64_t, void*,
                                             void*);

// A device's link to the profile: the entry point, the profile and the device's command
// lock, which serialises the device's profile operations (lock order: command lock, then
// profile or slot lock). Embed it in the device's format controller.
class ProfileLink {
public:
    // Links to the profile; may run again after Unlink. Not concurrent with Command.
    void Link(DeviceProfile* profile, ProfileCommandEntry entry = &ProfileCommand);
    void Unlink();
    bool linked() const { return profile_ != nullptr; }
    DeviceProfile* profile() const { return profile_; }

    // Runs one operation under the command lock; -1 when not linked.
    std::int64_t Command(std::int32_t code, std::int64_t a = 0, std::int64_t b = 0, void* p = nullptr,
                         void* q = nullptr);

private:
    DeviceProfile* profile_ = nullptr;
    ProfileCommandEntry entry_ = nullptr;
    kernel::SpinLock commandLock_;
};

}  // namespace quill::driver
