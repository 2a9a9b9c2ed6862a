/*
 * Keeps a table from handles to blocks that come from Process::allocate, each with a lock count. A
 * handle passes through allocate, then paired lock and unlock calls, then free, which ends it for
 * good. One mutex guards the table and the counts, and the calls into Process are made without
 * holding it.
 */
#include "platform/sim/movable_memory.h"

#include "platform/sim/objects.h"
#include "platform/user/handle.h"

namespace quill::sim {

using namespace user;

std::uint32_t MovableMemory::allocate(Process& process, std::size_t bytes, std::uint64_t* handle) {
    *handle = 0;
    if (bytes == 0) return ERROR_INVALID_PARAMETER;
    const std::uint64_t address = process.allocate(bytes);  // zero-filled
    if (address == 0) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> guard(lock_);
    *handle = nextHandle_;
    // Handles only go up and are not reused: the first is 0x10008, the next 0x10010, so a stale
    // handle is not found rather than naming a newer block.
    nextHandle_ += 8;
    blocks_[*handle] = Block{address, bytes, 0};
    return ERROR_SUCCESS;
}

std::uint32_t MovableMemory::lock(std::uint64_t handle, void** address) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return ERROR_INVALID_HANDLE;
    ++it->second.locks;
    *address = reinterpret_cast<void*>(it->second.address);
    return ERROR_SUCCESS;
}

std::uint32_t MovableMemory::unlock(std::uint64_t handle, bool* stillLocked) {
    std::lock_guard<std::mutex> guard(lock_);
    *stillLocked = false;
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return ERROR_INVALID_HANDLE;
    // Two locks need two unlocks: the first leaves 1 and sets *stillLocked, the second leaves 0
    // and clears it, and a third ends here with the count still 0.
    if (it->second.locks == 0) return ERROR_NOT_LOCKED;
    *stillLocked = --it->second.locks != 0;
    return ERROR_SUCCESS;
}

std::uint32_t MovableMemory::free(Process& process, std::uint64_t handle) {
    std::uint64_t address = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = blocks_.find(handle);
        if (it == blocks_.end()) return ERROR_INVALID_HANDLE;
        address = it->second.address;
        // Erasing under the lock lets just one of two racing frees reach process.free; the lock
        // count is not consulted.
        blocks_.erase(it);
    }
    // A block the kernel still has locked lives on until the kernel unlocks it.
    process.free(address);
    return ERROR_SUCCESS;
}

std::uint32_t MovableMemory::size(std::uint64_t handle, std::size_t* bytes) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = blocks_.find(handle);
    *bytes = it == blocks_.end() ? 0 : it->second.bytes;
    return it == blocks_.end() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

std::uint32_t MovableMemory::lockCount(std::uint64_t handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? 0 : it->second.locks;
}

std::size_t MovableMemory::blockCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_.size();
}

void MovableMemory::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    blocks_.clear();
}

}  // namespace quill::sim
