// What the I/O manager's files share: its record of a device object and the way its reports
// write a status.
//
// Contract: IoManager::lock_ guards every field of a DeviceRecord but the device object
// itself, which belongs to its driver; a record goes once it is deleted and unreferenced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sim/io_manager.h"

namespace quill::sim {

struct IoManager::DeviceRecord {
    kernel::DeviceObject object;
    std::vector<std::uint8_t> extensionStorage;
    std::u16string name;
    int openCount = 0;
    bool deleted = false;
    bool shutdownRegistered = false;
    std::uint64_t shutdownOrder = 0;
};

namespace io {

inline std::string StatusText(kernel::NtStatus status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace io

}  // namespace quill::sim
