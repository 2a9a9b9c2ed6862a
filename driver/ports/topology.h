// The topology subdevice: a record with per-rate pin tables, and the miniport whose filter
// carries one render and one capture path per supported rate between the wave filters and
// the line connectors.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/ports/subdevice_record.h"
#include "platform/audio/miniport.h"
#include "platform/audio/unknown_object.h"
#include "shared/rate_table.h"

namespace quill::driver::ports {

// The connector pins' display-name identifiers (registered by the installation).
inline constexpr audio::Guid kLineInputName = {0x8E4A6F31, 0x52C7, 0x4B1D, {0x9F, 0x26, 0x71, 0x0A, 0xD3, 0x5E, 0x44, 0x01}};
inline constexpr audio::Guid kLineOutputName = {0x8E4A6F31, 0x52C7, 0x4B1D, {0x9F, 0x26, 0x71, 0x0A, 0xD3, 0x5E, 0x44, 0x02}};

inline constexpr std::uint32_t kPinMapSize = 128;
inline constexpr std::uint32_t kMaxRates = static_cast<std::uint32_t>(kSupportedRateCount);

// One rate's share of the topology's pins.
struct TopologyRateEntry {
    std::uint32_t rate = 0;
    std::uint32_t pinCount = 0;
    std::uint32_t base = 0;  // the rate's position in the supported list
};

class TopologyRecord final : public SubdeviceRecord {
public:
    [[nodiscard]] kernel::NtStatus CreateMiniport(kernel::PoolType pool, audio::IUnknown** miniport) override;
    void LinkMiniport(audio::IUnknown* miniport) override;

    // Rebuilds the tables from the supported rates (ascending, at most nine).
    void Rebuild(const std::uint32_t* rates, std::uint32_t count);
    // The topology pin a wave filter of the given subdevice index connects to at rate
    // (render: the wave's bridge output goes in here; capture: this pin goes to the wave).
    std::uint32_t RenderPinFor(std::uint32_t rate, std::uint32_t index) const;
    std::uint32_t CapturePinFor(std::uint32_t rate, std::uint32_t index) const;

    std::uint16_t instance = 0;
    std::uint32_t renderCount = 0;   // B
    std::uint32_t captureCount = 0;  // A
    TopologyRateEntry renderEntries[kMaxRates] = {};
    TopologyRateEntry captureEntries[kMaxRates] = {};
    std::uint32_t renderMap[kPinMapSize] = {};
    std::uint32_t captureMap[kPinMapSize] = {};
};

class TopologyMiniport final : public audio::UnknownObject<TopologyMiniport, audio::IMiniportTopology> {
public:
    // From non-paged pool tagged "PcCr", with one reference.
    [[nodiscard]] static kernel::NtStatus Create(audio::IUnknown** miniport, audio::IUnknown* outer);

    [[nodiscard]] kernel::NtStatus NonDelegatingQueryInterface(const audio::Guid& iid, void** object) override;

    [[nodiscard]] kernel::NtStatus GetDescription(const audio::PcFilterDescriptor** description) override;
    [[nodiscard]] kernel::NtStatus DataRangeIntersection(std::uint32_t, const audio::KsDataRange*, const audio::KsDataRange*,
                                                         std::uint32_t, void*, std::uint32_t*) override {
        return kernel::STATUS_NOT_IMPLEMENTED;
    }
    [[nodiscard]] kernel::NtStatus Init(audio::IUnknown* adapter, audio::ResourceList* resources,
                                        audio::IPortTopology* port) override;

    void Link(const TopologyRecord* record);

private:
    friend class audio::UnknownObject<TopologyMiniport, audio::IMiniportTopology>;
    explicit TopologyMiniport(audio::IUnknown* outer) : UnknownObject(outer) {}
    ~TopologyMiniport();
    void Build();

    static constexpr std::uint32_t kMaxPins = 4 * kMaxRates;
    static constexpr std::uint32_t kMaxNodes = 2 * kMaxRates;

    audio::IUnknown* adapterCommon_ = nullptr;
    std::uint32_t renderCount_ = 0, captureCount_ = 0;
    audio::PcFilterDescriptor filter_ = {};
    audio::PcPinDescriptor pins_[kMaxPins] = {};
    audio::PcNodeDescriptor nodes_[kMaxNodes] = {};
    audio::PcConnectionDescriptor connections_[2 * kMaxNodes] = {};
};

}  // namespace quill::driver::ports
