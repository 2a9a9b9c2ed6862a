// What the I/O manager's files share: its record of a device object.
//
// Contract: IoManager::lock_ guards every field of a DeviceRecord but the device object
// itself, which belongs to its driver; a record goes once it is deleted and unreferenced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/hex_code.h"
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

}  // namespace quill::sim
