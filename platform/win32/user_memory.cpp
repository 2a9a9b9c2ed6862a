// Movable memory blocks of user-mode programs on Windows: the system's global memory.
#include "platform/user/memory.h"
#include "platform/win32/system_handles.h"
#include "platform/win32/windows_api.h"

namespace quill::user {

namespace {

HGLOBAL ToSystemBlock(MemoryHandle block) { return win32::ToSystem(block); }

}  // namespace

MemoryHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
    // Only movable, zero-filled blocks of some size are offered.
    if (flags != GHND || bytes == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return win32::FromSystem(::GlobalAlloc(flags, bytes));
}

void* GlobalLock(MemoryHandle block) { return ::GlobalLock(ToSystemBlock(block)); }

bool GlobalUnlock(MemoryHandle block) {
    // A block that becomes unlocked must leave no error; the system need not clear an older one.
    ::SetLastError(ERROR_SUCCESS);
    return ::GlobalUnlock(ToSystemBlock(block)) != FALSE;
}

MemoryHandle GlobalFree(MemoryHandle block) {
    return ::GlobalFree(ToSystemBlock(block)) == nullptr ? 0 : block;
}

std::size_t GlobalSize(MemoryHandle block) { return ::GlobalSize(ToSystemBlock(block)); }

}  // namespace quill::user
