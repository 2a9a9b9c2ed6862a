// Movable memory blocks of user-mode programs in the simulated machine, for the calling
// thread's process.
#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/sim/user_state.h"
#include "platform/user/handle.h"
#include "platform/user/memory.h"

namespace quill::user {

namespace {

sim::Process& CallingProcess() { return sim::Machine::Current().currentProcess(); }

// Sets the last error of a failed call; true for success.
bool Check(std::uint32_t error) {
    if (error != ERROR_SUCCESS) sim::SetUserError(error);
    return error == ERROR_SUCCESS;
}

}  // namespace

MemoryHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
    // Only movable, zero-filled blocks exist here.
    if (flags != GHND) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    sim::Process& process = CallingProcess();
    MemoryHandle block = 0;
    Check(process.user().memory().allocate(process, bytes, &block));
    return block;
}

void* GlobalLock(MemoryHandle block) {
    void* address = nullptr;
    return Check(CallingProcess().user().memory().lock(block, &address)) ? address : nullptr;
}

bool GlobalUnlock(MemoryHandle block) {
    bool stillLocked = false;
    const std::uint32_t error = CallingProcess().user().memory().unlock(block, &stillLocked);
    sim::SetUserError(error);
    return stillLocked;
}

MemoryHandle GlobalFree(MemoryHandle block) {
    sim::Process& process = CallingProcess();
    return Check(process.user().memory().free(process, block)) ? 0 : block;
}

std::size_t GlobalSize(MemoryHandle block) {
    std::size_t bytes = 0;
    Check(CallingProcess().user().memory().size(block, &bytes));
    return bytes;
}

}  // namespace quill::user
