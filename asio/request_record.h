// The records of the control requests the ASIO driver sends: fixed-size, little-endian, the
// same buffer as input and output.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/user/device_io.h"

namespace quill::asio {

template <std::size_t Bytes>
struct RequestRecord {
    std::array<std::uint8_t, Bytes> bytes{};

    void Put32(std::size_t offset, std::uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }
    void Put64(std::size_t offset, std::uint64_t value) { std::memcpy(bytes.data() + offset, &value, 8); }
    std::uint32_t Get32(std::size_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    }
    std::uint64_t Get64(std::size_t offset) const {
        std::uint64_t value;
        std::memcpy(&value, bytes.data() + offset, 8);
        return value;
    }
};

// Sends a request synchronously; false when the handle is not open or the kernel refused it.
template <std::size_t Bytes>
bool SendRequest(user::Handle device, std::uint32_t code, RequestRecord<Bytes>& record) {
    if (device == user::kInvalidHandle) return false;
    std::uint32_t returned = 0;
    return user::DeviceControl(device, code, record.bytes.data(), Bytes, record.bytes.data(), Bytes, &returned);
}

// A request without a record.
inline bool SendEmptyRequest(user::Handle device, std::uint32_t code) {
    if (device == user::kInvalidHandle) return false;
    std::uint32_t returned = 0;
    return user::DeviceControl(device, code, nullptr, 0, nullptr, 0, &returned);
}

}  // namespace quill::asio
