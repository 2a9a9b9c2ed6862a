// The I/O manager on behalf of user mode: opening a device by its Win32 path, device-control
// calls with the buffering their control code asks for (and the verifier's checks of what a
// driver returned), and closing a handle once no request on it is in flight.
//
// Contract: lock_ guards an open file's handleClosed and requestsInFlight, the device's open
// count and requestsSent_; requests are sent outside it, in the process's scope.
#include "platform/sim/io_manager.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/io_manager_internal.h"
#include "platform/sim/machine.h"

namespace quill::sim {

using namespace kernel;

namespace {

// Four poison bytes in a row in what a request returned are memory the driver never wrote.
bool ReturnsPoison(const std::uint8_t* data, std::size_t length) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        run = data[i] == kSystemBufferPoison ? run + 1 : 0;
        if (run == 4) return true;
    }
    return false;
}

}  // namespace

std::uint64_t IoManager::requestsSent(std::uint32_t code) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = requestsSent_.find(code);
    return found == requestsSent_.end() ? 0 : found->second;
}

NtStatus IoManager::open(Process& process, std::u16string_view path, Handle* handle) {
    *handle = 0;
    if (process.terminated()) return STATUS_PROCESS_IS_TERMINATING;
    constexpr std::u16string_view kWin32Prefix = u"\\\\.\\";
    if (path.substr(0, kWin32Prefix.size()) != kWin32Prefix || path.size() == kWin32Prefix.size())
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string name = u"\\DosDevices\\" + std::u16string(path.substr(kWin32Prefix.size()));
    DeviceObject* device = machine_.names().resolve(name);
    DeviceRecord* record = device ? recordOf(device) : nullptr;
    if (record == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    auto file = std::make_shared<OpenFile>();
    file->file.deviceObject = device;
    file->is32Bit = process.is32Bit();
    Irp irp;
    irp.majorFunction = IRP_MJ_CREATE;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file->file;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++record->openCount;  // the create request itself holds the device
    }
    NtStatus status;
    {
        ProcessScope scope(process);
        status = sendSynchronous(device, &irp);
    }
    if (!NtSuccess(status)) {
        dereferenceDevice(device);
        return status;
    }
    *handle = process.insertFile(file);
    if (*handle == 0) {
        // Killed while the driver opened it: nobody can close it, so close it now.
        sendClose(process, *file);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

NtStatus IoManager::deviceControl(Process& process, Handle handle, std::uint32_t code,
                                  const void* input, std::uint32_t inputLength, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
    if (returned) *returned = 0;
    if (process.terminated()) return STATUS_PROCESS_IS_TERMINATING;
    std::shared_ptr<OpenFile> file = process.lookupFile(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))
        return STATUS_ACCESS_VIOLATION;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (file->handleClosed) return STATUS_INVALID_HANDLE;  // closed since the lookup
        ++requestsSent_[code];
        ++file->requestsInFlight;
    }
    // A handle closed by another thread meanwhile closes the file once this request is back.
    struct InFlight {
        IoManager& io;
        Process& process;
        OpenFile& file;
        ~InFlight() { io.endRequest(process, file); }
    } inFlight{*this, process, *file};

    // Buffered: one system buffer of the larger length, input copied in, output copied back.
    // Direct: the input in a system buffer, the output reached in place. Neither: both in place.
    // Like pool on the real system, the part of a buffered system buffer beyond the input
    // holds old contents; the poison marks it, so that returning it is seen.
    const std::uint32_t method = ControlCodeMethod(code);
    std::vector<std::uint8_t> system;
    if (method == METHOD_BUFFERED)
        system.resize(std::max(inputLength, outputLength), kSystemBufferPoison);
    else if (method != METHOD_NEITHER)
        system.resize(inputLength);
    if (inputLength != 0 && !system.empty()) std::memcpy(system.data(), input, inputLength);
    Irp irp;
    irp.majorFunction = IRP_MJ_DEVICE_CONTROL;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file->file;
    irp.systemBuffer = system.empty() ? nullptr : system.data();
    if (method != METHOD_BUFFERED) irp.userBuffer = output;
    irp.parameters.deviceIoControl.inputBufferLength = inputLength;
    irp.parameters.deviceIoControl.outputBufferLength = outputLength;
    irp.parameters.deviceIoControl.ioControlCode = code;
    if (method == METHOD_NEITHER) irp.parameters.deviceIoControl.type3InputBuffer = const_cast<void*>(input);
    NtStatus status;
    {
        ProcessScope scope(process);
        status = sendSynchronous(file->file.deviceObject, &irp);
    }
    if (!irp.completed) return status;
    std::size_t information = irp.ioStatus.information;
    if (information > outputLength) {
        machine_.verifier().report("device control " + HexCode(code) +
                                   " returned " + std::to_string(information) +
                                   " bytes for an output buffer of " + std::to_string(outputLength));
        information = outputLength;
    }
    // Errors return no data; success and warnings return the information bytes.
    if (status < 0 && static_cast<std::uint32_t>(status) >= 0xC0000000u) information = 0;
    if (information > inputLength && method == METHOD_BUFFERED &&
        ReturnsPoison(system.data() + inputLength, information - inputLength))
        machine_.verifier().report("device control " + HexCode(code) + " returned " +
                                   std::to_string(information) + " bytes, beyond the " + std::to_string(inputLength) +
                                   " input bytes some the driver never wrote");
    if (information != 0 && method == METHOD_BUFFERED) std::memcpy(output, system.data(), information);
    if (returned) *returned = static_cast<std::uint32_t>(information);
    return status;
}

NtStatus IoManager::close(Process& process, Handle handle) {
    std::shared_ptr<OpenFile> file = process.removeFile(handle);
    if (!file) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(lock_);
        file->handleClosed = true;
        // The last request in flight sends the close; it holds the file until then.
        if (file->requestsInFlight > 0) return STATUS_SUCCESS;
    }
    sendClose(process, *file);
    return STATUS_SUCCESS;
}

void IoManager::endRequest(Process& process, OpenFile& file) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--file.requestsInFlight > 0 || !file.handleClosed) return;
    }
    sendClose(process, file);
}

void IoManager::sendClose(Process& process, OpenFile& file) {
    DeviceObject* device = file.file.deviceObject;
    Irp irp;
    irp.majorFunction = IRP_MJ_CLOSE;
    irp.requestorMode = AccessMode::UserMode;
    irp.requestorIs32Bit = process.is32Bit();
    irp.fileObject = &file.file;
    {
        ProcessScope scope(process);
        sendSynchronous(device, &irp);
    }
    dereferenceDevice(device);
}

}  // namespace quill::sim
