#include "driver/engine/device_profile.h"

#include <cstring>

namespace quill::driver {
namespace {

// Driver-wide state in static storage; the pointer says whether entry has initialised it.
DeviceProfile g_profileStorage;
DeviceProfile* g_profile = nullptr;
RateTable g_masterRateTable = kDefaultRateTable;

void ResetSlot(DeviceSyncSlot& slot) { slot = DeviceSyncSlot{}; }

}  // namespace

DeviceProfile* InitializeDeviceProfile() {
    if (g_profile != nullptr) return g_profile;
    DeviceProfile& p = g_profileStorage;
    p.current = DefaultProfileSettings();
    p.pending = DefaultProfileSettings();
    p.clientCount = 0;
    p.settingsChanger = nullptr;
    p.profileLock.Initialize();
    for (std::size_t i = 0; i < kSyncSlotCount; ++i) {
        ResetSlot(p.captureSlots[i]);
        ResetSlot(p.playbackSlots[i]);
    }
    p.slotLock.Initialize();
    g_masterRateTable = kDefaultRateTable;
    g_profile = &p;
    return g_profile;
}

void ResetDeviceProfile() {
    if (g_profile != nullptr) g_profile->settingsChanger = nullptr;
    g_profile = nullptr;
}

DeviceProfile* CurrentDeviceProfile() { return g_profile; }

RateRow* MasterRateTable() { return g_masterRateTable.data(); }

bool LoadSettingsIfIdle(DeviceProfile& profile, const ProfileSettings& loaded) {
    kernel::SpinLockGuard guard(profile.profileLock);
    if (profile.clientCount > 0) return false;
    profile.current = loaded;
    profile.pending = loaded;
    return true;
}

void SetMasterConverterLatency(DeviceProfile& profile, std::uint32_t rate, std::uint32_t samples) {
    kernel::SpinLockGuard guard(profile.profileLock);
    ApplyConverterLatency(g_masterRateTable.data(), rate, samples);
}

void CopyMasterRateTableToPending(DeviceProfile& profile) {
    kernel::SpinLockGuard guard(profile.profileLock);
    std::memcpy(profile.pending.rateTable, g_masterRateTable.data(), sizeof(profile.pending.rateTable));
}

bool ApplyPendingSettingsLocked(DeviceProfile& profile) {
    if (profile.clientCount > 0) return false;
    // Everything before the power-cycle pair; the pair and the MIDI-input override that
    // follow it are never copied to the current block.
    std::memcpy(&profile.current, &profile.pending, kProfileSettingsAppliedBytes);
    return true;
}

bool ApplyPendingSettingsIfIdle(DeviceProfile& profile) {
    // The copy happens under the lock too, so a client that starts meanwhile never sees a
    // half-copied block.
    kernel::SpinLockGuard guard(profile.profileLock);
    return ApplyPendingSettingsLocked(profile);
}

std::uint32_t StorePendingSettings(DeviceProfile& profile, const ProfileSettings& record) {
    // Requests of different devices may store at once; the lock keeps the block whole.
    kernel::SpinLockGuard guard(profile.profileLock);
    profile.pending = record;
    ApplyPendingSettingsLocked(profile);
    return ProfileChangeCodeLocked(profile);
}

ProfileSettings PendingSettings(DeviceProfile& profile) {
    kernel::SpinLockGuard guard(profile.profileLock);
    return profile.pending;
}

ProfileSettings CurrentSettings(DeviceProfile& profile) {
    kernel::SpinLockGuard guard(profile.profileLock);
    return profile.current;
}

std::uint32_t ProfileChangeCode(DeviceProfile& profile) {
    kernel::SpinLockGuard guard(profile.profileLock);
    return ProfileChangeCodeLocked(profile);
}

std::uint32_t ProfileChangeCodeLocked(const DeviceProfile& profile) {
    return ComputeChangeCode(profile.pending, profile.current);
}

std::int32_t ProfileClientCount(DeviceProfile& profile) {
    kernel::SpinLockGuard guard(profile.profileLock);
    return profile.clientCount;
}

}  // namespace quill::driver
