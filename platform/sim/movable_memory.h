// A process's movable memory blocks: handles to zero-filled blocks of the process's memory
// (so that a driver can lock them) with their lock counts. Blocks never move here; a locked
// block's address is what the program may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace quill::sim {

class Process;

class MovableMemory {
public:
    // Calls return a Win32 error code.
    std::uint32_t allocate(Process& process, std::size_t bytes, std::uint64_t* handle);
    std::uint32_t lock(std::uint64_t handle, void** address);
    // *stillLocked tells whether locks remain.
    std::uint32_t unlock(std::uint64_t handle, bool* stillLocked);
    std::uint32_t free(Process& process, std::uint64_t handle);
    std::uint32_t size(std::uint64_t handle, std::size_t* bytes) const;

    std::uint32_t lockCount(std::uint64_t handle) const;  // for tests; 0 for unknown handles
    std::size_t blockCount() const;
    // The process is gone: forget every block (the process released the memory).
    void clear();

private:
    struct Block {
        std::uint64_t address;
        std::size_t bytes;
        std::uint32_t locks;
    };
    mutable std::mutex lock_;
    std::map<std::uint64_t, Block> blocks_;  // by handle
    std::uint64_t nextHandle_ = 0x10008;     // never 0, fits a 32-bit program
};

}  // namespace quill::sim
