/*
 * Opens a control device, exchanges requests with it and manages the two memory blocks used for
 * streaming. Init sets the path that Open needs, and RegisterClient and CreateBuffer then work on
 * the open handle. Requests sent through Send are counted in handleUsers_, which lets Close shut
 * out new ones and wait for those in flight before it gives up the handle. New blocks are
 * allocated and mapped before they replace the old ones, so a failed CreateBuffer leaves the
 * slot's previous blocks in place.
 */
#include "asio/device_slot.h"

#include <cstdio>
#include <cstring>

#include "asio/shared_blocks.h"
#include "asio/trace.h"
#include "platform/user/time.h"

namespace quill::asio::QUILL_ASIO_VARIANT {

void CDevOne::Init(std::int32_t index) {
    index_ = index;
    // The zeros are literal text, so index 7 gives a name ending in 008.
    std::snprintf(devicePath_, sizeof devicePath_, "\\\\.\\%s00%d", "Quilldrv", index + 1);
}

bool CDevOne::Open() {
    const user::Handle handle = user::CreateFileA(devicePath_, user::GENERIC_READ | user::GENERIC_WRITE,
                                                  user::OPEN_EXISTING, user::FILE_FLAG_OVERLAPPED);
    deviceHandle_.store(handle, std::memory_order_release);
    // This also clears kClosing, which an earlier Close leaves set; otherwise Send would refuse
    // every request after reopening. The handle is stored first, so a request admitted from here
    // on finds the new one.
    handleUsers_.store(0, std::memory_order_release);  // closed before: nobody uses it
    return handle != user::kInvalidHandle;
}

bool CDevOne::RegisterClient(user::Handle notifyEvent, user::Handle removalEvent, user::Handle watchedThread) {
    // Starts from an empty record so that no token from an earlier registration is sent along.
    openRecord_ = {};
    openRecord_.bytes[open_record::kNotify] = 1;
    openRecord_.Put64(open_record::kNotifyEvent, WideField(notifyEvent));
    openRecord_.Put64(open_record::kRemovalEvent, WideField(removalEvent));
    openRecord_.Put64(open_record::kWatchedThread, WideField(watchedThread));
    return Send(IOCTL_QDRV_ASIO_OPEN, openRecord_);
}

void CDevOne::UnregisterClient() {
    // Sent before the record is cleared, because the request must carry the tokens the kernel
    // driver wrote at registration.
    Send(IOCTL_QDRV_ASIO_CLOSE, openRecord_);
    ClearOpenRecord();
}

void CDevOne::ClearOpenRecord() {
    openRecord_.bytes[open_record::kNotify] = 0;
    for (std::size_t field : {open_record::kNotifyEvent, open_record::kNotifyToken, open_record::kRemovalEvent,
                              open_record::kRemovalToken, open_record::kWatchedThread})
        openRecord_.Put64(field, 0);
}

void CDevOne::Close(bool unmap, bool unregister) {
    // Only the caller that finds the bit clear goes on. With two requests in flight the word
    // becomes 0x80000002, and the loop below waits until the low bits reach 0.
    if ((handleUsers_.fetch_or(kClosing, std::memory_order_acq_rel) & kClosing) != 0) return;
    // A request in the kernel driver never waits for this program's threads: this ends.
    while ((handleUsers_.load(std::memory_order_acquire) & ~kClosing) != 0) user::Sleep(1);
    // Taking the handle out makes IsOpen() false before the final requests. A slot that was never
    // opened ends here.
    const user::Handle handle = deviceHandle_.exchange(user::kInvalidHandle, std::memory_order_acq_rel);
    if (handle == user::kInvalidHandle) return;
    // The final requests use the handle taken above directly, since Send refuses everything once
    // kClosing is set.
    if (unmap) SendEmptyRequest(handle, IOCTL_QDRV_ASIO_UNMAP_BUFFER);
    if (unregister) {
        SendRequest(handle, IOCTL_QDRV_ASIO_CLOSE, openRecord_);
        ClearOpenRecord();
    }
    user::CloseHandle(handle);
}

bool CDevOne::Allocate(std::size_t bytes, Block* block) {
    // GHND memory is movable and zeroed; locking it gives the fixed address that the block needs
    // while it is shared. If the lock fails the memory is freed again, so the caller gets a
    // complete block or an empty one.
    block->memory = user::GlobalAlloc(user::GHND, bytes);
    if (block->memory == 0) return false;
    block->address = static_cast<std::byte*>(user::GlobalLock(block->memory));
    if (block->address != nullptr) return true;
    user::GlobalFree(block->memory);
    block->memory = 0;
    return false;
}

// An empty block is ignored, so callers can pass one that was never filled.
void CDevOne::Free(Block* block) {
    if (block->memory == 0) return;
    user::GlobalUnlock(block->memory);
    user::GlobalFree(block->memory);
    *block = {};
}

bool CDevOne::MapStreamBlock(const Block& stream, std::int32_t frames, std::int32_t bytesPerSample,
                             std::int32_t channels) {
    // The size the system reports for the allocation, which can be larger than the size requested.
    const auto blockBytes = static_cast<std::uint32_t>(user::GlobalSize(stream.memory));
    const auto ringFrames = static_cast<std::uint32_t>(frames) * kAsioPeriodsPerRing;
    const auto address = reinterpret_cast<std::uintptr_t>(stream.address);
    bool mapped;
    // The two layouts differ from offset 12 on: the 32-bit record has a 4-byte address there and
    // the size at 16, while the 64-bit one has an 8-byte address at 16 and the size at 24.
    if constexpr (kIs32BitBuild) {
        RequestRecord<kAsioMapRecord32Bytes> record;
        record.Put32(4, static_cast<std::uint32_t>(frames));
        record.Put32(8, ringFrames);
        record.Put32(12, static_cast<std::uint32_t>(address));
        record.Put32(16, blockBytes);
        mapped = Send(IOCTL_QDRV_ASIO_MAP_BUFFER, record);
    } else {
        RequestRecord<kAsioMapRecordBytes> record;
        record.Put32(4, static_cast<std::uint32_t>(frames));
        record.Put32(8, ringFrames);
        record.Put64(16, address);
        record.Put32(24, blockBytes);
        mapped = Send(IOCTL_QDRV_ASIO_MAP_BUFFER, record);
    }
    const std::int32_t periodBytes = frames * bytesPerSample;
    Trace("  >>CDevOne::CreateBuffer %s: max %d(%d samples), req %d(%d samples), chs %d\n", Outcome(mapped ? 0 : -1),
          bytesPerSample * static_cast<std::int32_t>(kMaxBufferFrames), static_cast<std::int32_t>(kMaxBufferFrames),
          periodBytes, frames, channels);
    return mapped;
}

bool CDevOne::CreateBuffer(bool enabled, std::int32_t frames, std::int32_t bytesPerSample, std::int32_t channels) {
    if (!enabled) return true;
    if (!SlotCanHold(frames) || bytesPerSample <= 0 || channels <= 0) return false;
    Block sample, stream;
    const auto bps = static_cast<std::uint32_t>(bytesPerSample);
    const auto count = static_cast<std::uint32_t>(channels);
    if (!Allocate(SampleBlockBytes(bps, count), &sample)) return false;
    if (!Allocate(StreamBlockBytes(static_cast<std::uint32_t>(frames), bps, count), &stream)) {
        Free(&sample);
        return false;
    }
    auto* header = reinterpret_cast<SharedRingHeader*>(stream.address);
    // Written before the mapping request, so the header already carries its size when the kernel
    // driver receives the block.
    header->headerSize = kSharedRingHeaderBytes;
    // A slot whose device was removed since it was opened gets its blocks without a mapping.
    if (IsOpen() && !MapStreamBlock(stream, frames, bytesPerSample, channels)) {
        Free(&stream);
        Free(&sample);
        return false;
    }
    // The old blocks are remembered before the members are overwritten and freed only after the
    // swap. On first creation both are empty and Free does nothing.
    Block oldSample{sampleMemory_, sampleBlock_}, oldStream{streamMemory_, reinterpret_cast<std::byte*>(header_)};
    sampleMemory_ = sample.memory;
    sampleBlock_ = sample.address;
    streamMemory_ = stream.memory;
    header_ = header;
    Free(&oldSample);
    Free(&oldStream);
    // Length in bytes of one channel's ring: 256 frames of 4 bytes make 1024 bytes per period,
    // times the periods per ring.
    const std::uint32_t ringLength = static_cast<std::uint32_t>(frames) * bps * kAsioPeriodsPerRing;
    StoreWord(header->inRingLength, ringLength);
    StoreWord(header->outRingLength, ringLength);
    StoreWord(header->inReadOffset, 0u);
    StoreWord(header->inWraps, 0u);
    StoreWord(header->inDriverWord, std::uint64_t{0});
    StoreWord(header->outDriverWord, std::uint64_t{0});
    StoreWord(header->outWriteOffset, 0u);
    StoreWord(header->outWraps, 0u);
    return true;
}

void CDevOne::ReleaseBuffers() {
    if (!HasBuffers()) return;
    // The kernel driver has to let go of the stream block before its memory is freed.
    if (IsOpen()) SendEmpty(IOCTL_QDRV_ASIO_UNMAP_BUFFER);
    FreeBlocks();
}

void CDevOne::FreeBlocks() {
    Block sample{sampleMemory_, sampleBlock_}, stream{streamMemory_, reinterpret_cast<std::byte*>(header_)};
    Free(&sample);
    Free(&stream);
    // Free resets only the local copies, so the members are cleared here; a second call then finds
    // nothing to free.
    sampleMemory_ = streamMemory_ = 0;
    sampleBlock_ = nullptr;
    header_ = nullptr;
}

std::byte* CDevOne::SampleStart() const { return sampleBlock_ != nullptr ? SampleBlockStart(sampleBlock_) : nullptr; }

void CDevOne::SilenceSampleBlock() const {
    if (sampleBlock_ == nullptr) return;
    const std::size_t bytes = user::GlobalSize(sampleMemory_);
    std::byte* start = SampleStart();
    // The usable area can begin after the block's first byte, so that gap is subtracted: with 4096
    // bytes and a start 64 bytes in, 4032 are zeroed.
    std::memset(start, 0, bytes - static_cast<std::size_t>(start - sampleBlock_));
}

void CDevOne::SilenceRings() const {
    if (header_ == nullptr) return;
    const std::size_t bytes = user::GlobalSize(streamMemory_);
    // The header is left alone, so the ring lengths, offsets and wrap counts survive.
    std::memset(reinterpret_cast<std::byte*>(header_) + kSharedRingHeaderBytes, 0, bytes - kSharedRingHeaderBytes);
}

SlotRings CDevOne::Rings(std::int32_t inputs, std::int32_t outputs, std::size_t periodBytes) const {
    // The pointers are borrowed from the slot: null when it has no blocks, and stale once the
    // blocks are freed or replaced.
    return SlotRings{header_, SampleStart(), inputs, outputs, periodBytes};
}

}  // namespace quill::asio::QUILL_ASIO_VARIANT
