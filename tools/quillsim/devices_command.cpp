/*
 * Runs the driver in a simulated session with virtual devices and reports two views of it: fields
 * read straight from the driver's context and answers to requests sent from user mode. RunDevices
 * plugs the devices, can swap one for a new one while a handle to the old one is held, then
 * describes each started port and may change its rate. Findings go into a JSON report and
 * expectations into a Checks object passed down through the helpers. RunRegistry is a shorter run
 * that plugs and unplugs one device and shows the registry. Both read what they need from the
 * session before its block closes.
 */
#include "tools/quillsim/devices_command.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "driver/core/device_context.h"
#include "driver/core/stream_formats.h"
#include "platform/sim/text.h"
#include "shared/control_codes.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/rates_option.h"
#include "tools/quillsim/session.h"

namespace quill::tools {
namespace {

using nlohmann::json;

// RunDevices relies on limits set by the options and does not test them itself: `devices` is 1 to
// 7, and `unplug` is not above `devices`.
struct DevicesArgs {
    CommonOptions common;
    int devices = 1;
    std::string speed = "high";  // of the bus
    int unplug = 0;  // 1-based; 0: none
    std::string registryFile;
    std::uint32_t rate = 0;  // asked of each device as the panel does; 0: no rate change
    std::vector<std::string> rates;  // offered by the virtual devices; empty: all nine
    std::uint32_t processors = 1;
};

// Asks the device to change its rate from user mode, as the settings panel does, and
// reports what the driver and the registry say afterwards.
json SetRate(Session& session, int port, std::uint32_t rate, Checks& checks) {
    // Without a context or a symbolic link there is nothing to open, so the result stops at
    // `accepted` false; PrintDevices fills in the missing fields with defaults.
    driver::DeviceContext* c = session.context(port);
    json r = {{"requested", rate}};
    if (c == nullptr || !c->control.linkCreated) {
        r["accepted"] = false;
        return r;
    }
    // Control devices are numbered from 1 and instances from 0, so instance 0 is opened as number
    // 1.
    const int number = c->instance + 1;
    const user::Handle h = session.open(number);
    // The rate goes to offset 4 and the rest stays zero. For 48000, bytes 4 to 7 are 80 BB 00 00.
    std::vector<std::uint8_t> record(kRateRecordBytes, 0);
    std::memcpy(record.data() + 4, &rate, 4);
    // A refusal is a result to report, not a failed check. The clock status is asked in either
    // case, to show the rates in force afterwards.
    r["accepted"] = session.ask(h, IOCTL_QDRV_SET_SAMPLE_RATE, record);
    std::vector<std::uint8_t> clock(kClockStatusRecordBytes, 0);
    checks.expect(session.ask(h, IOCTL_QDRV_GET_CLOCK_STATUS, clock), "clock status answers");
    session.close(h);
    r["selectedRate"] = RecordWord(clock, 4);
    r["currentRate"] = RecordWord(clock, 8);
    r["pendingRate"] = c->usb.format.pendingRate;
    r["clockStatus"] = {{"selected", RecordWord(clock, 4)}, {"current", RecordWord(clock, 8)},
                        {"externalClock", clock[12]}, {"externalLocked", clock[13]},
                        {"lockedByActivity", RecordWord(clock, 16)}};
    std::uint32_t stored = 0;
    // The settings key ends in the zero-based instance, unlike the control device number: instance
    // 0 uses Device0 but is opened as 1. The suffix is one character, which holds for instances 0
    // to 9.
    std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Quilldrv\\Parameters\\Device";
    key += static_cast<char16_t>(u'0' + c->instance);
    // null means the value is not in the registry, which keeps it apart from a stored 0.
    r["drvFreq"] = session.machine().registry().getDword(key, u"DrvFreq", &stored) ? json(stored) : json(nullptr);
    return r;
}

// The names are indexed by the driver's state number, so a new state has to go in at its own index
// and the bound of 5 has to move with it.
const char* StateName(std::int32_t state) {
    static const char* const kNames[] = {"NotStarted", "Running", "Resuming", "PoweredDown", "SurpriseRemoved",
                                         "Removed"};
    return state >= 0 && state <= 5 ? kNames[state] : "unknown";
}

// What user mode learns from a control device.
json AskControlDevice(Session& session, int number, Checks& checks) {
    const user::Handle h = session.open(number);
    // A failed open is reported with its error and adds no failed check; PrintDevices then leaves
    // out the answer lines.
    if (h == user::kInvalidHandle) return {{"opened", false}, {"error", session.lastError()}};
    json answers = {{"opened", true}};
    // Sends a zeroed record of the given size and returns it even when the request fails. The
    // failure goes into the checks and the caller carries on with the next question.
    auto ask = [&](std::uint32_t code, std::size_t bytes, const char* what) {
        std::vector<std::uint8_t> record(bytes, 0);
        const bool ok = session.ask(h, code, record);
        checks.expect(ok, std::string("control device ") + std::to_string(number) + " answers " + what);
        return record;
    };
    answers["deviceReady"] = RecordWord(ask(IOCTL_QDRV_GET_DEVICE_READY, 4, "device ready"), 0);
    answers["firmwareVersion"] = RecordWord(ask(IOCTL_QDRV_GET_FIRMWARE_VERSION, 4, "firmware version"), 0);
    char release[8];
    std::snprintf(release, sizeof release, "0x%04X", RecordWord(ask(IOCTL_QDRV_GET_DEVICE_RELEASE, 4, "release"), 0));
    answers["deviceRelease"] = release;
    const auto name = ask(IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, kHostControllerNameRecordBytes, "controller name");
    // The answer holds a byte count at offset 4 and UTF-16 text from offset 8. The count is capped
    // at the size of the name field before it sets the length of the copy, and halving it gives
    // code units: 20 bytes make 10.
    const std::uint32_t nameBytes = std::min<std::uint32_t>(RecordWord(name, 4), kHostControllerNameBytes);
    std::u16string text(nameBytes / 2, u'\0');
    std::memcpy(text.data(), name.data() + 8, text.size() * 2);
    answers["hostControllerName"] = sim::ToUtf8(text);
    const auto counts = ask(IOCTL_QDRV_GET_CHANNEL_COUNTS, 8, "channel counts");
    answers["playbackChannels"] = counts[4];
    answers["captureChannels"] = counts[5];
    answers["settingsState"] = RecordWord(ask(IOCTL_QDRV_GET_SETTINGS_STATE, 4, "settings state"), 0);
    session.close(h);
    return answers;
}

// What a program that kept the control device open across the unplug meets: a device that
// says it is gone.
json AskHeldHandle(Session& session, user::Handle held, int number, Checks& checks) {
    json h;
    // This open is expected to fail. If it succeeds, the new handle is closed at once so that a
    // failed check does not also leave a handle open.
    const user::Handle fresh = session.open(number);
    h["newOpenRefused"] = fresh == user::kInvalidHandle;
    if (fresh != user::kInvalidHandle) session.close(fresh);
    std::vector<std::uint8_t> name(kHostControllerNameRecordBytes, 0);
    // Expected to succeed even though the device is gone: the check below wants a placeholder name
    // in the answer, not an error.
    const bool named = session.ask(held, IOCTL_QDRV_GET_HOST_CONTROLLER_NAME, name);
    std::u16string text(std::min<std::uint32_t>(RecordWord(name, 4), kHostControllerNameBytes) / 2, u'\0');
    std::memcpy(text.data(), name.data() + 8, text.size() * 2);
    h["hostControllerName"] = named ? json(sim::ToUtf8(text)) : json(nullptr);
    std::vector<std::uint8_t> release(4, 0);
    h["deviceRelease"] = session.ask(held, IOCTL_QDRV_GET_DEVICE_RELEASE, release) ? json(RecordWord(release, 0))
                                                                                 : json(nullptr);
    std::vector<std::uint8_t> rate(kRateRecordBytes, 0);
    const std::uint32_t r = 48000;
    std::memcpy(rate.data() + 4, &r, 4);
    h["setRateRefused"] = !session.ask(held, IOCTL_QDRV_SET_SAMPLE_RATE, rate);
    checks.expect(h["newOpenRefused"].get<bool>(), "a new open of the unplugged device is refused");
    checks.expect(named && text == u"NoHostName", "the held handle finds no host controller");
    checks.expect(h["setRateRefused"].get<bool>(), "the held handle cannot change the rate");
    checks.expect(session.close(held), "the held handle closes");
    return h;
}

// Combines the driver's own fields with user mode's answers. A port without a driver context gets
// `controlDevice` null and nothing further, and PrintDevices tests that field before it reads the
// rest.
json DescribeDevice(Session& session, int port, Checks& checks) {
    json d = {{"port", port}};
    driver::DeviceContext* c = session.context(port);
    if (c == nullptr) {
        d["controlDevice"] = nullptr;
        return d;
    }
    const bool hasControl = c->control.device != nullptr;
    d["controlDevice"] = hasControl ? json(sim::ToUtf8(c->control.deviceName)) : json(nullptr);
    d["symbolicLink"] = c->control.linkCreated;
    d["deviceState"] = StateName(c->usb.deviceState);
    d["highSpeed"] = c->usb.format.highSpeed != 0;
    json rates = json::array();
    // Slot 0 is skipped, and a zero alternate setting marks a rate the device does not offer.
    for (std::size_t k = 1; k < driver::kRateSlots; ++k)
        if (c->usb.streamFormats.alternateForRate[k] != 0) rates.push_back(driver::kSlotRates[k]);
    d["rates"] = rates;
    // User mode reaches the device through the link, so without one `answers` is left out.
    if (hasControl && c->control.linkCreated) d["answers"] = AskControlDevice(session, c->instance + 1, checks);
    return d;
}

// Works from the finished report alone. Parts that depend on the run, such as `setRate`, `answers`
// and `replug`, are tested with contains() first, because a const JSON object must not be indexed
// with a missing key.
void PrintDevices(const json& report) {
    for (const auto& d : report["devices"]) {
        std::printf("port %d: ", d["port"].get<int>());
        if (d["controlDevice"].is_null()) {
            std::printf("no control device\n");
            continue;
        }
        std::printf("%s, link %s, %s, %s speed\n", d["controlDevice"].get<std::string>().c_str(),
                    d["symbolicLink"].get<bool>() ? "present" : "absent", d["deviceState"].get<std::string>().c_str(),
                    d["highSpeed"].get<bool>() ? "high" : "full");
        std::string rates;
        for (const auto& r : d["rates"]) rates += (rates.empty() ? "" : " ") + std::to_string(r.get<int>());
        std::printf("  rates: %s\n", rates.empty() ? "(none)" : rates.c_str());
        if (d.contains("setRate")) {
            const auto& r = d["setRate"];
            // value() supplies zeros when SetRate stopped early, and a dash then stands for the
            // registry value. A value that was looked up and not found prints as null.
            std::printf("  set rate %u: %s; selected %u, current %u, pending %u, DrvFreq %s\n",
                        r["requested"].get<unsigned>(), r["accepted"].get<bool>() ? "accepted" : "refused",
                        r.value("selectedRate", 0u), r.value("currentRate", 0u), r.value("pendingRate", 0u),
                        r.contains("drvFreq") ? r["drvFreq"].dump().c_str() : "-");
        }
        if (!d.contains("answers") || !d["answers"]["opened"].get<bool>()) continue;
        const auto& a = d["answers"];
        std::printf("  ready %u, firmware %u, release %s, channels %u out %u in, settings state %u\n",
                    a["deviceReady"].get<unsigned>(), a["firmwareVersion"].get<unsigned>(),
                    a["deviceRelease"].get<std::string>().c_str(), a["playbackChannels"].get<unsigned>(),
                    a["captureChannels"].get<unsigned>(), a["settingsState"].get<unsigned>());
        std::printf("  host controller: %s\n", a["hostControllerName"].get<std::string>().c_str());
    }
    if (report.contains("heldAcrossUnplug")) {
        const auto& h = report["heldAcrossUnplug"];
        std::printf("handle held across the unplug: new open %s, host controller %s, release %s, set rate %s\n",
                    h["newOpenRefused"].get<bool>() ? "refused" : "ACCEPTED",
                    h["hostControllerName"].is_null() ? "(failed)" : h["hostControllerName"].get<std::string>().c_str(),
                    h["deviceRelease"].dump().c_str(), h["setRateRefused"].get<bool>() ? "refused" : "ACCEPTED");
    }
    if (report.contains("replug")) std::printf("%s\n", report["replug"].get<std::string>().c_str());
    std::printf("processors %s\n", ProcessorsText(report["machine"]).c_str());
    std::printf("Checks: %s\n", report["checks"]["passed"].get<bool>() ? "passed" : "FAILED");
}

// Returns 2 when the session cannot start, otherwise the result of EmitReport. The session lives
// in an inner block, so it is gone before the report is printed.
int RunDevices(const DevicesArgs& args) {
    Checks checks;
    json report;
    {
        Session session({args.speed == "full", args.registryFile, false, args.processors});
        if (!session.ok()) {
            std::fprintf(stderr, "quillsim: %s\n", session.error().c_str());
            return 2;
        }
        qz7k::DeviceOptions options;
        options.descriptors.rateBitmap = RatesBitmap(args.rates);
        for (int port = 0; port < args.devices; ++port)
            checks.expect(kernel::NtSuccess(session.plug(port, options)),
                          "device on port " + std::to_string(port) + " starts");
        if (args.unplug > 0) {
            // Unplug the K-th and plug a new one into a free port: it takes the freed name.
            const int port = args.unplug - 1;
            // Name and number are copied now, because this context must not be used after the
            // unplug. Number 0 stands for no device, since real numbers start at 1.
            const auto* before = session.context(port);
            const std::string freed = before != nullptr && before->control.device != nullptr
                                          ? sim::ToUtf8(before->control.deviceName)
                                          : std::string("none");
            const int number = before != nullptr ? before->instance + 1 : 0;
            const user::Handle held = number != 0 ? session.open(number) : user::kInvalidHandle;
            checks.expect(kernel::NtSuccess(session.unplug(port)), "device " + std::to_string(args.unplug) + " unplugs");
            // The held handle is questioned between the unplug and the new plug. The new device
            // takes over the freed name, so later on a fresh open of this number would reach it
            // and the expected refusal would not come.
            if (held != user::kInvalidHandle) report["heldAcrossUnplug"] = AskHeldHandle(session, held, number, checks);
            // Ports 0 to devices - 1 have been used, so `devices` is the next index: with
            // --devices 3 --unplug 2, port 1 is emptied and the new device goes to port 3.
            checks.expect(kernel::NtSuccess(session.plug(args.devices, options)), "a new device starts");
            const auto* after = session.context(args.devices);
            report["replug"] = "unplugged port " + std::to_string(port) + " (" + freed + "), new device on port " +
                               std::to_string(args.devices) + " got " +
                               (after != nullptr && after->control.device != nullptr
                                    ? sim::ToUtf8(after->control.deviceName)
                                    : std::string("no control device"));
        }
        json devices = json::array();
        // Goes over the whole port range, because after a swap the new device sits above the first
        // `devices` ports and the unplugged port has to be skipped.
        for (int port = 0; port < sim::pnp::PnpManager::kPortCount; ++port) {
            if (session.pnp().node(port).state != sim::pnp::NodeState::Started) continue;
            json d = DescribeDevice(session, port, checks);
            // Comes after the description, so `rates` and `answers` show the device before the
            // change and `setRate` shows it afterwards.
            if (args.rate != 0) d["setRate"] = SetRate(session, port, args.rate, checks);
            devices.push_back(std::move(d));
        }
        report["devices"] = devices;
        // end() is given the checks, so it has to run before they are emitted. The scheduler is
        // read while the session still exists.
        session.end(checks);
        report["machine"] = SchedulerReport(session.machine().scheduler());
    }
    return EmitReport(std::move(report), checks, args.common.json, &PrintDevices);
}

int RunRegistry(const CommonOptions& common, const std::string& registryFile) {
    Checks checks;
    json keys = json::array();
    {
        Session session({false, registryFile});
        if (!session.ok()) {
            std::fprintf(stderr, "quillsim: %s\n", session.error().c_str());
            return 2;
        }
        // A device start reads and creates the driver's keys; unplugging saves the settings.
        checks.expect(kernel::NtSuccess(session.plug(0)), "device starts");
        checks.expect(kernel::NtSuccess(session.unplug(0)), "device unplugs");
        for (const auto& key : session.machine().registry().dump()) {
            json values = json::object();
            for (const auto& v : key.values) {
                const std::string name = v.name.empty() ? "(default)" : sim::ToUtf8(v.name);
                // A REG_DWORD of four bytes becomes a number; with another length it is kept as
                // raw data. For REG_SZ the length is halved and the terminator dropped, so six
                // bytes give two characters. The size test there keeps empty data from making the
                // count wrap below zero.
                if (v.type == sim::REG_DWORD && v.data.size() == 4)
                    values[name] = RecordWord(v.data, 0);
                else if (v.type == sim::REG_SZ)
                    values[name] = sim::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(v.data.data()),
                                                              v.data.size() / 2 - (v.data.size() >= 2 ? 1 : 0)));
                else
                    values[name] = v.data;
            }
            keys.push_back({{"key", key.path}, {"values", values}});
        }
        session.end(checks);
    }
    if (common.json) {
        std::cout << json{{"keys", keys}, {"checks", checks.toJson()}}.dump(2) << '\n';
    } else {
        for (const auto& k : keys) {
            std::printf("%s\n", k["key"].get<std::string>().c_str());
            for (const auto& [name, value] : k["values"].items())
                std::printf("    %s = %s\n", name.c_str(), value.dump().c_str());
        }
        std::printf("Checks: %s\n", checks.passed() ? "passed" : "FAILED");
    }
    return FinishRun(checks);
}

}  // namespace

