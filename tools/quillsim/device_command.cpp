/*
 * Builds a virtual device from command-line options, connects it to a simulated host controller
 * and reads its descriptors back through the port's target, so the output is what the bus answers,
 * not what was configured. Run fetches the raw bytes and hands them to Describe, which turns them
 * into one JSON report with the help of DecodeClassDescriptor. The report is either dumped as it
 * is or rendered by PrintDeviceText, so both outputs come from the same data.
 */
#include "tools/quillsim/device_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/usb/host_controller.h"
#include "platform/sim/usb/sim_target.h"
#include "platform/usb/descriptors.h"
#include "sim/qz7k/virtual_qz7k.h"
#include "tools/quillsim/command_table.h"
#include "tools/quillsim/rates_option.h"

namespace quill::tools {

namespace {

using nlohmann::json;

struct DeviceArgs {
    std::vector<std::string> rates;  // empty: all nine
    std::string speed = "high";
    std::string malformed = "none";
    std::uint16_t product = 0x0007;
    std::uint16_t bcdDevice = 0x0102;
    int alternates = 1;
    std::uint16_t playbackPacket = 64;
    std::uint16_t capturePacket = 64;
    bool json = false;
};

// Entry k is the rate of bit k in the vendor rate bitmap, so the order matters: bitmap 0x005 means
// 32000 and 48000. DecodeClassDescriptor tests nine bits, which must match the length here.
constexpr std::uint32_t kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};

// `digits` is a minimum width: Hex(7, 4) gives 0x0007, and a longer value keeps its digits.
std::string Hex(unsigned v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

// Gives the raw bytes of whatever descriptor comes in, then adds named fields when type, subtype
// and length match one of two layouts. PrintDeviceText tells these apart by `kind`, which is
// absent on the rest.
json DecodeClassDescriptor(const usb::DescriptorView& v) {
    json d = {{"type", Hex(v.type, 2)}, {"length", v.length}};
    if (v.length >= 3) d["subtype"] = Hex(v.data[2], 2);
    std::string bytes;
    for (int i = 0; i < v.length; ++i) bytes += (i ? " " : "") + Hex(v.data[i], 2).substr(2);
    d["bytes"] = bytes;
    // The exact length of 6 keeps the 16-bit read at offset 4 inside the descriptor.
    if (v.type == usb::kClassInterfaceDescriptorType && v.length == 6 &&
        v.data[2] == qz7k::kVendorRateSubtype && v.data[3] == 4) {
        const unsigned bitmap = usb::ReadLe16(v.data + 4);
        d["kind"] = "vendor rates";
        // Bits above the ninth are masked out so that the value agrees with the list below: a raw
        // 0x0206 prints as 0x006 and lists 44100 and 48000.
        d["rateBitmap"] = Hex(bitmap & 0x1FFu, 3);
        json rates = json::array();
        for (int k = 0; k < 9; ++k)
            if (bitmap & (1u << k)) rates.push_back(kRates[k]);
        d["rates"] = rates;
    } else if (v.type == usb::kClassInterfaceDescriptorType && v.length >= 11 && v.data[2] == 2) {
        // The rate is three bytes, low byte first, at offsets 8 to 10, hence the minimum length of
        // 11. Bytes 44 AC 00 give 44100. Further rates in a longer descriptor show up in `bytes`
        // alone.
        d["kind"] = "format type";
        d["channels"] = v.data[4];
        d["subframeBytes"] = v.data[5];
        d["bitResolution"] = v.data[6];
        d["sampleRate"] = v.data[8] | (v.data[9] << 8) | (v.data[10] << 16);
    }
    return d;
}

// Leaves out `device` when the device descriptor does not parse, but sets `configuration` in
// either case, so PrintDeviceText has to test for the first and may index the second.
json Describe(const std::vector<std::uint8_t>& device, const std::vector<std::uint8_t>& set,
              bool highSpeed) {
    json out;
    usb::DeviceDescriptor d;
    if (usb::ParseDeviceDescriptor(device.data(), device.size(), &d)) {
        out["device"] = {{"bcdUSB", Hex(d.bcdUsb, 4)}, {"idVendor", Hex(d.idVendor, 4)},
                         {"idProduct", Hex(d.idProduct, 4)}, {"bcdDevice", Hex(d.bcdDevice, 4)},
                         {"maxPacketSize0", d.maxPacketSize0},
                         {"numConfigurations", d.numConfigurations}};
    }
    out["speed"] = highSpeed ? "high" : "full";
    json config;
    // The fixed fields need the full header. With a shorter set `config` stays null here and
    // becomes an object when `interfaces` is assigned below. The power byte counts units of 2 mA,
    // so 50 reads as 100 mA.
    if (set.size() >= usb::kConfigurationDescriptorLength) {
        config = {{"totalLength", usb::ReadLe16(set.data() + 2)}, {"numInterfaces", set[4]},
                  {"configurationValue", set[5]}, {"maxPowerMa", set[8] * 2}};
    }
    json interfaces = json::array();
    usb::DescriptorWalker walker(set.data(), set.size());
    usb::DescriptorView v;
    bool first = true;
    // The set is a flat list in which an endpoint or class descriptor belongs to the interface
    // before it, so what follows an interface is added to the last array element.
    while (walker.Next(&v)) {
        if (first) {
            first = false;
            continue;  // the configuration descriptor itself
        }
        usb::InterfaceDescriptor i;
        usb::EndpointDescriptor e;
        if (usb::ParseInterfaceDescriptor(v, &i)) {
            interfaces.push_back({{"number", i.interfaceNumber}, {"alternateSetting", i.alternateSetting},
                                  {"class", Hex(i.interfaceClass, 2)}, {"subclass", Hex(i.interfaceSubClass, 2)},
                                  {"numEndpoints", i.numEndpoints}, {"endpoints", json::array()},
                                  {"classDescriptors", json::array()}});
        } else if (interfaces.empty()) {
            // back() needs an element, so this test comes before the endpoint branch too: an
            // endpoint ahead of the first interface is also dropped.
            continue;  // class descriptors before the first interface
        } else if (usb::ParseEndpointDescriptor(v, &e)) {
            // Masking with 3 keeps the transfer type and discards the higher attribute bits: 0x05
            // gives 1, isochronous.
            interfaces.back()["endpoints"].push_back(
                {{"address", Hex(e.endpointAddress, 2)},
                 {"direction", usb::EndpointIsIn(e.endpointAddress) ? "in" : "out"},
                 {"type", kTypes[e.attributes & 3u]}, {"maxPacketSize", e.maxPacketSize},
                 {"interval", e.interval}});
        } else {
            interfaces.back()["classDescriptors"].push_back(DecodeClassDescriptor(v));
        }
    }
    config["interfaces"] = interfaces;
    config["malformed"] = walker.malformed();
    if (walker.malformed()) config["malformedAtOffset"] = walker.offset();
    out["configuration"] = config;
    return out;
}

void PrintDeviceText(const json& j) {
    std::ostringstream out;
    if (j.contains("device")) {
        out << "Device descriptor (" << j["speed"].get<std::string>() << " speed)\n";
        for (auto& [key, value] : j["device"].items()) out << "  " << key << " " << value << "\n";
    }
    const json& c = j["configuration"];
    // The zero defaults cover a set too short for its header, for which Describe adds none of
    // these fields.
    out << "Configuration " << c.value("configurationValue", 0) << ": totalLength "
        << c.value("totalLength", 0) << ", " << c.value("numInterfaces", 0) << " interfaces\n";
    for (const json& i : c["interfaces"]) {
        out << "  Interface " << i["number"] << " alternate " << i["alternateSetting"] << " class "
            << i["class"].get<std::string>() << "/" << i["subclass"].get<std::string>() << ", "
            << i["numEndpoints"] << " endpoints\n";
        for (const json& d : i["classDescriptors"]) {
            out << "    class descriptor " << d["type"].get<std::string>();
            if (d.contains("subtype")) out << " subtype " << d["subtype"].get<std::string>();
            if (d.value("kind", "") == "vendor rates")
                out << ": vendor rates " << d["rateBitmap"].get<std::string>() << " " << d["rates"].dump();
            else if (d.value("kind", "") == "format type")
                out << ": " << d["channels"] << " channels, " << d["bitResolution"] << " bits in "
                    << d["subframeBytes"] << " bytes, " << d["sampleRate"] << " Hz";
            out << "\n";
        }
        for (const json& e : i["endpoints"])
            out << "    Endpoint " << e["address"].get<std::string>() << " "
                << e["direction"].get<std::string>() << " " << e["type"].get<std::string>()
                << ", maxPacketSize " << e["maxPacketSize"] << ", interval " << e["interval"] << "\n";
    }
    if (c.value("malformed", false))
        out << "Descriptor set is malformed at offset " << c["malformedAtOffset"] << "\n";
    std::cout << out.str();
}

int Run(const DeviceArgs& args) {
    qz7k::DeviceOptions options;
    const auto malformation = qz7k::ParseMalformation(args.malformed);
    if (!malformation) {
        std::cerr << "quillsim device: unknown malformed variant '" << args.malformed << "'\n";
        return 2;
    }
    options.descriptors.rateBitmap = RatesBitmap(args.rates);
    options.descriptors.speed = args.speed == "full" ? usb::Speed::Full : usb::Speed::High;
    options.descriptors.malformation = *malformation;
    options.descriptors.idProduct = args.product;
    options.descriptors.bcdDevice = args.bcdDevice;
    options.descriptors.alternateSettings = args.alternates;
    options.descriptors.playbackPacketSize = args.playbackPacket;
    options.descriptors.capturePacketSize = args.capturePacket;

    json report;
    {
        sim::Machine machine;
        {
            // The inner block ends before shutdown(), so the controller and the local references
            // to device and target are gone when the machine stops.
            sim::usb::HostController controller(machine);
            auto device = std::make_shared<qz7k::VirtualQz7k>(options);
            controller.port(0)->connect(device);
            auto target = controller.port(0)->target();
            std::vector<std::uint8_t> descriptor(18), header(9), set;
            std::uint32_t n = 0;
            // `n` is the count of the second read, since || stops at a failed first one. Four
            // bytes are needed because the total length sits at offsets 2 and 3.
            if (target->ReadDeviceDescriptor(descriptor.data(), 18, &n) != kernel::STATUS_SUCCESS ||
                target->ReadConfigurationDescriptor(0, header.data(), 9, &n) != kernel::STATUS_SUCCESS ||
                n < 4) {
                std::cerr << "quillsim device: the device did not answer its descriptor requests\n";
                return 1;
            }
            // The header announces the length of the whole set, and the next request asks for that
            // much. Cutting to `n` afterwards keeps unfilled zero bytes from being walked as
            // descriptors when the device returns less than it announced.
            set.resize(usb::ReadLe16(header.data() + 2));
            (void)target->ReadConfigurationDescriptor(0, set.data(), static_cast<std::uint32_t>(set.size()), &n);  // it answered the header
            set.resize(n);
            descriptor.resize(18);
            report = Describe(descriptor, set, target->IsDeviceHighSpeed());
        }
        machine.shutdown();
    }
    if (args.json)
        std::cout << report.dump(2) << "\n";
    else
        PrintDeviceText(report);
    return 0;
}

}  // namespace

// The options write through references into `args`, and the stored action holds a shared pointer
// to it, so the struct outlives this function and can be read after parsing.
void AddDeviceCommand(CLI::App& app, CommandTable& commands) {
    auto args = std::make_shared<DeviceArgs>();
    CLI::App* cmd = app.add_subcommand(
        "device", "Print the virtual QZ-7K's descriptors as the simulated bus answers them");
    AddRatesOption(*cmd, args->rates);
    cmd->add_option("--speed", args->speed, "Device speed")->check(CLI::IsMember({"high", "full"}))
        ->capture_default_str();
    cmd->add_option("--malformed", args->malformed, "Malformed descriptor variant")
        ->check(CLI::IsMember(qz7k::MalformationNames()))
        ->capture_default_str();
    cmd->add_option("--product", args->product, "idProduct")->capture_default_str();
    cmd->add_option("--bcd-device", args->bcdDevice, "bcdDevice (firmware version)")->capture_default_str();
    cmd->add_option("--alternates", args->alternates, "Streaming alternate settings with an endpoint")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->add_option("--playback-packet", args->playbackPacket, "Playback wMaxPacketSize")->capture_default_str();
    cmd->add_option("--capture-packet", args->capturePacket, "Capture wMaxPacketSize")->capture_default_str();
    cmd->add_flag("--json", args->json, "Machine-readable output");
    commands.add(cmd, [args] { return Run(*args); });
}

}  // namespace quill::tools
