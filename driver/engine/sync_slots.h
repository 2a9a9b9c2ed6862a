// SyncSlots: one device's typed view of the driver-wide sync slots, which other devices
// read to align their streams to it. Every call goes through the device's profile link
// (its command lock, then the profile's slot lock), so the marks and states stay
// consistent with what other devices read; the streaming code calls these functions and
// never the operation codes.
#pragma once

#include <cstdint>

#include "driver/engine/profile_command.h"

namespace quill::driver {

// SyncState of a device's capture stream (its capture slot's state).
enum SyncState : std::int32_t {
    kSyncUnaligned = 0,         // capture running, not yet aligned to another device
    kSyncAligning = 1,          // a shortened capture transfer that realigns is in flight
    kSyncCaptureAligned = 2,    // the next completion confirms capture
    kSyncCaptureConfirmed = 3,  // the next completion fixes the capture first-start mark
    kSyncAligningPlayback = 4,  // aligning playback to capture
    kSyncAligned = 5,           // audio starts with the next completion
    kSyncRunning = 6,
};

class SyncSlots {
public:
    SyncSlots(ProfileLink& link, std::uint32_t device) : link_(link), device_(device) {}

    // Both slots back to idle: others no longer align to this device.
    void Reset() { Run(kProfileResetSlots); }

    // Capture slot of this device.
    void MarkCaptureActive() { Run(kProfileMarkCaptureActive); }
    std::int32_t CaptureState() { return static_cast<std::int32_t>(Run(kProfileCaptureState)); }
    void SetCaptureState(SyncState state) { Run(kProfileSetCaptureState, state); }
    void SetCaptureLastStart(std::uint32_t frame) { Run(kProfileSetCaptureLastStart, frame); }
    std::uint32_t CaptureFirstStart() { return Mark(Run(kProfileCaptureFirstStart)); }
    void SetCaptureFirstStart(std::uint32_t frame) { Run(kProfileSetCaptureFirstStart, frame); }

    // Playback slot of this device.
    bool PlaybackActive() { return Run(kProfilePlaybackActive) != 0; }
    void MarkPlaybackActive() { Run(kProfileMarkPlaybackActive); }
    std::uint32_t PlaybackFirstStart() { return Mark(Run(kProfilePlaybackFirstStart)); }
    void SetPlaybackFirstStart(std::uint32_t frame) { Run(kProfileSetPlaybackFirstStart, frame); }
    void SetPlaybackLastStart(std::uint32_t frame) { Run(kProfileSetPlaybackLastStart, frame); }

    // Another device's active capture stream to align to; false when there is none.
    bool FindAlignPartner(std::uint32_t* partner) {
        const std::int64_t found = link_.Command(kProfileFindAlignPartner, device_);
        if (found < 0) return false;
        *partner = static_cast<std::uint32_t>(found);
        return true;
    }
    std::int32_t CaptureStateOf(std::uint32_t partner) {
        return static_cast<std::int32_t>(link_.Command(kProfileCaptureState, partner));
    }
    std::uint32_t CaptureLastStartOf(std::uint32_t partner) {
        return Mark(link_.Command(kProfileCaptureLastStart, partner));
    }

private:
    std::int64_t Run(std::int32_t code, std::int64_t value = 0) { return link_.Command(code, device_, value); }
    // Marks are USB frame numbers kept modulo 2^32.
    static std::uint32_t Mark(std::int64_t stored) { return static_cast<std::uint32_t>(stored); }

    ProfileLink& link_;
    std::uint32_t device_;
};

}  // namespace quill::driver
