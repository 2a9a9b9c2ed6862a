/*
 * Talks to the driver's control devices by path, with a new handle for each request. A typed call
 * lays out a byte record, has the answer written over it in place, and picks the result out at
 * fixed offsets. No state is kept between calls, and those that return an optional give nullopt
 * when the open or the request fails.
 */
#include "panel/device_requests.h"

#include <cstring>
#include <vector>

#include "platform/user/device_io.h"
#include "platform/user/handle.h"
#include "shared/control_codes.h"

namespace quill::panel {

namespace {

user::Handle OpenControlDevice(const DevicePath& device) {
    return user::CreateFileA(device.path.c_str(), user::GENERIC_READ | user::GENERIC_WRITE, user::OPEN_EXISTING,
                             user::FILE_FLAG_OVERLAPPED);
}

// One request on a fresh handle; the record goes out and comes back in the same buffer.
bool Send(const DevicePath& device, std::uint32_t code, std::vector<std::uint8_t>& record) {
    const user::Handle handle = OpenControlDevice(device);
    if (handle == user::kInvalidHandle) return false;
    std::uint32_t returned = 0;
    const auto size = static_cast<std::uint32_t>(record.size());
    const bool ok = user::DeviceControl(handle, code, record.data(), size, record.data(), size, &returned);
    // Closed before the result is looked at, so a failed request does not leak the handle.
    user::CloseHandle(handle);
    return ok;
}

// Copies the bytes, so the offset needs no alignment. There is no bounds check: offset + 4 must
// lie within the record.
std::uint32_t WordAt(const std::vector<std::uint8_t>& record, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

void PutWord(std::vector<std::uint8_t>& record, std::size_t offset, std::uint32_t value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
}

// The settings fill the front; the bytes behind them start at zero, and the driver's answer word
// is read from there.
std::vector<std::uint8_t> SettingsRecord(const ProfileSettings& settings) {
    std::vector<std::uint8_t> record(kSettingsRecordBytes, 0);
    std::memcpy(record.data(), &settings, kProfileSettingsBytes);
    return record;
}

}  // namespace

DevicePathTable MakeDevicePathTable() {
    DevicePathTable table;
    // Names count from 1 while slots count from 0, so slot 0 gets the name ending in 001.
    for (int slot = 0; slot < kSlotCount; ++slot)
        table[static_cast<std::size_t>(slot)] = {slot, "\\\\.\\Quilldrv00" + std::to_string(slot + 1)};
    return table;
}

// Present means that the device opens for reading and writing; no request is sent.
bool DeviceIsPresent(const DevicePath& device) {
    const user::Handle handle = OpenControlDevice(device);
    if (handle == user::kInvalidHandle) return false;
    user::CloseHandle(handle);
    return true;
}

std::optional<SettingsReply> ReadSettings(const DevicePath& device, const ProfileSettings& sent) {
    std::vector<std::uint8_t> record = SettingsRecord(sent);
    if (!Send(device, IOCTL_QDRV_GET_SETTINGS, record)) return std::nullopt;
    SettingsReply reply;
    std::memcpy(&reply.settings, record.data(), kProfileSettingsBytes);
    // Passed on as received: a zero here still comes back in a reply, unlike a failed request.
    reply.valid = WordAt(record, kProfileSettingsBytes);
    return reply;
}

std::optional<std::uint32_t> WriteSettings(const DevicePath& device, const ProfileSettings& settings) {
    std::vector<std::uint8_t> record = SettingsRecord(settings);
    if (!Send(device, IOCTL_QDRV_SET_SETTINGS, record)) return std::nullopt;
    return WordAt(record, kProfileSettingsBytes);
}

std::optional<std::uint32_t> ReadSettingsState(const DevicePath& device) {
    std::vector<std::uint8_t> record(kWordRecordBytes, 0);
    if (!Send(device, IOCTL_QDRV_GET_SETTINGS_STATE, record)) return std::nullopt;
    return WordAt(record, 0);
}

std::optional<ClockStatus> ReadClockStatus(const DevicePath& device) {
    std::vector<std::uint8_t> record(kClockStatusRecordBytes, 0);
    if (!Send(device, IOCTL_QDRV_GET_CLOCK_STATUS, record)) return std::nullopt;
    // The first two values are 32-bit words, the last two single bytes where any nonzero value
    // counts as true.
    return ClockStatus{WordAt(record, 4), WordAt(record, 8), record[12] != 0, record[13] != 0};
}

bool CanChooseRate(const DevicePath& device, std::uint32_t rate) {
    std::vector<std::uint8_t> record(kCanSampleRateRecordBytes, 0);
    PutWord(record, 4, rate);
    // A failed request reads as "no", the same as an answer word of zero.
    return Send(device, IOCTL_QDRV_CAN_SAMPLE_RATE, record) && WordAt(record, 8) != 0;
}

void ChooseRate(const DevicePath& device, std::uint32_t rate) {
    std::vector<std::uint8_t> record(kRateRecordBytes, 0);
    PutWord(record, 4, rate);
    // The outcome is dropped, so the caller is not told whether the rate was taken.
    Send(device, IOCTL_QDRV_SET_SAMPLE_RATE, record);
}

std::optional<std::uint32_t> AsioStreamRate(const DevicePath& device) {
    std::vector<std::uint8_t> record(kAsioControlRecordBytes, 0);
    // The word at 4 decides whether the one at 8 is reported; zero there gives nullopt, just as a
    // failed request does.
    if (!Send(device, IOCTL_QDRV_ASIO_GET_CONTROL, record) || WordAt(record, 4) == 0) return std::nullopt;
    return WordAt(record, 8);
}

std::optional<std::uint32_t> SelectedRateOfAttachedDevice(const DevicePath& device) {
    std::vector<std::uint8_t> name(kHostControllerNameRecordBytes, 0);
    // Only the success of this request matters, the name itself is unused; if it fails, the rate
    // is not asked for.
    if (!Send(device, IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, name)) return std::nullopt;
    std::vector<std::uint8_t> record(kRateRecordBytes, 0);
    if (!Send(device, IOCTL_QDRV_GET_SELECTED_RATE, record)) return std::nullopt;
    return WordAt(record, 4);
}

}  // namespace quill::panel
