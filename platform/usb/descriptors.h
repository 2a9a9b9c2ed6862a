// USB descriptors as the device sends them, and a bounds-checked walk over a
// configuration descriptor set. Every field is read byte by byte (little-endian), so
// nothing here depends on the host's alignment or byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::usb {

inline constexpr std::uint8_t kDeviceDescriptorType = 0x01;
inline constexpr std::uint8_t kConfigurationDescriptorType = 0x02;
inline constexpr std::uint8_t kStringDescriptorType = 0x03;
inline constexpr std::uint8_t kInterfaceDescriptorType = 0x04;
inline constexpr std::uint8_t kEndpointDescriptorType = 0x05;
inline constexpr std::uint8_t kClassInterfaceDescriptorType = 0x24;
inline constexpr std::uint8_t kClassEndpointDescriptorType = 0x25;

inline constexpr std::size_t kDeviceDescriptorLength = 18;
inline constexpr std::size_t kConfigurationDescriptorLength = 9;
inline constexpr std::size_t kInterfaceDescriptorLength = 9;
inline constexpr std::size_t kEndpointDescriptorLength = 7;

constexpr std::uint16_t ReadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

struct DeviceDescriptor {
    std::uint16_t bcdUsb = 0;
    std::uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    std::uint8_t maxPacketSize0 = 0;
    std::uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    std::uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0;
    std::uint8_t numConfigurations = 0;
};

// Decodes the 18-byte device descriptor; false when it is short or not one.
inline bool ParseDeviceDescriptor(const std::uint8_t* data, std::size_t length,
                                  DeviceDescriptor* out) {
    if (data == nullptr || length < kDeviceDescriptorLength || data[0] < kDeviceDescriptorLength ||
        data[1] != kDeviceDescriptorType)
        return false;
    out->bcdUsb = ReadLe16(data + 2);
    out->deviceClass = data[4];
    out->deviceSubClass = data[5];
    out->deviceProtocol = data[6];
    out->maxPacketSize0 = data[7];
    out->idVendor = ReadLe16(data + 8);
    out->idProduct = ReadLe16(data + 10);
    out->bcdDevice = ReadLe16(data + 12);
    out->iManufacturer = data[14];
    out->iProduct = data[15];
    out->iSerialNumber = data[16];
    out->numConfigurations = data[17];
    return true;
}

// One descriptor inside a set: where it starts and how long it says it is.
struct DescriptorView {
    const std::uint8_t* data = nullptr;
    std::uint8_t length = 0;
    std::uint8_t type = 0;
};

// Steps through a descriptor set one descriptor at a time by bLength. It stops, and
// reports malformed(), at a descriptor shorter than two bytes or one that runs past the
// end of the set, so that a corrupt set can never make a reader leave its buffer.
class DescriptorWalker {
public:
    DescriptorWalker(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

    bool Next(DescriptorView* view) {
        if (data_ == nullptr || offset_ >= length_ || malformed_) return false;
        const std::size_t left = length_ - offset_;
        const std::uint8_t* d = data_ + offset_;
        if (left < 2 || d[0] < 2 || d[0] > left) {
            malformed_ = true;
            return false;
        }
        view->data = d;
        view->length = d[0];
        view->type = d[1];
        offset_ += d[0];
        return true;
    }
    bool malformed() const { return malformed_; }
    std::size_t offset() const { return offset_; }

private:
    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t offset_ = 0;
    bool malformed_ = false;
};

struct InterfaceDescriptor {
    std::uint8_t interfaceNumber = 0, alternateSetting = 0, numEndpoints = 0;
    std::uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0, iInterface = 0;
};

inline bool ParseInterfaceDescriptor(const DescriptorView& v, InterfaceDescriptor* out) {
    if (v.type != kInterfaceDescriptorType || v.length < kInterfaceDescriptorLength) return false;
    out->interfaceNumber = v.data[2];
    out->alternateSetting = v.data[3];
    out->numEndpoints = v.data[4];
    out->interfaceClass = v.data[5];
    out->interfaceSubClass = v.data[6];
    out->interfaceProtocol = v.data[7];
    out->iInterface = v.data[8];
    return true;
}

struct EndpointDescriptor {
    std::uint8_t endpointAddress = 0, attributes = 0, interval = 0;
    std::uint16_t maxPacketSize = 0;
};

inline bool ParseEndpointDescriptor(const DescriptorView& v, EndpointDescriptor* out) {
    if (v.type != kEndpointDescriptorType || v.length < kEndpointDescriptorLength) return false;
    out->endpointAddress = v.data[2];
    out->attributes = v.data[3];
    out->maxPacketSize = ReadLe16(v.data + 4);
    out->interval = v.data[6];
    return true;
}

}  // namespace quill::usb
