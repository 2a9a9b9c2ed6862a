// `--fault KIND@SECONDS`: faults a run injects into device 1 at a virtual time.
#pragma once

#include <optional>
#include <string>

namespace quill::qz7k {
class VirtualQz7k;
}

namespace quill::tools {

// Settings: the panel writes the settings again (the ASIO path's drivers are asked to reset).
enum class FaultKind { TransferError, Stall, ShortPackets, Disconnect, Settings };

struct Fault {
    FaultKind kind = FaultKind::TransferError;
    std::string name;
    double seconds = 0;
    bool applied = false;
};

// KIND@SECONDS with KIND error, stall, short, disconnect, and settings where the path allows it.
std::optional<Fault> ParseFault(const std::string& text, bool settingsAllowed, std::string* error);
// Injects a device fault (every kind but Settings) into the device.
void InjectDeviceFault(qz7k::VirtualQz7k& device, const Fault& fault);

}  // namespace quill::tools
