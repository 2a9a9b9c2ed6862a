/*
 * Turns the texts of --fault options into Fault records and applies a record to a virtual device.
 * ParseFaults runs ParseFault on each text and stops at the first bad one. InjectDeviceFault acts
 * at once, so watching the clock and keeping the applied flag is up to the caller.
 */
#include "tools/quillsim/fault_option.h"

#include <cstdio>
#include <cstdlib>

#include "sim/qz7k/virtual_qz7k.h"

namespace quill::tools {

std::optional<Fault> ParseFault(const std::string& text, bool settingsAllowed, std::string* error) {
    const std::size_t at = text.find('@');
    Fault f;
    // Without an '@' the whole text becomes the name, so an unknown kind is reported before a
    // missing time.
    f.name = text.substr(0, at);
    if (f.name == "error") f.kind = FaultKind::TransferError;
    else if (f.name == "stall") f.kind = FaultKind::Stall;
    else if (f.name == "short") f.kind = FaultKind::ShortPackets;
    else if (f.name == "refuse") f.kind = FaultKind::Refused;
    else if (f.name == "disconnect") f.kind = FaultKind::Disconnect;
    else if (settingsAllowed && f.name == "settings") f.kind = FaultKind::Settings;
    else {
        *error = "unknown fault '" + f.name + "' (error, stall, short, refuse, disconnect" +
                 (settingsAllowed ? ", settings)" : ")");
        return std::nullopt;
    }
    if (at == std::string::npos) {
        *error = "fault '" + text + "' needs a time: KIND@SECONDS";
        return std::nullopt;
    }
    const std::string when = text.substr(at + 1);
    char* end = nullptr;
    f.seconds = std::strtod(when.c_str(), &end);
    // strtod on an empty text returns 0 with end at the terminator, so emptiness needs its own
    // test. The negated comparison also turns away NaN, which a plain < 0 would let through.
    if (when.empty() || *end != '\0' || !(f.seconds >= 0)) {
        *error = "fault time '" + when + "' is not a number of seconds";
        return std::nullopt;
    }
    return f;
}

bool ParseFaults(const char* command, const std::vector<std::string>& texts, bool settingsAllowed,
                 std::vector<Fault>* faults) {
    for (const std::string& text : texts) {
        std::string error;
        const std::optional<Fault> f = ParseFault(text, settingsAllowed, &error);
        if (!f) {
            std::fprintf(stderr, "quillsim %s: %s\n", command, error.c_str());
            return false;
        }
        // Faults parsed before a bad text stay in the list even though the result is false.
        faults->push_back(*f);
    }
    return true;
}

void InjectDeviceFault(qz7k::VirtualQz7k& device, const Fault& f) {
    switch (f.kind) {
        case FaultKind::TransferError: device.failNextTransfers(qz7k::kCaptureEndpoint, 1); break;
        case FaultKind::Stall: device.stallEndpoint(qz7k::kCaptureEndpoint); break;
        case FaultKind::ShortPackets: device.deliverShortPackets(2); break;
        case FaultKind::Refused: device.refuseNextSubmissions(qz7k::kCaptureEndpoint, 1); break;
        case FaultKind::Disconnect: device.disconnect(); break;
        // The device is left alone; a caller that allows settings has to carry it out itself.
        case FaultKind::Settings: break;
    }
}

}  // namespace quill::tools