// The options write through references into `args`; the stored lambdas share its ownership and
// keep it alive after this function returns.
void AddDevicesCommand(CLI::App& app, CommandTable& commands) {
    auto args = std::make_shared<DevicesArgs>();
    CLI::App* cmd = app.add_subcommand("devices", "Plug virtual QZ-7Ks, ask their control devices, list them");
    cmd->add_option("--devices,--count", args->devices, "Virtual QZ-7Ks to plug in (1-7)")->check(CLI::Range(1, 7));
    cmd->add_option("--speed", args->speed, "Bus speed")->check(CLI::IsMember({"high", "full"}))->capture_default_str();
    cmd->add_flag_callback("--full-speed", [args] { args->speed = "full"; }, "The same as --speed full");
    cmd->add_option("--cpus", args->processors, "Virtual processors; more than 1 runs events in parallel")
        ->check(CLI::Range(1u, 64u));
    cmd->add_option("--unplug", args->unplug, "Unplug the K-th device afterwards and plug a new one")
        ->check(CLI::Range(1, 7));
    cmd->add_option("--registry", args->registryFile, "Load the registry from this file if it exists; save it at the end");
    // The value is not limited to the known rates, so a rate the device lacks can be sent to see
    // the refusal. 0 is the same as leaving the option out.
    cmd->add_option("--rate", args->rate, "Ask each device for this sample rate in Hz, as the settings panel does");
    AddRatesOption(*cmd, args->rates);
    cmd->add_flag("--json", args->common.json, "Print the report as JSON");
    // Runs once the subcommand is parsed, so the order of the options does not matter. --devices 2
    // --unplug 3 is rejected here, although both values are within their own ranges.
    cmd->callback([args] {
        if (args->unplug > args->devices) throw CLI::ValidationError("--unplug", "names a device that was not plugged in");
    });
    commands.add(cmd, [args] { return RunDevices(*args); });
}

// Both values are held by shared pointers because the options refer to them during parsing and the
// action reads them later.
void AddRegistryCommand(CLI::App& app, CommandTable& commands) {
    auto common = std::make_shared<CommonOptions>();
    auto file = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("registry", "Start and unplug a device, then show the registry");
    cmd->add_option("--registry", *file, "Load the registry from this file if it exists; save it at the end");
    cmd->add_flag("--json", common->json, "Print the registry as JSON");
    commands.add(cmd, [common, file] { return RunRegistry(*common, *file); });
}

}  // namespace quill::tools
