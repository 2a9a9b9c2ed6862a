// The sample-rate operations of the driver object.

#include "asio/asio_ours.h"
#include "asio/trace.h"

namespace quill::asio::QUILL_ASIO_VARIANT {
namespace {

// The rate to the nearest whole hertz: plus 0.5, truncated to 64 bits, the low 32 kept. Rates
// outside what 64 bits hold (and NaN) become 0, which no device runs at.
std::uint32_t RoundRate(ASIOSampleRate rate) {
    const double shifted = rate + 0.5;
    // The test is written negated because comparisons with NaN are false, so NaN also lands here.
    // Casting such a value to a 64-bit integer would be undefined.
    if (!(shifted > -9.2e18 && shifted < 9.2e18)) return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(shifted));
}

}  // namespace

ASIOError AsioOurs::canSampleRate(ASIOSampleRate sampleRate) {
    const std::uint32_t rounded = RoundRate(sampleRate);
    ASIOError result = ASE_NotPresent;
    if (DevicePresent()) {
        // Accepts less than 0.1 Hz of deviation: 44099.95 rounds to 44100 and passes, while
        // 44100.4 also rounds to 44100 but is refused. A rate of 0 would count as close, hence the
        // separate zero test.
        const bool close = sampleRate > rounded - 0.1 && sampleRate < rounded + 0.1;
        result = close && rounded != 0 && thread_.CanSampleRate(rounded) ? ASE_OK : ASE_NoClock;
    }
    Store(result);
    Trace("AsioOurs::canSampleRate(%f [%d])... %s\n", sampleRate, static_cast<int>(rounded), Outcome(result));
    return result;
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate) {
    user::CriticalSectionHold api(apiLock_);
    ASIOError result = ASE_NoClock;
    if (!DevicePresent()) {
        result = ASE_NotPresent;
    } else if (canSampleRate(sampleRate) == ASE_OK) {
        const std::uint32_t rate = RoundRate(sampleRate);
        // The change is skipped only if both the current rate and the selected one already match.
        if (rate == static_cast<std::uint32_t>(thread_.SampleRate()) && rate == thread_.SelectedRate()) {
            result = ASE_OK;
        } else if (thread_.ChangeRate(rate)) {
            result = ASE_OK;
            user::CriticalSectionHold reset(resetLock_);
            if (buffersActive_) rateChangedWithBuffers_ = true;
        }
    }
    if (result != ASE_NotPresent) {
        bool pending;
        {
            user::CriticalSectionHold reset(resetLock_);
            // An earlier size mismatch counts too, so a reset may be requested even when this call
            // changed nothing.
            pending = sizeMismatch_ || rateChangedWithBuffers_;
        }
        if (pending && RequestReset()) MarkResetRequested();
    }
    // Replaces the result that the nested canSampleRate call stored.
    Store(result);
    Trace("  *** AsioOurs::setSampleRate(%f) %s ***\n", sampleRate, Outcome(result));
    return result;
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
