// `--fault KIND@SECONDS`: faults a run injects into device 1 at a virtual time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quill::qz7k {
class VirtualQz7k;
}

namespace quill::tools {

// Settings: the panel writes the settings again (the ASIO path's drivers are asked to reset).
enum class FaultKind { TransferError, Stall, ShortPackets, Refused, Disconnect, Settings };

struct Fault {
    FaultKind kind = FaultKind::TransferError;
    std::string name;
    double seconds = 0;
    bool applied = false;
};

// KIND@SECONDS with KIND error, stall, short, refuse, disconnect, and settings where the path
// allows it.
std::optional<Fault> ParseFault(const std::string& text, bool settingsAllowed, std::string* error);
// Every --fault of a command ("run", "midi"); false (after saying why on stderr) at the first
// that does not parse.
bool ParseFaults(const char* command, const std::vector<std::string>& texts, bool settingsAllowed,
                 std::vector<Fault>* faults);
// Injects a device fault (every kind but Settings) into the device.
void InjectDeviceFault(qz7k::VirtualQz7k& device, const Fault& fault);

}  // namespace quill::tools
