// The wave subdevice set of a device: its render and capture subdevices, their names and
// stream records, the wave bookkeeping that tells when the ports may be registered anew,
// registration with their physical connections to the topology port, and the
// re-registration that follows the device's rate. It is the engine's system-audio side.
#pragma once

#include <cstdint>

#include "driver/engine/engine_links.h"
#include "driver/ports/subdevice_record.h"
#include "driver/ports/topology.h"
#include "driver/ports/wave_stream_record.h"
#include "platform/kernel/locks.h"

namespace quill::driver {
struct StreamEngine;
}

namespace quill::driver::ports {

class WaveMiniport;

// The subdevice descriptor: kind (1 or 4 render, 2 capture, 3 or 5 both), two reserved
// fields, render and capture channel counts.
struct WaveDescriptor {
    std::uint32_t kind;
    std::uint32_t reserved0;
    std::uint32_t reserved1;
    std::uint32_t renderChannels;
    std::uint32_t captureChannels;
};

constexpr bool HasRender(std::uint32_t kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 5; }
constexpr bool HasCapture(std::uint32_t kind) { return kind == 2 || kind == 3 || kind == 5; }

inline constexpr std::uint32_t kRateWithoutWavePorts = 352800;
inline constexpr std::uint32_t kNameTableSize = 16;
inline constexpr std::uint32_t kNameChars = 20;
inline constexpr std::uint32_t kWaveSubdeviceCount = 2;

class WaveSubdevice final : public SubdeviceRecord {
public:
    [[nodiscard]] kernel::NtStatus CreateMiniport(kernel::PoolType pool, audio::IUnknown** miniport) override;
    void LinkMiniport(audio::IUnknown* miniport) override;

    WaveSet* set = nullptr;
    StreamEngine* engine = nullptr;
    WaveDescriptor descriptor = {};
    std::uint32_t index = 0;
    const char16_t* name = nullptr;
    WaveStreamRecord records[2];         // render, capture
    WaveMiniport* liveMiniport = nullptr;  // the registered port's miniport, no reference
    std::uint32_t waveRate = 0;
};

class WaveSet final : public SystemAudioSide {
public:
    void Initialize(StreamEngine* engine, TopologyRecord* topology);

    // Bring-up: the wave subdevices for the rate and their connections to the topology.
    [[nodiscard]] kernel::NtStatus Register(kernel::DeviceObject* device, kernel::Irp* irp, audio::IUnknown* adapter,
                                            std::uint16_t instance, std::uint32_t rate);
    // Device teardown: lets go of the kept ports and leaves the engine.
    void TearDown();

    // Re-registration for rate b (see the header comment); userChange skips the FsSyncOff rule.
    void Reregister(std::uint32_t rate, bool userChange);

    // Bookkeeping.
    void Enter(std::uint32_t rate);
    void Leave();
    // The one active stream changed its rate in place.
    void Rerate(std::uint32_t rate);
    std::uint32_t ActiveCount();
    bool Busy();
    std::uint32_t RunningRate();
    std::uint32_t PendingRate();
    std::uint32_t secondCount = 0;  // nothing in this driver raises it; it blocks like the first

    // SystemAudioSide.
    std::uint32_t ActiveStreams() override { return ActiveCount(); }
    bool IsSetUp() override { return setUp_; }
    std::uint32_t CurrentRate() override;
    void SetRequestedRate(std::uint32_t rate) override;
    bool SwitchRate(std::uint32_t rate) override;

    WaveSubdevice subdevices[kWaveSubdeviceCount];
    char16_t renderNames[kNameTableSize][kNameChars] = {};
    char16_t captureNames[kNameTableSize][kNameChars] = {};
    char16_t duplexNames[kNameTableSize][kNameChars] = {};

private:
    [[nodiscard]] kernel::NtStatus RegisterWaves(std::uint32_t rate, bool onlyMissing);
    [[nodiscard]] kernel::NtStatus RegisterConnections(std::uint32_t rate);
    void UnregisterConnections(std::uint32_t rate);
    void RebuildTopology();
    bool FsSyncOff();

    StreamEngine* engine_ = nullptr;
    TopologyRecord* topology_ = nullptr;
    kernel::DeviceObject* device_ = nullptr;
    kernel::Irp* irp_ = nullptr;
    audio::IUnknown* adapter_ = nullptr;  // no reference: the adapter outlives the ports
    std::uint16_t instance_ = 0;
    bool setUp_ = false;
    kernel::Mutex registration_;  // one registration change at a time

    kernel::SpinLock lock_;  // the bookkeeping below
    std::uint32_t waveRate_ = 0;
    std::uint32_t pendingRate_ = 0;
    std::uint32_t runningRate_ = 0;
    std::uint32_t activeCount_ = 0;
};

}  // namespace quill::driver::ports
