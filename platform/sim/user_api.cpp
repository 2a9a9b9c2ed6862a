// The user-mode device calls in the simulated machine, on behalf of the calling thread's
// process, and the calling thread's last error.
#include "platform/kernel/status.h"
#include "platform/sim/ansi_text.h"
#include "platform/sim/machine.h"
#include "platform/sim/user_error.h"
#include "platform/user/device_io.h"

namespace quill::sim {

namespace {
// One value per thread, so a failing call on one thread can't overwrite the error another thread
// is about to read.
thread_local std::uint32_t tlsLastError = user::ERROR_SUCCESS;
}  // namespace

void SetUserError(std::uint32_t error) { tlsLastError = error; }

// The system's mapping of the statuses drivers return to Win32 errors.
std::uint32_t UserErrorFromStatus(kernel::NtStatus status) {
    using namespace kernel;
    using namespace user;
    // Several statuses can share one error, so the original status can't be recovered from it; a
    // status not listed becomes ERROR_GEN_FAILURE.
    switch (status) {
        case STATUS_SUCCESS: return ERROR_SUCCESS;
        case STATUS_INVALID_DEVICE_REQUEST:
        case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
        case STATUS_DELETE_PENDING:
        case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
        case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
        case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
        case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_DEVICE_BUSY: return ERROR_BUSY;
        case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace quill::sim

namespace quill::user {

using namespace kernel;

namespace {

// Common ending of the device calls: it sets the last error on success too, which clears an
// earlier failure. STATUS_DELETE_PENDING, for example, returns false and leaves
// ERROR_ACCESS_DENIED.
bool Finish(NtStatus status) {
    sim::SetUserError(sim::UserErrorFromStatus(status));
    return NtSuccess(status);
}

}  // namespace

Handle OpenDevice(const char16_t* path) {
    if (path == nullptr) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    sim::Machine& m = sim::Machine::Current();
    kernel::Handle handle = 0;
    // Any failure yields kInvalidHandle, whatever open() left in handle; the reason is in the last
    // error.
    if (!Finish(m.io().open(m.currentProcess(), path, &handle))) return kInvalidHandle;
    return handle;
}

Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags) {
    // Only opening an existing device for both reading and writing is supported. Flags may be 0 or
    // FILE_FLAG_OVERLAPPED; any other bit survives the mask and is refused.
    if (path == nullptr || access != (GENERIC_READ | GENERIC_WRITE) || disposition != OPEN_EXISTING ||
        (flags & ~FILE_FLAG_OVERLAPPED) != 0) {
        sim::SetUserError(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    // The converted path needs a named variable, as OpenDevice() reads it through a pointer. That
    // call also sets the last error.
    const std::u16string wide = sim::AnsiToUtf16(path);
    return OpenDevice(wide.c_str());
}

bool DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                   std::uint32_t outputLength, std::uint32_t* returned) {
    sim::Machine& m = sim::Machine::Current();
    return Finish(m.io().deviceControl(m.currentProcess(), device, code, input, inputLength, output, outputLength,
                                       returned));
}

bool CloseHandle(Handle handle) {
    sim::Machine& m = sim::Machine::Current();
    sim::Process& process = m.currentProcess();
    // File handles are tried first because they must be closed through the I/O side; other handles
    // belong to the process alone. A handle known to neither returns false with
    // ERROR_INVALID_HANDLE.
    if (process.lookupFile(handle)) return Finish(m.io().close(process, handle));
    return Finish(process.closeHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
}

// Reading does not reset the value, so it stays until this thread's next call that sets it.
std::uint32_t LastError() { return sim::tlsLastError; }

}  // namespace quill::user
