// AdapterCommon: the adapter object that start-device creates and registers for power
// management. Its last release, made by the port class library at removal, tears the
// device down.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio/portcls.h"

namespace quill::driver {

struct DeviceContext;

// The driver's private interface of the adapter object.
inline constexpr audio::Guid IID_IAdapterCommon = {
    0x6A1C3E52, 0x8B0D, 0x4F27, {0x9C, 0x61, 0x2E, 0x47, 0xD3, 0x05, 0xB8, 0x9A}};

class IAdapterCommon : public audio::IUnknown {
public:
    [[nodiscard]] virtual kernel::NtStatus Init(audio::ResourceList* resources, kernel::DeviceObject* device) = 0;

protected:
    ~IAdapterCommon() = default;
};

class AdapterCommon final : public IAdapterCommon, public audio::IAdapterPowerManagement {
public:
    // A new object with one reference, from pool tagged "PcCr"; nullptr without memory.
    static AdapterCommon* Create();

    [[nodiscard]] kernel::NtStatus QueryInterface(const audio::Guid& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    [[nodiscard]] kernel::NtStatus Init(audio::ResourceList* resources, kernel::DeviceObject* device) override;

    void PowerChangeState(std::uint32_t newState) override;
    [[nodiscard]] kernel::NtStatus QueryPowerChangeState(std::uint32_t newState) override;
    [[nodiscard]] kernel::NtStatus QueryDeviceCapabilities(audio::DeviceCapabilities* capabilities) override;

    std::uint32_t PowerState() const { return powerState_; }

private:
    AdapterCommon() = default;
    ~AdapterCommon() = default;
    // The device's teardown, run by the last release.
    void Destroy();

    std::atomic<std::uint32_t> references_{1};
    DeviceContext* context_ = nullptr;
    std::uint32_t powerState_ = kernel::PowerDeviceD0;
};

}  // namespace quill::driver
