/*
 * Turns a numeric operation code into an answer from, or a change to, the driver-wide profile. A
 * call enters through ProfileLink::Command, which holds the device's command lock while it calls
 * the linked entry, by default ProfileCommand. That function computes the latency and transfer
 * answers itself from the current settings, and hands client counting to ClientCommand and the
 * per-device sync slots to SlotCommand. Each of these two takes one lock of its own for its whole
 * run, so the profile and slot locks are not nested here.
 */
#include "driver/engine/profile_command.h"

#include "shared/asio_offsets.h"
#include "shared/profile_latency.h"

namespace quill::driver {
namespace {

// An idle slot, what every read of a device number >= 8 answers from.
constexpr DeviceSyncSlot kIdleSlot{};

// The slot of device d, or nullptr for d >= 8 (negative d reads as a large unsigned value).
DeviceSyncSlot* SlotOf(DeviceSyncSlot* bank, std::int64_t d) {
    const auto index = static_cast<std::uint64_t>(d);
    return index < kSyncSlotCount ? &bank[index] : nullptr;
}

// The reference can point into the live bank, so callers copy the one field they need while still
// holding the slot lock.
const DeviceSyncSlot& ReadSlot(DeviceSyncSlot* bank, std::int64_t d) {
    const DeviceSyncSlot* slot = SlotOf(bank, d);
    return slot != nullptr ? *slot : kIdleSlot;
}

void ResetSlot(DeviceSyncSlot* bank, std::int64_t d) {
    if (DeviceSyncSlot* slot = SlotOf(bank, d)) *slot = DeviceSyncSlot{};
}

// Frame marks are 32-bit fields: the USB frame number is stored modulo 2^32.
std::int32_t Mark(std::int64_t f) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(f)); }

// Clamps in 64 bits before narrowing: 2^32 + 2 becomes kSyncStateRunning, where a plain cast would
// give 2. With no stored state above running, FindAlignPartner can test for running by equality.
std::int32_t ClampState(std::int64_t s) {
    if (s > kSyncStateRunning) return kSyncStateRunning;
    if (s < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(s);
}

// Another active capture slot to align device d to: the first one running (state 6), else
// the one with the highest state, the earliest on ties; -1 when there is none.
std::int64_t FindAlignPartner(const DeviceSyncSlot* capture, std::int64_t d) {
    std::int64_t best = -1;
    for (std::size_t i = 0; i < kSyncSlotCount; ++i) {
        // A d outside the bank equals no index, so then no slot is skipped as the device's own.
        if (static_cast<std::uint64_t>(d) == i || capture[i].active == 0) continue;
        if (capture[i].syncState == kSyncStateRunning) return static_cast<std::int64_t>(i);
        // The best < 0 test comes first so that capture[-1] is not read. The strict comparison
        // keeps the earlier slot: states 2, 4, 4 in active slots 0 to 2 choose slot 1.
        if (best < 0 || capture[i].syncState > capture[best].syncState) best = static_cast<std::int64_t>(i);
    }
    return best;
}

// Codes 6-9, under the profile lock.
std::int64_t ClientCommand(DeviceProfile& profile, std::int32_t code, std::int64_t a) {
    kernel::SpinLockGuard guard(profile.profileLock);
    switch (code) {
    case kProfileAddClient:
        ++profile.clientCount;
        break;
    case kProfileRemoveClient:
        // Decremented before the test below: going from 2 to 1 leaves just the settings changer,
        // which was counted as a client when it registered.
        --profile.clientCount;
        // Only the waiting settings changer is left: wake it so it can close its streams.
        if (profile.clientCount == 1 && profile.settingsChanger != nullptr &&
            SettingsDiffer(profile.pending, profile.current)) {
            // The event is set once and then forgotten, so a later removal does not signal it
            // again.
            profile.settingsChanger->Set();
            profile.settingsChanger = nullptr;
        }
        ApplyPendingSettingsLocked(profile);
        break;
    case kProfileAddSettingsChanger:
        // The profile keeps the bare pointer, so the event must stay valid until it has been
        // signalled here or removed by code 9. A second registration replaces the first.
        profile.settingsChanger = reinterpret_cast<kernel::Event*>(static_cast<std::intptr_t>(a));
        ++profile.clientCount;
        break;
    case kProfileRemoveSettingsChanger:
        --profile.clientCount;
        profile.settingsChanger = nullptr;
        ApplyPendingSettingsLocked(profile);
        break;
    default:
        return kProfileUnknownCode;
    }
    return 0;
}

// Codes 10-27, under the slot lock.
std::int64_t SlotCommand(DeviceProfile& profile, std::int32_t code, std::int64_t d, std::int64_t b) {
    // Held across the whole switch, so a partner search sees no half-made change and code 10
    // resets both slots as one step.
    kernel::SpinLockGuard guard(profile.slotLock);
    DeviceSyncSlot* capture = profile.captureSlots;
    DeviceSyncSlot* playback = profile.playbackSlots;
    switch (code) {
    case kProfileResetSlots:
        ResetSlot(capture, d);
        ResetSlot(playback, d);
        return 0;
    case kProfileFindAlignPartner:
        return FindAlignPartner(capture, d);
    case kProfileCaptureActive:
        return ReadSlot(capture, d).active != 0 ? 1 : 0;
    case kProfileMarkCaptureActive:
        // Sets the flag alone; state and marks keep their values until they are set or the slot is
        // reset.
        if (DeviceSyncSlot* slot = SlotOf(capture, d)) slot->active = 1;
        return 0;
    case kProfileResetCaptureSlot:
        ResetSlot(capture, d);
        return 0;
    case kProfileSetCaptureState:
        if (DeviceSyncSlot* slot = SlotOf(capture, d)) slot->syncState = ClampState(b);
        return 0;
    case kProfileCaptureState:
        return ReadSlot(capture, d).syncState;
    case kProfileSetCaptureLastStart:
        if (DeviceSyncSlot* slot = SlotOf(capture, d)) slot->lastStartMark = Mark(b);
        return 0;
    case kProfileCaptureLastStart:
        // The mark widens with its sign: frame number 0xFFFFFFFF reads back as -1, so convert to
        // 32-bit unsigned to recover the frame number.
        return ReadSlot(capture, d).lastStartMark;
    case kProfileSetCaptureFirstStart:
        if (DeviceSyncSlot* slot = SlotOf(capture, d)) slot->firstStartMark = Mark(b);
        return 0;
    case kProfileCaptureFirstStart:
        return ReadSlot(capture, d).firstStartMark;
    case kProfilePlaybackActive:
        return ReadSlot(playback, d).active != 0 ? 1 : 0;
    case kProfileMarkPlaybackActive:
        if (DeviceSyncSlot* slot = SlotOf(playback, d)) slot->active = 1;
        return 0;
    case kProfileResetPlaybackSlot:
        ResetSlot(playback, d);
        return 0;
    case kProfileSetPlaybackLastStart:
        if (DeviceSyncSlot* slot = SlotOf(playback, d)) slot->lastStartMark = Mark(b);
        return 0;
    case kProfilePlaybackLastStart:
        return ReadSlot(playback, d).lastStartMark;
    case kProfileSetPlaybackFirstStart:
        if (DeviceSyncSlot* slot = SlotOf(playback, d)) slot->firstStartMark = Mark(b);
        return 0;
    case kProfilePlaybackFirstStart:
        return ReadSlot(playback, d).firstStartMark;
    default:
        return kProfileUnknownCode;
    }
}

}  // namespace

