/*
 * Counts the control requests sent to the driver since a starting point, by name. The machine's
 * own counters are read once when the counter is made and again when the result is asked for, and
 * the differences are reported. Both readings walk the same constant table, so position i means
 * the same request in each.
 */
#include "tools/quillsim/panel_requests.h"

#include "shared/control_codes.h"
#include "tools/quillsim/report.h"

namespace quill::tools {
namespace {

// Every control request the panel may send, by name.
struct NamedCode {
    std::uint32_t code;
    const char* name;
};
// The order here is also the order of the report. A request whose code is not listed is neither
// counted nor reported, so a new panel request needs a row.
constexpr NamedCode kPanelCodes[] = {
    {IOCTL_QDRV_GET_INF_PATH, "GET_INF_PATH"},
    {IOCTL_QDRV_GET_BUSY, "GET_BUSY"},
    {IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, "GET_HOST_CONTROLLER_NAME"},
    {IOCTL_QDRV_GET_CHANNEL_COUNTS, "GET_CHANNEL_COUNTS"},
    {IOCTL_QDRV_GET_DEVICE_READY, "GET_DEVICE_READY"},
    {IOCTL_QDRV_SET_DEVICE_PARAM, "SET_DEVICE_PARAM"},
    {IOCTL_QDRV_GET_RESERVED_FLAG, "GET_RESERVED_FLAG"},
    {IOCTL_QDRV_GET_SELECTED_RATE_ALT, "GET_SELECTED_RATE_ALT"},
    {IOCTL_QDRV_GET_SETTINGS, "GET_SETTINGS"},
    {IOCTL_QDRV_SET_SETTINGS, "SET_SETTINGS"},
    {IOCTL_QDRV_GET_SETTINGS_STATE, "GET_SETTINGS_STATE"},
    {IOCTL_QDRV_GET_CURRENT_RATE, "GET_CURRENT_RATE"},
    {IOCTL_QDRV_GET_SELECTED_RATE, "GET_SELECTED_RATE"},
    {IOCTL_QDRV_SET_SAMPLE_RATE, "SET_SAMPLE_RATE"},
    {IOCTL_QDRV_CAN_SAMPLE_RATE, "CAN_SAMPLE_RATE"},
    {IOCTL_QDRV_GET_CLOCK_STATUS, "GET_CLOCK_STATUS"},
    {IOCTL_QDRV_GET_ASIO_ATTACHED, "GET_ASIO_ATTACHED"},
    {IOCTL_QDRV_GET_WAVE_ACTIVE, "GET_WAVE_ACTIVE"},
    {IOCTL_QDRV_GET_DEVICE_RELEASE, "GET_DEVICE_RELEASE"},
    {IOCTL_QDRV_GET_FIRMWARE_VERSION, "GET_FIRMWARE_VERSION"},
    {IOCTL_QDRV_PING_88C, "PING_88C"},
    {IOCTL_QDRV_PING_890, "PING_890"},
    {IOCTL_QDRV_GET_STREAM_ACTIVE, "GET_STREAM_ACTIVE"},
};

// Gives one count per table row, zeros included, because leaving one out would shift the positions
// after it.
std::vector<std::uint64_t> RequestCounts(sim::Machine& machine) {
    std::vector<std::uint64_t> counts;
    for (const NamedCode& c : kPanelCodes) counts.push_back(machine.io().requestsSent(c.code));
    return counts;
}

}  // namespace

// The starting counts are taken here, so this object must be made before the panel can send
// anything.
PanelRequestCounter::PanelRequestCounter(sim::Machine& machine) : machine_(machine), before_(RequestCounts(machine)) {}

// The starting counts are not moved on: a second call gives the total since construction again,
// not the part since the first call.
nlohmann::json PanelRequestCounter::sentSince() const {
    const std::vector<std::uint64_t> after = RequestCounts(machine_);
    nlohmann::json requests = nlohmann::json::array();
    // Requests with an unchanged count are left out. A counter at 5 before and 7 now is reported
    // with count 2.
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != before_[i])
            requests.push_back({{"name", kPanelCodes[i].name},
                                {"code", HexText(kPanelCodes[i].code, 8)},
                                {"count", after[i] - before_[i]}});
    return requests;
}

}  // namespace quill::tools
