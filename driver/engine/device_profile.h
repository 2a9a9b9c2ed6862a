// DeviceProfile: the driver-wide settings and sync state that every attached device shares.
// One instance lives in static storage from driver entry to unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/locks.h"
#include "shared/profile_settings.h"
#include "shared/rate_table.h"

namespace quill::driver {

inline constexpr std::size_t kSyncSlotCount = 8;  // indexed by device number 0..7
inline constexpr std::int32_t kSyncStateIdle = -1;
inline constexpr std::int32_t kSyncStateRunning = 6;  // the highest SyncState

// Start-up alignment of one device's stream in one direction; other devices read it.
struct DeviceSyncSlot {
    std::int32_t active = 0;
    std::int32_t syncState = kSyncStateIdle;
    std::int32_t firstStartMark = 0;  // USB frame numbers
    std::int32_t lastStartMark = 0;
};

struct DeviceProfile {
    ProfileSettings current;  // what the engine computes with
    ProfileSettings pending;  // what the settings loader or the panel last asked for
    // The MIDI-input override pair is carried in the settings record at offsets 328/332: the
    // panel reads and writes it with the pending block, and applying settings stops before
    // the power-cycle pair, so current.midiInOverride* keep their initial 0. Read it from
    // `pending` (EffectiveMidiInLite(pending) gives the value the MIDI side uses).

    // Active streaming clients plus a waiting settings changer; guarded by profileLock.
    std::int32_t clientCount = 0;
    // Signalled when the last client leaves while settings wait; guarded by profileLock.
    kernel::Event* settingsChanger = nullptr;
    kernel::SpinLock profileLock;

    DeviceSyncSlot captureSlots[kSyncSlotCount];  // guarded by slotLock
    DeviceSyncSlot playbackSlots[kSyncSlotCount];
    kernel::SpinLock slotLock;
};

// Driver entry: initialises the profile (both settings blocks at their defaults, no
// clients, idle slots) and the master rate table (built-in latencies), only when the
// profile is not initialised yet. Returns the profile; never fails (static storage).
DeviceProfile* InitializeDeviceProfile();
// Driver unload: forgets the profile; a later entry initialises it afresh.
void ResetDeviceProfile();
// The profile between entry and unload, else nullptr.
DeviceProfile* CurrentDeviceProfile();

// The driver's master rate table (kRateTableRows rows): the built-in latencies with the
// registry overrides applied at each device start, copied into the pending block after.
// Device starts of several interfaces write it at once (all store the same values), so
// every write and the copy take the profile lock.
RateRow* MasterRateTable();
// Sets one rate's converter latency in the master table, under the profile lock.
void SetMasterConverterLatency(DeviceProfile& profile, std::uint32_t rate, std::uint32_t samples);

// Settings loader at device start: when no client is active, `loaded` becomes both the
// current and the pending block; otherwise nothing changes. Returns whether it was taken.
bool LoadSettingsIfIdle(DeviceProfile& profile, const ProfileSettings& loaded);
// Copies the master rate table into the pending block's rate table, under the profile lock.
void CopyMasterRateTableToPending(DeviceProfile& profile);
// A whole copy of the pending block, taken under the profile lock: requests of other
// devices may store a new one at any moment.
ProfileSettings PendingSettings(DeviceProfile& profile);
// The same of the current block.
ProfileSettings CurrentSettings(DeviceProfile& profile);

// Set-settings request: stores the whole 336-byte record as the pending block, applies it
// when no client is active, and returns the change code computed afterwards.
std::uint32_t StorePendingSettings(DeviceProfile& profile, const ProfileSettings& record);

// When the client count is 0 or below, copies the pending block except the power-cycle
// pair and the MIDI-input override over the current block. Returns whether it applied.
// Takes the profile lock: call it without holding that lock.
bool ApplyPendingSettingsIfIdle(DeviceProfile& profile);
// The same for callers that already hold the profile lock.
bool ApplyPendingSettingsLocked(DeviceProfile& profile);

// The change code of pending against current (bit 0 settings, bit 1 power cycle), computed
// under the profile lock; the Locked form is for callers that hold it.
std::uint32_t ProfileChangeCode(DeviceProfile& profile);
std::uint32_t ProfileChangeCodeLocked(const DeviceProfile& profile);

// The client count read under the profile lock.
std::int32_t ProfileClientCount(DeviceProfile& profile);

}  // namespace quill::driver
