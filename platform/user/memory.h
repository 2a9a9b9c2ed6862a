// Movable, zero-initialised memory blocks of a user-mode program, addressed through a handle
// and reached through a lock. A locked block's address stays valid until its last unlock;
// memory of the block can be handed to a driver to lock and map. Failures leave a Win32
// error code for LastError().
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::user {

// The handle of a block; 0 means none.
using MemoryHandle = std::uint64_t;

inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A block of bytes (more than 0); flags must be GHND. 0 on failure.
MemoryHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes);
// Raises the block's lock count and returns its address; nullptr on failure.
void* GlobalLock(MemoryHandle block);
// Lowers the lock count. True while the block stays locked; false with LastError
// ERROR_SUCCESS once it is unlocked, or with ERROR_NOT_LOCKED if it was not locked.
bool GlobalUnlock(MemoryHandle block);
// Frees the block, locked or not; 0 on success, else the handle back.
MemoryHandle GlobalFree(MemoryHandle block);
// The block's size in bytes; 0 on failure.
std::size_t GlobalSize(MemoryHandle block);

}  // namespace quill::user
