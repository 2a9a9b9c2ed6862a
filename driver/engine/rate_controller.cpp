/*
 * Keeps the sample rate chosen for a device apart from the rate its clients stream at, and joins
 * the two when streaming allows. A request passes an admission test, is stored by SelectRate and
 * goes to AdoptRate, which changes the engine's format at once if nothing streams; system audio
 * and the ASIO client are then told. Otherwise pendingRate_ holds the rate until ClientRateChanged
 * runs. Init comes first, as it sets engine_.
 */
#include "driver/engine/rate_controller.h"

#include "driver/core/stream_formats.h"
#include "driver/core/usb_device.h"
#include "driver/engine/stream_engine.h"
#include "driver/settings/settings_store.h"
#include "shared/rate_table.h"

namespace quill::driver {

bool RateController::Init(std::int32_t slot, StreamEngine* engine) {
    engine_ = engine;
    slot_ = slot;
    // Starting from the client rate makes SelectRate write the store only for a different rate,
    // and leaves this one in place when the device supports none.
    selectedRate_ = engine_->format().clientRate;
    pendingRate_ = 0;
    externalClock_ = clockLocked_ = 0;
    std::uint32_t rate = ReadSelectedRate(static_cast<std::uint32_t>(slot));
    if (!IsRateSupported(rate)) {
        std::uint32_t supported[9];
        if (SupportedRates(supported) != 0) rate = supported[0];
    }
    if (rate != 0) SelectRate(rate);
    return AdoptRate(selectedRate_);
}

bool RateController::IsRateSupported(std::uint32_t rate) const {
    // Every rate outside the nine answers with the default slot's flag.
    return engine_->usb->streamFormats.alternateForRate[RateSlot(rate)] != 0;
}

std::uint32_t RateController::SupportedRates(std::uint32_t (&rates)[9]) const {
    std::uint32_t n = 0;
    for (std::uint32_t rate : kSupportedRates)
        if (IsRateSupported(rate)) rates[n++] = rate;
    return n;
}

std::uint32_t RateController::ClientRate() const { return engine_->format().clientRate; }

bool RateController::WaveActive() const {
    return engine_->systemAudio != nullptr && engine_->systemAudio->ActiveStreams() > 0;
}

bool RateController::AsioAttached() const { return engine_->asio != nullptr && engine_->asio->Attached(); }

bool RateController::StreamsBusy() const { return WaveActive() || AsioAttached(); }

// While busy, only the present rate passes: with a wave stream at 48000, 48000 is granted and
// 44100 refused.
bool RateController::CanChooseRate(std::uint32_t rate) const {
    if (StreamsBusy() || externalClock_ != 0) return rate == ClientRate();
    return IsRateSupported(rate);
}

// An attached ASIO client does not block this test, so it can change its own rate.
bool RateController::CanAsioChooseRate(std::uint32_t rate) const {
    if (WaveActive() || externalClock_ != 0) return rate == ClientRate();
    return IsRateSupported(rate);
}

bool RateController::SelectRate(std::uint32_t rate) {
    if (rate == selectedRate_) return true;
    if (!IsRateSupported(rate)) return false;
    selectedRate_ = rate;
    WriteSelectedRate(static_cast<std::uint32_t>(slot_), rate);
    return true;
}

bool RateController::AdoptRate(std::uint32_t rate) {
    FormatController& f = engine_->format();
    // Noted even if the change must wait. A false result means either no change or a postponed
    // one; SetRate tells them apart by comparing pendingRate with clientRate.
    f.pendingRate = rate;
    if (rate == f.clientRate) return false;
    if (engine_->streamingMode != 0) return false;  // taken over when the last client leaves
    f.clientRate = rate;
    return true;
}

bool RateController::SetRate(std::uint32_t rate, bool admitted, bool follow) {
    if (!admitted || !SelectRate(rate)) return false;
    if (!AdoptRate(rate)) {
        const FormatController& f = engine_->format();
        // Asking for the running rate cancels a wait: streaming at 44100 with 48000 pending, a
        // request for 44100 leaves 0 here.
        pendingRate_ = f.pendingRate == f.clientRate ? 0 : rate;
        return true;
    }
    FollowSystemAudio(rate, follow);
    NotifyAsioClient(rate);
    return true;
}

// The four differ in admission test and in `follow`; the user's false lets system audio switch
// even with fsSyncOff set.
bool RateController::SetRateIfSupported(std::uint32_t rate) { return SetRate(rate, IsRateSupported(rate), true); }
bool RateController::SetRateForUser(std::uint32_t rate) { return SetRate(rate, CanChooseRate(rate), false); }
bool RateController::SetRateForAsio(std::uint32_t rate) { return SetRate(rate, CanAsioChooseRate(rate), true); }
bool RateController::SetRateForStream(std::uint32_t rate) { return SetRate(rate, CanChooseRate(rate), true); }

bool RateController::ReapplyRate() {
    const std::uint32_t rate = pendingRate_ != 0 ? pendingRate_ : ClientRate();
    if (!SelectRate(rate)) return false;
    AdoptRate(rate);
    return true;
}

void RateController::ApplySelectedRate() {
    if (AdoptRate(selectedRate_)) ClientRateChanged();
    // A client still streams at another rate: halt, and the watchdog's restart adopts it.
    if (ClientRate() != selectedRate_) engine_->Halt();
}

void RateController::ClientRateChanged() {
    const std::uint32_t rate = ClientRate();
    // Compared before pendingRate_ is cleared, or a postponed rate would never be recognised.
    const bool follow = rate == pendingRate_;
    if (follow) pendingRate_ = 0;
    FollowSystemAudio(rate, follow);
    NotifyAsioClient(rate);
}

void RateController::FollowSystemAudio(std::uint32_t rate, bool follow) {
    SystemAudioSide* side = engine_->systemAudio;
    if (side == nullptr) return;
    side->SetRequestedRate(rate);
    const DeviceProfile* profile = engine_->format().profile;
    const bool fsSyncOff = profile != nullptr && profile->current.fsSyncOff != 0;
    // A side with active streams is not switched; it has only had the requested rate recorded
    // above.
    if (side->IsSetUp() && rate != side->CurrentRate() && side->ActiveStreams() == 0 && (!fsSyncOff || !follow))
        side->SwitchRate(rate);
}

void RateController::NotifyAsioClient(std::uint32_t rate) {
    AsioClientLink* client = engine_->asio;
    if (client != nullptr && client->Rate() != rate) client->NotifyRateChanged();
}

// Writes unconditionally, unlike SelectRate, which skips an unchanged rate.
void RateController::SaveSelectedRate() const { WriteSelectedRate(static_cast<std::uint32_t>(slot_), selectedRate_); }

}  // namespace quill::driver