std::int64_t ProfileCommand(DeviceProfile& profile, std::int32_t code, std::int64_t a, std::int64_t b, void* p,
                            void* q) {
    // The tables are read without locking: the current block changes only while idle.
    const ProfileSettings& settings = profile.current;
    const BufferLevel level = LevelOf(settings);
    switch (code) {
    case kProfileInputShare:
        return InputShare(settings.rateTable, static_cast<std::uint32_t>(a));
    case kProfileQueueLatency:
        return QueueLatency(settings.rateTable, static_cast<std::uint32_t>(a), level);
    // p and q are written only on success and must then point to 32-bit integers; when the answer
    // is 0 they keep their old contents.
    case kProfileAsioOffsets: {
        AsioOffsets offsets{};
        if (!ComputeAsioOffsets(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), level, &offsets))
            return 0;
        *static_cast<std::int32_t*>(p) = offsets.startOffset;
        *static_cast<std::int32_t*>(q) = offsets.extraLatency;
        return 1;
    }
    case kProfileQueuedMs:
        return QueuedMs(level);
    case kProfileTransferMs:
        return TransferMs(level);
    case kProfileTransfersQueued:
        return TransfersQueued(level);
    case kProfileStreamActive:
        return 0;
    default:
        break;
    }
    // Both range tests rely on the codes of a group being contiguous. For slot codes, a is passed
    // on as the device number and b as the value.
    if (code >= kProfileAddClient && code <= kProfileRemoveSettingsChanger) return ClientCommand(profile, code, a);
    if (code >= kProfileResetSlots && code <= kProfilePlaybackFirstStart) return SlotCommand(profile, code, a, b);
    return kProfileUnknownCode;
}

void ProfileLink::Link(DeviceProfile* profile, ProfileCommandEntry entry) {
    // Must precede the guard, which needs an initialized lock. Initializing it while a Command
    // held it would break the exclusion, hence no overlap between the two.
    commandLock_.Initialize();
    kernel::SpinLockGuard guard(commandLock_);
    profile_ = profile;
    entry_ = entry;
}

void ProfileLink::Unlink() {
    // Waits for a Command in progress to finish; later ones find the null pointers and stop before
    // reaching the profile.
    kernel::SpinLockGuard guard(commandLock_);
    profile_ = nullptr;
    entry_ = nullptr;
}

std::int64_t ProfileLink::Command(std::int32_t code, std::int64_t a, std::int64_t b, void* p, void* q) {
    kernel::SpinLockGuard guard(commandLock_);
    // Tested under the same lock that covers the call below, so Unlink cannot clear the pointers
    // between test and use.
    if (profile_ == nullptr || entry_ == nullptr) return kProfileUnknownCode;
    return entry_(*profile_, code, a, b, p, q);
}

}  // namespace quill::driver
