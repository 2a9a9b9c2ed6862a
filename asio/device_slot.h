// CDevOne: one of the driver's eight device slots — its control device, the two memory blocks
// it shares with the kernel driver, and its registration record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "asio/build_variant.h"
#include "asio/period_copy.h"
#include "asio/request_record.h"
#include "platform/user/handle.h"
#include "platform/user/memory.h"
#include "shared/control_codes.h"
#include "shared/shared_ring_header.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

// The record of IOCTL_QDRV_ASIO_OPEN, kept for IOCTL_QDRV_ASIO_CLOSE.
using OpenRecord = RequestRecord<kAsioOpenRecordBytes>;
namespace open_record {
inline constexpr std::size_t kNotify = 4;          // 8 bits: register the notification event
inline constexpr std::size_t kNotifyEvent = 8;     // 64 bits
inline constexpr std::size_t kNotifyToken = 16;    // written by the kernel driver
inline constexpr std::size_t kRemovalEvent = 24;   // 64 bits
inline constexpr std::size_t kRemovalToken = 32;   // written by the kernel driver
inline constexpr std::size_t kWatchedThread = 40;  // 64 bits
}  // namespace open_record

class CDevOne {
public:
    // Index 0 to 7; the path names control device index + 1 ("\\.\Quilldrv001" ...).
    void Init(std::int32_t index);

    std::int32_t Index() const { return index_; }
    const char* DevicePath() const { return devicePath_; }
    bool IsOpen() const { return Handle() != user::kInvalidHandle; }

    // Opens the slot's own handle; false when the device does not open.
    bool Open();
    // Sends a request on the slot's handle; false (nothing sent) when it is not open or being
    // closed.
    template <std::size_t Bytes>
    bool Send(std::uint32_t code, RequestRecord<Bytes>& record) const {
        const HandleUse use(*this);
        return use.Held() && SendRequest(Handle(), code, record);
    }
    bool SendEmpty(std::uint32_t code) const {
        const HandleUse use(*this);
        return use.Held() && SendEmptyRequest(Handle(), code);
    }

    // Registers with the kernel driver's ASIO client: the notification and removal events and
    // the thread it watches. True on success; the record is kept for the close request.
    bool RegisterClient(user::Handle notifyEvent, user::Handle removalEvent, user::Handle watchedThread);
    // Sends the close request with the kept record and clears the record's notification flag
    // and 64-bit fields.
    void UnregisterClient();
    // Closes the slot: unmaps its buffer and unregisters its client when asked, then closes the
    // handle. The device's removal (on the buffer-switch thread) and the link's close (on the
    // host's) may both come here: the first closes, after the requests other threads have on
    // the handle; the other returns at once, and no request starts meanwhile.
    void Close(bool unmap, bool unregister);

    // Allocates the slot's blocks for buffers of `frames` frames and `channels` channels, maps the
    // stream block into the kernel driver (when the slot is open) and replaces the old blocks.
    // A disabled slot does nothing and succeeds.
    bool CreateBuffer(bool enabled, std::int32_t frames, std::int32_t bytesPerSample, std::int32_t channels);
    // Unmaps (when open) and frees both blocks; nothing when the slot holds none.
    void ReleaseBuffers();
    bool HasBuffers() const { return sampleBlock_ != nullptr && header_ != nullptr; }
    // Frees whatever blocks remain without asking the kernel driver.
    void FreeBlocks();

    SharedRingHeader* Header() const { return header_; }
    std::byte* SampleStart() const;
    // Zeroes the usable area of the sample block (the host's halves).
    void SilenceSampleBlock() const;
    // Zeroes everything after the header (all rings).
    void SilenceRings() const;
    SlotRings Rings(std::int32_t inputs, std::int32_t outputs, std::size_t periodBytes) const;

    std::int32_t SyncValue() const { return syncValue_; }
    void SetSyncValue(std::int32_t value) { syncValue_ = value; }
    bool Active() const { return slotActive_.load(std::memory_order_acquire) != 0; }
    void SetActive(bool active) { slotActive_.store(active ? 1 : 0, std::memory_order_release); }

private:
    // Requests go through Send, counted, never on the raw value: once a close has run, the
    // value may name another object of the process.
    user::Handle Handle() const { return deviceHandle_.load(std::memory_order_acquire); }

    // A request on the handle, counted so that a close waits for it; not held once the
    // slot is closing.
    class HandleUse {
    public:
        explicit HandleUse(const CDevOne& slot) : slot_(slot) {
            held_ = (slot_.handleUsers_.fetch_add(1, std::memory_order_acq_rel) & kClosing) == 0;
        }
        ~HandleUse() { slot_.handleUsers_.fetch_sub(1, std::memory_order_acq_rel); }
        HandleUse(const HandleUse&) = delete;
        HandleUse& operator=(const HandleUse&) = delete;
        bool Held() const { return held_; }

    private:
        const CDevOne& slot_;
        bool held_ = false;
    };
    static constexpr std::uint32_t kClosing = 0x80000000u;

    struct Block {
        user::MemoryHandle memory = 0;
        std::byte* address = nullptr;
    };
    void ClearOpenRecord();
    static bool Allocate(std::size_t bytes, Block* block);
    static void Free(Block* block);
    bool MapStreamBlock(const Block& stream, std::int32_t frames, std::int32_t bytesPerSample,
                        std::int32_t channels);

    std::int32_t index_ = 0;
    char devicePath_[260] = {};
    std::atomic<user::Handle> deviceHandle_{user::kInvalidHandle};
    mutable std::atomic<std::uint32_t> handleUsers_{0};  // requests in flight, and kClosing
    user::MemoryHandle sampleMemory_ = 0;
    std::byte* sampleBlock_ = nullptr;
    user::MemoryHandle streamMemory_ = 0;
    SharedRingHeader* header_ = nullptr;
    OpenRecord openRecord_;
    std::int32_t syncValue_ = 0;
    std::atomic<std::int32_t> slotActive_{0};
};

}  // namespace quill::asio::QUILL_ASIO_VARIANT
