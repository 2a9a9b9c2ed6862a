// RateController: a device's selected sample rate ("DrvFreq"), the rules by which the
// engine, the settings panel, the ASIO driver and a kernel wave stream may change it, and
// how the system audio side and the ASIO client follow.
#pragma once

#include <cstdint>

namespace quill::driver {

struct StreamEngine;

class RateController {
public:
    // Links to the engine, reads the stored rate (or the lowest supported one) and adopts
    // it. Returns whether the engine's client-side rate changed.
    bool Init(std::int32_t slot, StreamEngine* engine);

    bool IsRateSupported(std::uint32_t rate) const;
    // The supported known rates in ascending order; returns how many (at most 9).
    std::uint32_t SupportedRates(std::uint32_t (&rates)[9]) const;
    bool CanChooseRate(std::uint32_t rate) const;      // the panel's rule
    bool CanAsioChooseRate(std::uint32_t rate) const;  // the ASIO driver's rule

    bool SelectRate(std::uint32_t rate);
    bool AdoptRate(std::uint32_t rate);

    bool SetRateIfSupported(std::uint32_t rate);
    bool SetRateForUser(std::uint32_t rate);
    bool SetRateForAsio(std::uint32_t rate);
    bool SetRateForStream(std::uint32_t rate);
    bool ReapplyRate();
    void ApplySelectedRate();
    void ClientRateChanged();
    void SaveSelectedRate() const;

    // Queries.
    std::uint32_t SelectedRate() const { return selectedRate_; }
    std::uint32_t PendingRate() const { return pendingRate_; }
    std::uint32_t ClientRate() const;
    std::uint8_t ExternalClock() const { return externalClock_; }
    std::uint8_t ClockLocked() const { return clockLocked_; }
    bool StreamsBusy() const;
    bool WaveActive() const;
    bool AsioAttached() const;

private:
    bool SetRate(std::uint32_t rate, bool admitted, bool follow);
    void FollowSystemAudio(std::uint32_t rate, bool follow);
    void NotifyAsioClient(std::uint32_t rate);

    std::int32_t slot_ = 0;
    StreamEngine* engine_ = nullptr;
    std::uint32_t selectedRate_ = 0;
    std::uint8_t externalClock_ = 0;
    std::uint8_t clockLocked_ = 0;
    std::uint32_t pendingRate_ = 0;
};

}  // namespace quill::driver
