// CAsioTh: the buffer-switch thread and the device set it serves — the eight device slots,
// the primary slot, the device values and the buffer tables — with the device link that opens,
// feeds and closes them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "asio/buffer_size.h"
#include "asio/buffer_tables.h"
#include "asio/channel_map.h"
#include "asio/device_slot.h"
#include "asio/thread_base.h"
#include "shared/control_codes.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// The reply of IOCTL_QDRV_GET_SETTINGS.
using SettingsRecord = RequestRecord<kSettingsRecordBytes>;
inline constexpr std::size_t kSettingsBufferLevelOffset = 288;
// What the settings copy holds before the first reply.
SettingsRecord DefaultSettings();

class CAsioTh : public CUsrThread {
public:
    explicit CAsioTh(AsioOurs* owner);
    ~CAsioTh() override;

    std::uint32_t Run() override;

    // ---- Device link ----
    // Events, thread, discovery of the first ready device among control devices 1 to 4, its
    // registration, and the stream set-up; on failure everything is closed again.
    bool OpenLink();
    // Unregisters and closes every open slot, stops the thread and closes its events.
    void CloseLink();
    // Blocks of every open main-group slot for buffers of `frames`; on failure releases all.
    bool CreateBuffers(std::int32_t frames);
    void ReleaseBuffers();
    // Whether any open slot can run at the rate (the kernel answers the rate back).
    bool CanSampleRate(std::uint32_t rate);
    // The rate change: refused while system audio streams on a device; waits for the devices
    // to report the new rate; sampleRate follows the kernel's answer.
    bool ChangeRate(std::uint32_t rate);
    // The kernel's buffer sizes on the primary slot.
    bool QueryBufferSize(BufferSizeAnswer* answer);
    // The primary slot's rate as the device has it selected; 44100 when the request fails.
    std::uint32_t SelectedRate();
    bool ReadSettings(SettingsRecord* settings);

    bool DevicePresent() const { return devices_.DevicePresent(); }
    CDevOne& Slot(int index) { return slots_[static_cast<std::size_t>(index)]; }
    // The slot that carries the requests concerning the whole stream; nullptr before discovery.
    CDevOne* Primary() const;
    const DeviceChannels& Devices() const { return devices_; }
    BufferTables& Tables() { return tables_; }
    std::int32_t BytesPerSample() const { return bytesPerSample_; }
    std::int32_t PeriodBytes() const { return periodBytes_; }
    std::int32_t SampleRate() const { return sampleRate_.load(std::memory_order_acquire); }
    user::Handle PeriodEvent() const { return periodEvent_; }

private:
    bool CreateEvents();
    void CloseEvents();
    // Opens and registers the first ready device of slots 0 to 3.
    bool Discover();
    // A removed device's slot: unmap, unregister, close; the next open slot becomes primary.
    void RemoveDevice(int index);
    void SetControl(CDevOne& slot);

    std::array<CDevOne, kSlotCount> slots_;
    std::atomic<int> primary_{-1};
    DeviceChannels devices_;  // open flags and per-device channel counts
    BufferTables tables_;
    std::int32_t bytesPerSample_ = 2;
    std::int32_t periodBytes_ = 0;
    std::atomic<std::int32_t> sampleRate_{0};

    std::array<user::Handle, kSlotCount> slotEvents_{};
    user::Handle notifyEvent_ = 0;
    user::Handle periodEvent_ = 0;
    std::array<user::Handle, 12> waitList_{};
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
