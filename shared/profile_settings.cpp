/*
 * Compares a pending settings record with the current one and folds the result into a two-bit
 * change code. Both comparisons only read their records, so they can run in either order.
 */
#include "shared/profile_settings.h"

namespace quill {
namespace {

// Flags count as nonzero or zero, so 1 and 2 are the same.
bool SameFlag(std::int32_t a, std::int32_t b) { return (a != 0) == (b != 0); }

// An offset pair's value only matters while the pair is enabled.
bool SameOffset(std::int32_t enabledA, std::int32_t valueA, std::int32_t enabledB, std::int32_t valueB) {
    if (!SameFlag(enabledA, enabledB)) return false;
    // The flags agree by now, so enabledA speaks for both sides.
    return enabledA == 0 || valueA == valueB;
}

}  // namespace

bool SettingsDiffer(const ProfileSettings& pending, const ProfileSettings& current) {
    // bufferLevel is compared as stored: 9 and 12 differ although both clamp to 9.
    return !SameOffset(pending.offsetAEnabled, pending.offsetAValue, current.offsetAEnabled,
                       current.offsetAValue) ||
           !SameOffset(pending.offsetBEnabled, pending.offsetBValue, current.offsetBEnabled,
                       current.offsetBValue) ||
           pending.bufferLevel != current.bufferLevel ||
           !SameFlag(pending.restartOnChange, current.restartOnChange) ||
           !SameFlag(pending.asioSmaller, current.asioSmaller) || pending.fsSyncOff != current.fsSyncOff;
}

bool PowerCycleDiffers(const ProfileSettings& pending, const ProfileSettings& current) {
    return pending.powerCycleField1 != current.powerCycleField1 ||
           pending.powerCycleField2 != current.powerCycleField2;
}

std::uint32_t ComputeChangeCode(const ProfileSettings& pending, const ProfileSettings& current) {
    std::uint32_t code = kChangeNone;
    // The bits are independent; both differences give 1 | 2 = 3.
    if (SettingsDiffer(pending, current)) code |= kChangePendingUntilIdle;
    if (PowerCycleDiffers(pending, current)) code |= kChangeNeedsPowerCycle;
    return code;
}

}  // namespace quill
